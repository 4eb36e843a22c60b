# An agent simulation: objects of a class with methods.
# 2,000 agents roam a 64 x 64 world whose cells hold food. Each agent is an
# instance of a class with four methods (step, move, eat, alive); at each of
# 300 rounds every agent takes a step (it moves one cell, eats what food it
# finds, grows older and hungrier), an agent that starved is replaced by a
# new one, and food grows back on a few cells. Checks the number of agents
# born, the food left and the agents' total energy and age at the end.
import sys

size = 64
seed = 1


def random_below(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n


food = [2] * (size * size)


class Agent:
    def __init__(self, id, x, y):
        self.id = id
        self.x = x
        self.y = y
        self.energy = 20
        self.age = 0

    def move(self):
        self.x = (self.x + random_below(3) - 1 + size) % size
        self.y = (self.y + random_below(3) - 1 + size) % size

    def eat(self):
        cell = self.y * size + self.x
        if food[cell] > 0:
            food[cell] -= 1
            self.energy += 4

    def step(self):
        self.move()
        self.eat()
        self.energy -= 1
        self.age += 1

    def alive(self):
        return self.energy > 0


born = 0


def new_agent():
    global born
    born += 1
    x = random_below(size)
    return Agent(born, x, random_below(size))


def main():
    agents = [new_agent() for _ in range(2000)]
    for _ in range(300):
        for i, a in enumerate(agents):
            a.step()
            if not a.alive():
                agents[i] = new_agent()
        for _ in range(40):
            food[random_below(size * size)] += 1
    result = "born %d food %d energy %d age %d" % (
        born, sum(food), sum(a.energy for a in agents), sum(a.age for a in agents))
    print(result)
    if result != "born 27215 food 121 energy 24584 age 17484":
        print("wrong answer")
        sys.exit(1)


main()
