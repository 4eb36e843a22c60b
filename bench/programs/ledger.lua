-- A bank ledger: accounts as objects of a class and of a subclass.
-- 3,000 accounts, current accounts of a class and savings accounts of a
-- subclass of it (a savings account keeps a minimum balance, pays interest
-- and charges no fee), each holding its owner, an object of its own. 300,000
-- transactions picked by a small generator (deposits, withdrawals and
-- transfers between two accounts, through methods that call other methods)
-- are applied, and each month-end (every 10,000 transactions) every account
-- charges its fee or pays its interest. Then prints the five largest balances
-- as statement lines and checks the totals.

local cities = {"Aberdeen", "Bristol", "Cardiff", "Dundee", "Exeter", "Glasgow", "Leeds"}
local names = {"Abbott", "Baxter", "Carver", "Dalton", "Ellison", "Fowler", "Garner", "Hudson",
               "Ingram", "Jarvis"}

local seed = 1
local function random_below(n)
  seed = (seed * 75 + 74) % 65537
  return seed % n
end

local function money(cents)
  local s = string.format("%.2f", cents / 100)
  local whole, rest = s:match("^(%d+)(%.%d+)$")
  whole = whole:reverse():gsub("(%d%d%d)", "%1'"):reverse():gsub("^'", "")
  return "$" .. whole .. rest
end

local Owner = {}
Owner.__index = Owner
function Owner.new(name, city) return setmetatable({name = name, city = city}, Owner) end
function Owner:label() return self.name .. " of " .. self.city end

-- Amounts are in cents.
local Account = {fee = 150, kind = "current"}
Account.__index = Account
function Account.new(class, number, owner, balance)
  return setmetatable({number = number, owner = owner, balance = balance, deposits = 0,
                       withdrawals = 0, refused = 0}, class)
end
function Account:can_pay(cents) return self.balance >= cents end
function Account:deposit(cents)
  self.balance = self.balance + cents
  self.deposits = self.deposits + 1
end
function Account:withdraw(cents)
  if self:can_pay(cents) then
    self.balance = self.balance - cents
    self.withdrawals = self.withdrawals + 1
    return true
  end
  self.refused = self.refused + 1
  return false
end
function Account:month_end()
  if self:can_pay(self.fee) then self.balance = self.balance - self.fee end
end
function Account:statement()
  return string.format("%6d  %-24s%-9s%12s", self.number, self.owner:label(), self.kind,
    money(self.balance))
end

local Savings = setmetatable({fee = 0, minimum = 10000, rate = 3, kind = "savings"}, Account)
Savings.__index = Savings
function Savings:can_pay(cents) return self.balance - cents >= self.minimum end
function Savings:month_end()
  self.balance = self.balance + math.floor(self.balance * self.rate / 1200)
end

local function transfer(source, target, cents)
  if source:withdraw(cents) then target:deposit(cents) end
end

local accounts = {}
for i = 1, 3000 do
  local owner = Owner.new(names[1 + random_below(10)] .. "-" .. i, cities[1 + random_below(7)])
  if i % 4 == 0 then
    accounts[i] = Account.new(Savings, i, owner, 20000 + random_below(50000))
  else
    accounts[i] = Account.new(Account, i, owner, random_below(20000))
  end
end

for t = 1, 300000 do
  local a = accounts[1 + random_below(3000)]
  local cents = 100 * (1 + random_below(200))
  local kind = random_below(3)
  if kind == 0 then
    a:deposit(cents)
  elseif kind == 1 then
    a:withdraw(cents)
  else
    transfer(a, accounts[1 + random_below(3000)], cents)
  end
  if t % 10000 == 0 then
    for _, b in ipairs(accounts) do b:month_end() end
  end
end

local total, deposits, withdrawals, refused = 0, 0, 0, 0
for _, a in ipairs(accounts) do
  total = total + a.balance
  deposits = deposits + a.deposits
  withdrawals = withdrawals + a.withdrawals
  refused = refused + a.refused
end
local richest = {}
for i, a in ipairs(accounts) do richest[i] = a end
table.sort(richest, function(a, b) return a.balance > b.balance end)
for i = 1, 5 do print(richest[i]:statement()) end
local result = string.format("total %s deposits %d withdrawals %d refused %d", money(total),
  deposits, withdrawals, refused)
print(result)
if result ~= "total $4'435'170.84 deposits 171842 withdrawals 140800 refused 58294" then
  print("wrong answer")
  os.exit(1)
end
