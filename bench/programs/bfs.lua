-- Breadth-first search over a graph held in tables.
-- A graph of 50,000 nodes, each with a table of the nodes it links to (a ring
-- with a few links chosen by a small generator besides), searched breadth
-- first from 20 start nodes: the distance of every node from each start, kept
-- in a table, then the sum of the distances, the farthest node and how many
-- nodes each distance reaches. Checks the sums.

local node_count = 50000
local seed = 1
local function random_below(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n
end

local graph = {}
for i = 1, node_count do
  local links = {1 + i % node_count}
  for _ = 1, random_below(4) do links[#links + 1] = 1 + random_below(node_count) end
  graph[i] = links
end

local function distances(start)
  local dist = {}
  for i = 1, node_count do dist[i] = -1 end
  dist[start] = 0
  local queue = {start}
  local front = 1
  while front <= #queue do
    local node = queue[front]
    front = front + 1
    local d = dist[node] + 1
    for _, next_node in ipairs(graph[node]) do
      if dist[next_node] == -1 then
        dist[next_node] = d
        queue[#queue + 1] = next_node
      end
    end
  end
  return dist
end

local total, farthest, reached = 0, 0, 0
local levels = {}
for i = 1, 64 do levels[i] = 0 end
for _ = 1, 20 do
  for _, d in ipairs(distances(1 + random_below(node_count))) do
    if d >= 0 then
      total = total + d
      reached = reached + 1
      if d > farthest then farthest = d end
      levels[d + 1] = levels[d + 1] + 1
    end
  end
end
local result = string.format("reached %d total %d farthest %d levels %s", reached, total, farthest,
  table.concat(levels, " ", 1, farthest + 1))
print(result)
if result ~= "reached 1000000 total 11697256 farthest 22 levels 20 54 140 303 739 1815 4505 11096 26829 61437 125682 206298 237529 177067 90433 37186 13148 4197 1174 277 58 12 1" then
  print("wrong answer")
  os.exit(1)
end
