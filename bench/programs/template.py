# Text templating: placeholders filled with re.sub, text escaped with html.escape.
# 60,000 records picked by a small generator (a customer's name, which may
# hold characters HTML escapes, a city, a quantity, a price and a date), each
# a dict from field name to value, rendered through an HTML row template with
# {{field}} placeholders: re.sub replaces each placeholder with the field's
# value, made a string and escaped. A page is made of the rows and a footer
# filled in by replacing each placeholder in turn. Prints the first rows and
# the footer and checks the page's size.
import html
import re
import sys

names = ["Abbott & Sons", "Baxter", "Carver <Ltd>", "Dalton", "Ellison & Co", "Fowler", "Garner"]
cities = ["Aberdeen", "Bristol", "Cardiff", "Dundee", "Exeter", "Glasgow", "Leeds"]

seed = 1


def random_below(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n


placeholder = re.compile(r"\{\{(\w+)\}\}")


def render(template, record):
    """The template with each {{field}} replaced by the record's value, made a
    string and escaped."""
    return placeholder.sub(lambda m: html.escape(str(record[m.group(1)]), quote=False), template)


row = ('<tr><td class="n">{{number}}</td><td>{{name}}</td><td>{{city}}</td><td>{{date}}</td>'
       '<td class="q">{{qty}}</td><td class="p">{{price}}</td></tr>')


def main():
    page = []
    total = 0
    for i in range(1, 60001):
        cents = 100 + random_below(4900)
        record = {
            "number": i,
            "name": names[random_below(7)],
            "city": cities[random_below(7)],
            "date": f"2024-{1 + random_below(12):02d}-{1 + random_below(28):02d}",
            "qty": 1 + random_below(10),
            "price": f"{cents // 100}.{cents % 100:02d}",
        }
        total += cents * record["qty"]
        page.append(render(row, record))
        page.append("\n")

    footer = '<tr class="total"><td colspan="5">{{label}}</td><td class="p">{{total}}</td></tr>'
    for field, value in [("label", "Total & carried <over>"),
                         ("total", f"{total // 100}.{total % 100:02d}")]:
        footer = footer.replace("{{" + field + "}}", html.escape(value, quote=False))
    page.append(footer)
    page = "".join(page)

    lines = page.split("\n")
    for line in lines[:3]:
        print(line)
    print(lines[-1])
    result = f"rows {len(lines) - 1} characters {len(page)}"
    print(result)
    if result != "rows 60000 characters 7919616":
        print("wrong answer")
        sys.exit(1)


main()
