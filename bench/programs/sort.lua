-- Sort and group: staff records as objects, sorted with a comparator and
-- grouped. 60,000 staff records, each a table with a name, a department, a
-- grade, a salary and an age picked by a small generator, are sorted by
-- department, then salary (highest first), then name; the sorted records are
-- then grouped by department and by grade within it, and a line per
-- department gives its head count, payroll, best paid and oldest, with the
-- grades' head counts. Checks the lines.

local departments = {"sales", "support", "research", "legal", "finance", "marketing", "operations",
                     "design"}

local seed = 1
local function random_below(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n
end

local staff = {}
for i = 1, 60000 do
  local department = departments[1 + random_below(8)]
  local grade = 1 + random_below(5)
  local salary = 18000 + grade * 4000 + 10 * random_below(400)
  local age = 20 + random_below(45)
  staff[i] = {name = "emp" .. i, department = department, grade = grade, salary = salary, age = age}
end

local sorted = {}
for i, e in ipairs(staff) do sorted[i] = e end
table.sort(sorted, function(a, b)
  if a.department ~= b.department then return a.department < b.department end
  if a.salary ~= b.salary then return a.salary > b.salary end
  return a.name < b.name
end)

local groups = {}
local group
for _, e in ipairs(sorted) do
  if group == nil or group.department ~= e.department then
    group = {department = e.department, count = 0, payroll = 0, best = e.name, oldest = e,
             grades = {0, 0, 0, 0, 0}}
    groups[#groups + 1] = group
  end
  group.count = group.count + 1
  group.payroll = group.payroll + e.salary
  if e.age > group.oldest.age then group.oldest = e end
  group.grades[e.grade] = group.grades[e.grade] + 1
end
local result = {}
for _, g in ipairs(groups) do
  result[#result + 1] = string.format("%s %d %d %s %s/%d %s", g.department, g.count, g.payroll,
    g.best, g.oldest.name, g.oldest.age, table.concat(g.grades, " "))
end
for _, line in ipairs(result) do print(line) end
if #result ~= 8 or result[1] ~= "design 7491 240362800 emp16800 emp19803/64 1459 1517 1460 1531 1524" then
  print("wrong answer")
  os.exit(1)
end
