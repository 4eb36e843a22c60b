# Sort and group: staff records as objects, sorted by a key and grouped.
# 60,000 staff records, each an object with a name, a department, a grade, a
# salary and an age picked by a small generator, are sorted by department,
# then salary (highest first), then name; the sorted records are then grouped
# by department and by grade within it, and a line per department gives its
# head count, payroll, best paid and oldest, with the grades' head counts.
# Checks the lines.
import sys

departments = ["sales", "support", "research", "legal", "finance", "marketing", "operations",
               "design"]

seed = 1


def random_below(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n


class Employee:
    def __init__(self, name, department, grade, salary, age):
        self.name = name
        self.department = department
        self.grade = grade
        self.salary = salary
        self.age = age


class Group:
    def __init__(self, first):
        self.department = first.department
        self.count = 0
        self.payroll = 0
        self.best = first.name
        self.oldest = first
        self.grades = [0, 0, 0, 0, 0]


def main():
    staff = []
    for i in range(1, 60001):
        department = departments[random_below(8)]
        grade = 1 + random_below(5)
        salary = 18000 + grade * 4000 + 10 * random_below(400)
        age = 20 + random_below(45)
        staff.append(Employee(f"emp{i}", department, grade, salary, age))

    ordered = sorted(staff, key=lambda e: (e.department, -e.salary, e.name))

    groups = []
    group = None
    for e in ordered:
        if group is None or group.department != e.department:
            group = Group(e)
            groups.append(group)
        group.count += 1
        group.payroll += e.salary
        if e.age > group.oldest.age:
            group.oldest = e
        group.grades[e.grade - 1] += 1
    result = [f"{g.department} {g.count} {g.payroll} {g.best} {g.oldest.name}/{g.oldest.age} "
              + " ".join(str(n) for n in g.grades) for g in groups]
    for line in result:
        print(line)
    if len(result) != 8 or result[0] != "design 7491 240362800 emp16800 emp19803/64 1459 1517 1460 1531 1524":
        print("wrong answer")
        sys.exit(1)


main()
