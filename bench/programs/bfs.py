# Breadth-first search over a graph held in lists.
# A graph of 50,000 nodes, each with a list of the nodes it links to (a ring
# with a few links chosen by a small generator besides), searched breadth
# first from 20 start nodes: the distance of every node from each start, kept
# in a list, then the sum of the distances, the farthest node and how many
# nodes each distance reaches. Checks the sums.
import sys
from collections import deque

node_count = 50000
seed = 1


def random_below(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n


def distances(graph, start):
    dist = [-1] * node_count
    dist[start] = 0
    queue = deque([start])
    while queue:
        node = queue.popleft()
        d = dist[node] + 1
        for next_node in graph[node]:
            if dist[next_node] == -1:
                dist[next_node] = d
                queue.append(next_node)
    return dist


def main():
    graph = []
    for i in range(node_count):
        links = [(i + 1) % node_count]
        for _ in range(random_below(4)):
            links.append(random_below(node_count))
        graph.append(links)
    total = farthest = reached = 0
    levels = [0] * 64
    for _ in range(20):
        for d in distances(graph, random_below(node_count)):
            if d >= 0:
                total += d
                reached += 1
                if d > farthest:
                    farthest = d
                levels[d] += 1
    result = "reached %d total %d farthest %d levels %s" % (
        reached, total, farthest, " ".join(str(n) for n in levels[:farthest + 1]))
    print(result)
    if result != "reached 1000000 total 11697256 farthest 22 levels 20 54 140 303 739 1815 4505 11096 26829 61437 125682 206298 237529 177067 90433 37186 13148 4197 1174 277 58 12 1":
        print("wrong answer")
        sys.exit(1)


main()
