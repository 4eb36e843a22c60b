# A stack machine: an assembler and an interpreter that dispatches with if/elif.
# A program for a small stack machine, written as a list of instructions with
# "name:" strings as labels, is assembled (labels resolved to positions) and
# run by an interpreter that dispatches on each instruction's name with an
# if/elif chain, keeps its operands on a list used as a stack and its
# variables in a dict. The program counts the primes below 12,000 by trial
# division and sums them. Checks the answer and the number of instructions
# run.
import sys

source = """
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
""".split()


def assemble(source):
    """Code with the labels taken out and each jump's label replaced by the
    position it names."""
    code = []
    labels = {}
    for item in source:
        if item.endswith(":"):
            labels[item[:-1]] = len(code)
        else:
            code.append(int(item) if item.isdigit() else item)
    for i in range(len(code) - 1):
        if code[i] in ("jump", "jump-if-not"):
            code[i + 1] = labels[code[i + 1]]
    return code


steps = 0


def run(code):
    global steps
    stack = []
    variables = {}
    pc = 0
    while True:
        op = code[pc]
        pc += 1
        steps += 1
        if op == "push":
            stack.append(code[pc])
            pc += 1
        elif op == "load":
            stack.append(variables[code[pc]])
            pc += 1
        elif op == "store":
            variables[code[pc]] = stack.pop()
            pc += 1
        elif op == "add":
            b = stack.pop()
            stack.append(stack.pop() + b)
        elif op == "sub":
            b = stack.pop()
            stack.append(stack.pop() - b)
        elif op == "mul":
            b = stack.pop()
            stack.append(stack.pop() * b)
        elif op == "mod":
            b = stack.pop()
            stack.append(stack.pop() % b)
        elif op == "lt":
            b = stack.pop()
            stack.append(stack.pop() < b)
        elif op == "le":
            b = stack.pop()
            stack.append(stack.pop() <= b)
        elif op == "eq":
            b = stack.pop()
            stack.append(stack.pop() == b)
        elif op == "jump":
            pc = code[pc]
        elif op == "jump-if-not":
            pc = pc + 1 if stack.pop() else code[pc]
        elif op == "halt":
            return stack


result = "primes and sum %s steps %d" % (" ".join(map(str, run(assemble(source)))), steps)
print(result)
if result != "primes and sum 8034435 1438 steps 2667040":
    print("wrong answer")
    sys.exit(1)
