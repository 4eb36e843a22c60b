-- A tokenizer written with string patterns.
-- Splits the source code of a small C-like language (code.txt, about 2 MB,
-- written by gen.py) into tokens: names and keywords, integers, decimals,
-- strings, operators and punctuation, skipping blanks and comments. Then
-- counts the tokens of each kind, sums the numbers, measures the strings and
-- finds the most used name. Checks the counts.

local keywords = {let = true, ["if"] = true, ["while"] = true, ["return"] = true}
local operators = {["=="] = true, ["!="] = true, ["<="] = true, [">="] = true, ["&&"] = true,
                   ["||"] = true}

local function tokenize(text)
  local tokens = {}
  local find, sub = string.find, string.sub
  local pos, len = 1, #text
  while pos <= len do
    local s, e = find(text, "^[ \t\n]+", pos)
    if s then
      pos = e + 1
    else
      s, e = find(text, "^//[^\n]*", pos)
      if s then
        pos = e + 1
      else
        s, e = find(text, "^%d+%.%d+", pos)
        if s then
          tokens[#tokens + 1] = {"decimal", sub(text, s, e)}
        else
          s, e = find(text, "^%d+", pos)
          if s then
            tokens[#tokens + 1] = {"integer", sub(text, s, e)}
          else
            s, e = find(text, "^[%a_][%w_]*", pos)
            if s then
              local t = sub(text, s, e)
              tokens[#tokens + 1] = {keywords[t] and "keyword" or "name", t}
            else
              s, e = find(text, '^"[^"\n]*"', pos)
              if s then
                tokens[#tokens + 1] = {"string", sub(text, s + 1, e - 1)}
              else
                local two = sub(text, pos, pos + 1)
                if operators[two] then
                  s, e = pos, pos + 1
                else
                  s, e = find(text, "^[-+*/=<>!(){},;]", pos)
                  if not s then error("syntax error at " .. pos) end
                end
                tokens[#tokens + 1] = {"symbol", sub(text, s, e)}
              end
            end
          end
        end
        pos = e + 1
      end
    end
  end
  return tokens
end

local f = assert(io.open(arg[1] .. "/code.txt"))
local tokens = tokenize(f:read("a"))
f:close()
local counts, uses = {}, {}
local integer_sum, decimal_sum, string_length, distinct = 0, 0.0, 0, 0
for _, token in ipairs(tokens) do
  local kind, t = token[1], token[2]
  counts[kind] = (counts[kind] or 0) + 1
  if kind == "integer" then
    integer_sum = integer_sum + tonumber(t)
  elseif kind == "decimal" then
    decimal_sum = decimal_sum + tonumber(t)
  elseif kind == "string" then
    string_length = string_length + #t
  elseif kind == "name" then
    if not uses[t] then distinct = distinct + 1 end
    uses[t] = (uses[t] or 0) + 1
  end
end
local best, best_uses = nil, 0
for n, k in pairs(uses) do
  if k > best_uses or (k == best_uses and n < best) then best, best_uses = n, k end
end
local result = string.format("tokens %d names %d keywords %d integers %d decimals %d strings %d symbols %d",
  #tokens, counts.name, counts.keyword, counts.integer, counts.decimal, counts.string, counts.symbol)
print(result)
local sums = string.format("integer-sum %d decimal-sum %d string-length %d distinct %d most %s %d",
  integer_sum, math.floor(decimal_sum * 4), string_length, distinct, best, best_uses)
print(sums)
if result ~= "tokens 443555 names 105043 keywords 36156 integers 39773 decimals 17334 strings 17250 symbols 227999"
    or sums ~= "integer-sum 9577053 decimal-sum 3472278 string-length 225758 distinct 586 most total 12101" then
  print("wrong answer")
  os.exit(1)
end
