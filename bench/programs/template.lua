-- Text templating: placeholders filled with gsub, text escaped with gsub.
-- 60,000 records picked by a small generator (a customer's name, which may
-- hold characters HTML escapes, a city, a quantity, a price and a date), each
-- a table from field name to value, rendered through an HTML row template
-- with {{field}} placeholders: gsub replaces each placeholder with the
-- field's value, made a string and escaped. A page is made of the rows and a
-- footer filled in by replacing each placeholder in turn. Prints the first
-- rows and the footer and checks the page's size.

local names = {"Abbott & Sons", "Baxter", "Carver <Ltd>", "Dalton", "Ellison & Co", "Fowler",
               "Garner"}
local cities = {"Aberdeen", "Bristol", "Cardiff", "Dundee", "Exeter", "Glasgow", "Leeds"}

local seed = 1
local function random_below(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n
end

local entities = {["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;"}
local function escape(text)
  return (text:gsub("[&<>]", entities))
end

-- The template with each {{field}} replaced by the record's value, made a
-- string and escaped.
local function render(template, record)
  return (template:gsub("{{(%w+)}}", function(field) return escape(tostring(record[field])) end))
end

local row = '<tr><td class="n">{{number}}</td><td>{{name}}</td><td>{{city}}</td><td>{{date}}</td>'
  .. '<td class="q">{{qty}}</td><td class="p">{{price}}</td></tr>'

local page = {}
local total = 0
for i = 1, 60000 do
  local cents = 100 + random_below(4900)
  local record = {
    number = i,
    name = names[1 + random_below(7)],
    city = cities[1 + random_below(7)],
  }
  local month = 1 + random_below(12)
  record.date = string.format("2024-%02d-%02d", month, 1 + random_below(28))
  record.qty = 1 + random_below(10)
  record.price = string.format("%d.%02d", cents // 100, cents % 100)
  total = total + cents * record.qty
  page[#page + 1] = render(row, record)
  page[#page + 1] = "\n"
end

local footer = '<tr class="total"><td colspan="5">{{label}}</td><td class="p">{{total}}</td></tr>'
for _, pair in ipairs({{"label", "Total & carried <over>"},
                       {"total", string.format("%d.%02d", total // 100, total % 100)}}) do
  local value = escape(pair[2]):gsub("%%", "%%%%")
  footer = footer:gsub("{{" .. pair[1] .. "}}", value)
end
page[#page + 1] = footer
page = table.concat(page)

local lines = {}
for line in (page .. "\n"):gmatch("(.-)\n") do lines[#lines + 1] = line end
for i = 1, 3 do print(lines[i]) end
print(lines[#lines])
local result = string.format("rows %d characters %d", #lines - 1, #page)
print(result)
if result ~= "rows 60000 characters 7919616" then
  print("wrong answer")
  os.exit(1)
end
