# Report formatting: orders laid out as lines of padded fields.
# 200,000 orders, each picked by a small generator (customer, city, quantity,
# unit price in cents), laid out as a fixed-width report: one line per order
# made with an f-string from its number, names and amounts, a subtotal line
# after every 1,000 orders, then a line per city with its orders and takings.
# Prints the head and the tail of the report, its size, and checks them.
import sys

customers = ["Abbott", "Baxter", "Carver", "Dalton", "Ellison", "Fowler", "Garner", "Hudson",
             "Ingram", "Jarvis"]
cities = ["Aberdeen", "Bristol", "Cardiff", "Dundee", "Exeter", "Glasgow", "Leeds"]

seed = 1


def random_below(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n


def main():
    report = []
    city_orders = {}
    city_cents = {}
    page_cents = 0
    grand_cents = 0
    for i in range(1, 200001):
        customer = customers[random_below(10)]
        city = cities[random_below(7)]
        qty = 1 + random_below(50)
        cents = 100 + random_below(20000)
        line_cents = qty * cents
        report.append(f"{i:>7}  {customer:<10}{city:<10}{qty:>4} x {cents / 100:>7} = {line_cents / 100:>9}")
        city_orders[city] = city_orders.get(city, 0) + 1
        city_cents[city] = city_cents.get(city, 0) + line_cents
        page_cents += line_cents
        if i % 1000 == 0:
            report.append(f"{'':20}{'subtotal':24}{page_cents / 100:>13}")
            grand_cents += page_cents
            page_cents = 0
    for city in cities:
        report.append(f"{city:<12}{city_orders[city]:>8} orders{city_cents[city] / 100:>16}")
    report.append(f"{'total':20}{len(report):>10} lines{grand_cents / 100:>14}")

    size = sum(len(line) for line in report)
    for line in report[:3]:
        print(line)
    for line in report[-9:]:
        print(line)
    print("lines", len(report), "characters", size)
    if size != 11011751 or report[-1] != "total                   200207 lines  489049247.28":
        print("wrong answer")
        sys.exit(1)


main()
