-- Report formatting: orders laid out as lines of padded fields.
-- 200,000 orders, each picked by a small generator (customer, city, quantity,
-- unit price in cents), laid out as a fixed-width report: one line per order
-- made with string.format from its number, names and amounts, a subtotal line
-- after every 1,000 orders, then a line per city with its orders and takings.
-- Prints the head and the tail of the report, its size, and checks them.

local customers = {"Abbott", "Baxter", "Carver", "Dalton", "Ellison", "Fowler", "Garner", "Hudson",
                   "Ingram", "Jarvis"}
local cities = {"Aberdeen", "Bristol", "Cardiff", "Dundee", "Exeter", "Glasgow", "Leeds"}

local seed = 1
local function random_below(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n
end

local format = string.format
local report = {}
local city_orders, city_cents = {}, {}
local page_cents, grand_cents = 0, 0
for i = 1, 200000 do
  local customer = customers[1 + random_below(10)]
  local city = cities[1 + random_below(7)]
  local qty = 1 + random_below(50)
  local cents = 100 + random_below(20000)
  local line_cents = qty * cents
  report[#report + 1] = format("%7d  %-10s%-10s%4d x %7s = %9s", i, customer, city, qty,
    tostring(cents / 100), tostring(line_cents / 100))
  city_orders[city] = (city_orders[city] or 0) + 1
  city_cents[city] = (city_cents[city] or 0) + line_cents
  page_cents = page_cents + line_cents
  if i % 1000 == 0 then
    report[#report + 1] = format("%-20s%-24s%13s", "", "subtotal", tostring(page_cents / 100))
    grand_cents = grand_cents + page_cents
    page_cents = 0
  end
end
for _, city in ipairs(cities) do
  report[#report + 1] = format("%-12s%8d orders%16s", city, city_orders[city],
    tostring(city_cents[city] / 100))
end
report[#report + 1] = format("%-20s%10d lines%14s", "total", #report, tostring(grand_cents / 100))

local size = 0
for _, line in ipairs(report) do size = size + #line end
for i = 1, 3 do print(report[i]) end
for i = #report - 8, #report do print(report[i]) end
print("lines " .. #report .. " characters " .. size)
if size ~= 11011751 or report[#report] ~= "total                   200207 lines  489049247.28" then
  print("wrong answer")
  os.exit(1)
end
