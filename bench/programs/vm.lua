-- A stack machine: an assembler and an interpreter that dispatches with if/elseif.
-- A program for a small stack machine, written as a string of instructions
-- with "name:" words as labels, is assembled (labels resolved to positions)
-- and run by an interpreter that dispatches on each instruction's name with
-- an if/elseif chain, keeps its operands on a table used as a stack and its
-- variables in a table. The program counts the primes below 12,000 by trial
-- division and sums them. Checks the answer and the number of instructions
-- run.

local source = [[
    push 0 store count
    push 0 store sum
    push 2 store n
outer:
    load n push 12000 lt jump-if-not done
    push 2 store d
inner:
    load d load d mul load n le jump-if-not prime
    load n load d mod push 0 eq jump-if-not next-divisor
    jump next-number
next-divisor:
    load d push 1 add store d
    jump inner
prime:
    load count push 1 add store count
    load sum load n add store sum
next-number:
    load n push 1 add store n
    jump outer
done:
    load sum load count halt
]]

-- Code with the labels taken out and each jump's label replaced by the
-- position it names.
local function assemble(text)
  local code, labels = {}, {}
  for item in text:gmatch("%S+") do
    local label = item:match("^(.*):$")
    if label then
      labels[label] = #code + 1
    else
      code[#code + 1] = tonumber(item) or item
    end
  end
  for i = 1, #code - 1 do
    if code[i] == "jump" or code[i] == "jump-if-not" then code[i + 1] = labels[code[i + 1]] end
  end
  return code
end

local steps = 0
local function run(code)
  local stack, top, vars, pc = {}, 0, {}, 1
  while true do
    local op = code[pc]
    pc = pc + 1
    steps = steps + 1
    if op == "push" then
      top = top + 1; stack[top] = code[pc]; pc = pc + 1
    elseif op == "load" then
      top = top + 1; stack[top] = vars[code[pc]]; pc = pc + 1
    elseif op == "store" then
      vars[code[pc]] = stack[top]; stack[top] = nil; top = top - 1; pc = pc + 1
    elseif op == "add" then
      stack[top - 1] = stack[top - 1] + stack[top]; stack[top] = nil; top = top - 1
    elseif op == "sub" then
      stack[top - 1] = stack[top - 1] - stack[top]; stack[top] = nil; top = top - 1
    elseif op == "mul" then
      stack[top - 1] = stack[top - 1] * stack[top]; stack[top] = nil; top = top - 1
    elseif op == "mod" then
      stack[top - 1] = stack[top - 1] % stack[top]; stack[top] = nil; top = top - 1
    elseif op == "lt" then
      stack[top - 1] = stack[top - 1] < stack[top]; stack[top] = nil; top = top - 1
    elseif op == "le" then
      stack[top - 1] = stack[top - 1] <= stack[top]; stack[top] = nil; top = top - 1
    elseif op == "eq" then
      stack[top - 1] = stack[top - 1] == stack[top]; stack[top] = nil; top = top - 1
    elseif op == "jump" then
      pc = code[pc]
    elseif op == "jump-if-not" then
      local c = stack[top]; stack[top] = nil; top = top - 1
      if c then pc = pc + 1 else pc = code[pc] end
    elseif op == "halt" then
      return stack
    end
  end
end

local stack = run(assemble(source))
local result = string.format("primes and sum %d %d steps %d", stack[1], stack[2], steps)
print(result)
if result ~= "primes and sum 8034435 1438 steps 2667040" then
  print("wrong answer")
  os.exit(1)
end
