# A bank ledger: accounts as objects of a class and of a subclass.
# 3,000 accounts, current accounts of a class and savings accounts of a
# subclass of it (a savings account keeps a minimum balance, pays interest and
# charges no fee), each holding its owner, an object of its own. 300,000
# transactions picked by a small generator (deposits, withdrawals and
# transfers between two accounts, through methods that call other methods)
# are applied, and each month-end (every 10,000 transactions) every account
# charges its fee or pays its interest. Then prints the five largest balances
# as statement lines and checks the totals.
import sys

cities = ["Aberdeen", "Bristol", "Cardiff", "Dundee", "Exeter", "Glasgow", "Leeds"]
names = ["Abbott", "Baxter", "Carver", "Dalton", "Ellison", "Fowler", "Garner", "Hudson",
         "Ingram", "Jarvis"]

seed = 1


def random_below(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n


def money(cents):
    return "$" + f"{cents / 100:,.2f}".replace(",", "'")


class Owner:
    def __init__(self, name, city):
        self.name = name
        self.city = city

    def label(self):
        return f"{self.name} of {self.city}"


class Account:
    """Amounts are in cents."""
    fee = 150
    kind = "current"

    def __init__(self, number, owner, balance):
        self.number = number
        self.owner = owner
        self.balance = balance
        self.deposits = 0
        self.withdrawals = 0
        self.refused = 0

    def can_pay(self, cents):
        return self.balance >= cents

    def deposit(self, cents):
        self.balance += cents
        self.deposits += 1

    def withdraw(self, cents):
        if self.can_pay(cents):
            self.balance -= cents
            self.withdrawals += 1
            return True
        self.refused += 1
        return False

    def month_end(self):
        if self.can_pay(self.fee):
            self.balance -= self.fee

    def statement(self):
        return f"{self.number:>6}  {self.owner.label():<24}{self.kind:<9}{money(self.balance):>12}"


class Savings(Account):
    fee = 0
    minimum = 10000
    rate = 3
    kind = "savings"

    def can_pay(self, cents):
        return self.balance - cents >= self.minimum

    def month_end(self):
        self.balance += int(self.balance * self.rate / 1200)


def transfer(source, target, cents):
    if source.withdraw(cents):
        target.deposit(cents)


def main():
    accounts = []
    for i in range(1, 3001):
        owner = Owner(f"{names[random_below(10)]}-{i}", cities[random_below(7)])
        if i % 4 == 0:
            accounts.append(Savings(i, owner, 20000 + random_below(50000)))
        else:
            accounts.append(Account(i, owner, random_below(20000)))

    for t in range(1, 300001):
        a = accounts[random_below(3000)]
        cents = 100 * (1 + random_below(200))
        kind = random_below(3)
        if kind == 0:
            a.deposit(cents)
        elif kind == 1:
            a.withdraw(cents)
        else:
            transfer(a, accounts[random_below(3000)], cents)
        if t % 10000 == 0:
            for a in accounts:
                a.month_end()

    total = sum(a.balance for a in accounts)
    deposits = sum(a.deposits for a in accounts)
    withdrawals = sum(a.withdrawals for a in accounts)
    refused = sum(a.refused for a in accounts)
    for a in sorted(accounts, key=lambda a: -a.balance)[:5]:
        print(a.statement())
    result = (f"total {money(total)} deposits {deposits} withdrawals {withdrawals}"
              f" refused {refused}")
    print(result)
    if result != "total $4'435'170.84 deposits 171842 withdrawals 140800 refused 58294":
        print("wrong answer")
        sys.exit(1)


main()
