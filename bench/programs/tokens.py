# A tokenizer written with a regular expression.
# Splits the source code of a small C-like language (code.txt, about 2 MB,
# written by gen.py) into tokens: names and keywords, integers, decimals,
# strings, operators and punctuation, skipping blanks and comments. Then
# counts the tokens of each kind, sums the numbers, measures the strings and
# finds the most used name. Checks the counts.
import re
import sys

TOKEN = re.compile(r'''
    (?P<blank>[ \t\n]+)
  | (?P<comment>//[^\n]*)
  | (?P<decimal>[0-9]+\.[0-9]+)
  | (?P<integer>[0-9]+)
  | (?P<name>[A-Za-z_][A-Za-z_0-9]*)
  | "(?P<string>[^"\n]*)"
  | (?P<symbol>==|!=|<=|>=|&&|\|\||[-+*/=<>!(){},;])
''', re.VERBOSE)
KEYWORDS = {"let", "if", "while", "return"}


def tokenize(text):
    tokens = []
    pos = 0
    end = len(text)
    while pos < end:
        m = TOKEN.match(text, pos)
        if not m:
            raise SyntaxError("syntax error at %d" % pos)
        kind = m.lastgroup
        if kind == "name":
            t = m.group(kind)
            tokens.append(("keyword" if t in KEYWORDS else "name", t))
        elif kind != "blank" and kind != "comment":
            tokens.append((kind, m.group(kind)))
        pos = m.end()
    return tokens


def main():
    with open(sys.argv[1] + "/code.txt") as f:
        tokens = tokenize(f.read())
    counts = {}
    uses = {}
    integer_sum = 0
    decimal_sum = 0.0
    string_length = 0
    for kind, t in tokens:
        counts[kind] = counts.get(kind, 0) + 1
        if kind == "integer":
            integer_sum += int(t)
        elif kind == "decimal":
            decimal_sum += float(t)
        elif kind == "string":
            string_length += len(t)
        elif kind == "name":
            uses[t] = uses.get(t, 0) + 1
    best, best_uses = min(uses.items(), key=lambda item: (-item[1], item[0]))
    result = ("tokens %d names %d keywords %d integers %d decimals %d strings %d symbols %d"
              % (len(tokens), counts["name"], counts["keyword"], counts["integer"],
                 counts["decimal"], counts["string"], counts["symbol"]))
    print(result)
    sums = ("integer-sum %d decimal-sum %d string-length %d distinct %d most %s %d"
            % (integer_sum, int(decimal_sum * 4), string_length, len(uses), best, best_uses))
    print(sums)
    if (result != "tokens 443555 names 105043 keywords 36156 integers 39773 decimals 17334 strings 17250 symbols 227999"
            or sums != "integer-sum 9577053 decimal-sum 3472278 string-length 225758 distinct 586 most total 12101"):
        print("wrong answer")
        sys.exit(1)


main()
