# Searching: binary search on a sorted list, index and dict look-ups, str.find.
# A sorted list of 50,000 distinct keys, a list of 200 product names with
# their prices as name-price pairs, a dict from name to position, and a text
# of about 600 KB. 200,000 look-ups by binary search on the keys; 20,000 in
# the pairs; 100,000 through the dict; then every occurrence of each of four
# words in the text, found with str.find from the previous hit. Checks the
# counts and sums.
import sys

seed = 1


def random_below(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n


def binary_search(items, key):
    """Position (from 1) of key in the sorted list, or None."""
    low, high = 0, len(items) - 1
    while low <= high:
        middle = (low + high) // 2
        value = items[middle]
        if value < key:
            low = middle + 1
        elif value > key:
            high = middle - 1
        else:
            return middle + 1
    return None


def main():
    out = []
    keys = []
    k = 0
    for _ in range(50000):
        k += 1 + random_below(40)
        keys.append(k)

    hits = position_sum = 0
    for _ in range(200000):
        position = binary_search(keys, random_below(1100) * 1000 + random_below(1000))
        if position:
            hits += 1
            position_sum += position
    out.append(f"binary {hits} {position_sum}")

    syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo"]
    names = []
    prices = []
    index = {}
    while len(index) < 200:
        name = (syllables[random_below(8)] + syllables[random_below(8)]
                + syllables[random_below(8)])
        if name not in index:
            names.append(name)
            prices.append(100 + random_below(9900))
            index[name] = len(names)
    found = cents = 0
    for _ in range(20000):
        name = syllables[random_below(8)] + "lo" + syllables[random_below(8)]
        if name in names:
            found += 1
            cents += prices[names.index(name)]
    out.append(f"select {found} {cents}")

    found = position_sum = 0
    for _ in range(100000):
        name = syllables[random_below(8)] + "sa" + syllables[random_below(8)]
        position = index.get(name)
        if position:
            found += 1
            position_sum += position
    out.append(f"map {found} {position_sum}")

    parts = []
    size = 0
    while size < 600000:
        parts.append(syllables[random_below(8)])
        size += 2
        if random_below(3) == 0:
            parts.append(" ")
            size += 1
    text = "".join(parts)
    for word in ["kalo", "mine", "sati ru", "vovovo"]:
        count = last_at = 0
        at = text.find(word)
        while at >= 0:
            count += 1
            last_at = at + 1
            at = text.find(word, at + 1)
        out.append(f"{word} {count} {last_at}")

    print("\n".join(out))
    if out != [
        "binary 8824 217266993",
        "select 8106 32566051",
        "map 28390 3443386",
        "kalo 2813 599877",
        "mine 2611 599246",
        "sati ru 118 599049",
        "vovovo 228 595590",
    ]:
        print("wrong answer")
        sys.exit(1)


main()
