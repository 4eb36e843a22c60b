-- An agent simulation: objects of a class with methods.
-- 2,000 agents roam a 64 x 64 world whose cells hold food. Each agent is a
-- table whose metatable gives it four methods (step, move, eat, alive); at
-- each of 300 rounds every agent takes a step (it moves one cell, eats what
-- food it finds, grows older and hungrier), an agent that starved is replaced
-- by a new one, and food grows back on a few cells. Checks the number of
-- agents born, the food left and the agents' total energy and age at the end.

local size = 64
local seed = 1
local function random_below(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n
end

local food = {}
for i = 1, size * size do food[i] = 2 end

local Agent = {}
Agent.__index = Agent

function Agent.new(id, x, y)
  return setmetatable({id = id, x = x, y = y, energy = 20, age = 0}, Agent)
end

function Agent:move()
  self.x = (self.x + random_below(3) - 1 + size) % size
  self.y = (self.y + random_below(3) - 1 + size) % size
end

function Agent:eat()
  local cell = self.y * size + self.x + 1
  if food[cell] > 0 then
    food[cell] = food[cell] - 1
    self.energy = self.energy + 4
  end
end

function Agent:step()
  self:move()
  self:eat()
  self.energy = self.energy - 1
  self.age = self.age + 1
end

function Agent:alive()
  return self.energy > 0
end

local born = 0
local function new_agent()
  born = born + 1
  local x = random_below(size)
  return Agent.new(born, x, random_below(size))
end

local agents = {}
for i = 1, 2000 do agents[i] = new_agent() end
for _ = 1, 300 do
  for i = 1, #agents do
    local a = agents[i]
    a:step()
    if not a:alive() then agents[i] = new_agent() end
  end
  for _ = 1, 40 do
    local cell = 1 + random_below(size * size)
    food[cell] = food[cell] + 1
  end
end
local food_left, energy, age = 0, 0, 0
for _, n in ipairs(food) do food_left = food_left + n end
for _, a in ipairs(agents) do
  energy = energy + a.energy
  age = age + a.age
end
local result = string.format("born %d food %d energy %d age %d", born, food_left, energy, age)
print(result)
if result ~= "born 27215 food 121 energy 24584 age 17484" then
  print("wrong answer")
  os.exit(1)
end
