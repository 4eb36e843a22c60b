-- Searching: binary search on a sorted array, a linear search of pairs, a
-- table as an index, string.find.
-- A sorted array of 50,000 distinct keys, an array of 200 product names with
-- their prices, a table from name to position, and a text of about 600 KB.
-- 200,000 look-ups by binary search on the keys; 20,000 by a linear search
-- of the names; 100,000 through the table; then every occurrence of each of
-- four words in the text, found with string.find from the previous hit.
-- Checks the counts and sums.

local seed = 1
local function random_below(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n
end

-- Position of key in the sorted array, or nil.
local function binary_search(items, key)
  local low, high = 1, #items
  while low <= high do
    local middle = (low + high) // 2
    local value = items[middle]
    if value < key then
      low = middle + 1
    elseif value > key then
      high = middle - 1
    else
      return middle
    end
  end
  return nil
end

local out = {}
local keys = {}
local k = 0
for i = 1, 50000 do
  k = k + 1 + random_below(40)
  keys[i] = k
end

local hits, position_sum = 0, 0
for _ = 1, 200000 do
  local position = binary_search(keys, random_below(1100) * 1000 + random_below(1000))
  if position then
    hits = hits + 1
    position_sum = position_sum + position
  end
end
out[#out + 1] = string.format("binary %d %d", hits, position_sum)

local syllables = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo"}
local names, prices, index, count = {}, {}, {}, 0
while count < 200 do
  local name = syllables[1 + random_below(8)] .. syllables[1 + random_below(8)]
    .. syllables[1 + random_below(8)]
  if not index[name] then
    count = count + 1
    names[count] = name
    prices[count] = 100 + random_below(9900)
    index[name] = count
  end
end
local found, cents = 0, 0
for _ = 1, 20000 do
  local name = syllables[1 + random_below(8)] .. "lo" .. syllables[1 + random_below(8)]
  for i = 1, #names do
    if names[i] == name then
      found = found + 1
      cents = cents + prices[i]
      break
    end
  end
end
out[#out + 1] = string.format("select %d %d", found, cents)

found, position_sum = 0, 0
for _ = 1, 100000 do
  local name = syllables[1 + random_below(8)] .. "sa" .. syllables[1 + random_below(8)]
  local position = index[name]
  if position then
    found = found + 1
    position_sum = position_sum + position
  end
end
out[#out + 1] = string.format("map %d %d", found, position_sum)

local parts, size = {}, 0
while size < 600000 do
  parts[#parts + 1] = syllables[1 + random_below(8)]
  size = size + 2
  if random_below(3) == 0 then
    parts[#parts + 1] = " "
    size = size + 1
  end
end
local text = table.concat(parts)
for _, word in ipairs({"kalo", "mine", "sati ru", "vovovo"}) do
  local n, last_at = 0, 0
  local at = string.find(text, word, 1, true)
  while at do
    n = n + 1
    last_at = at
    at = string.find(text, word, at + 1, true)
  end
  out[#out + 1] = string.format("%s %d %d", word, n, last_at)
end

print(table.concat(out, "\n"))
local expected = {"binary 8824 217266993", "select 8106 32566051", "map 28390 3443386",
                  "kalo 2813 599877", "mine 2611 599246", "sati ru 118 599049",
                  "vovovo 228 595590"}
for i, line in ipairs(expected) do
  if out[i] ~= line then
    print("wrong answer")
    os.exit(1)
  end
end
