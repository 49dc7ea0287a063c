#!/usr/bin/env python3
"""User-equilibrium traffic assignment by the Frank-Wolfe method, with
flowkern.bpr for the link costs.

Every iteration:

1. link costs: the BPR travel time of every link at the current flows;
2. shortest paths: a shortest-path tree from every origin zone
   (scipy.sparse.csgraph.dijkstra); zones below the network's first through
   node are never passed through, only started from or ended at;
3. loading: all-or-nothing, each origin's demand sent along its tree, which
   is walked once from its farthest node to its root (Graph.load);
4. the relative gap (TSTT - SPTT) / TSTT, with TSTT the total travel time at
   the current flows and SPTT the total time had everyone taken the current
   shortest paths;
5. a line search for the step towards the all-or-nothing flows: bisection on
   the derivative of the Beckmann objective, each step one more evaluation of
   the link costs.

flowkern's row sums are not used. They would add up a links x origins
matrix of loads, but filling that matrix costs far more than the sums save:
on a network of 28,376 links and 865 zones it has 24.5 million elements, and
filling and summing it took 70% of an iteration, against about a quarter for
the tree walk here. The row sums pay where a program already holds such a
matrix, not here.

By default on a small generated network; `--generated city` makes one of the
size of Berlin-Center (28,376 links, 865 zones). With --networks DIR on every
TNTP network of DIR that has net and trips files, compared with its published
flows where a flow file exists. Writes a chart of the relative gap per
iteration.

    python examples/assignment.py [--networks DIR | --generated {small,city}]
                                  [--gap 1e-4] [--iterations N] [--chart PNG]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import os
import pathlib
import sys
import time

import numpy as np
import scipy.sparse
from scipy.sparse.csgraph import breadth_first_order, dijkstra, minimum_spanning_tree

import flowkern
import tntp

DEFAULT_GAP = 1e-4
DEFAULT_MAX_ITERATIONS = 20_000
LINE_SEARCH_STEPS = 24  # bisection to a step width of 2**-24 (6e-8)
PUBLISHED_MIN_FLOW = 100.0  # veh/h: links below this are left out of the largest difference
# Links with alpha or beta at or below these have a constant cost (TNTP files
# write some as alpha = 1e-17): their equilibrium flows are not unique.
FLOW_DEPENDENT_ALPHA = 1e-9
LOOKUPS_WITHOUT_MATRIX = 4096  # tree links of a block looked up one by one
MAX_LOADING_THREADS = 8  # the loading's blocks gain little from more (memory-bound)

BLOCK_ELEMENTS = 1 << 18  # origins x nodes of a block of the loading: ~2 MB per array
TRIAL_SECONDS = 0.15  # the timed trial that chooses the link costs' cores


def affinity_processors():
    """The processors this process may run on (its affinity mask)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def loading_threads():
    return min(MAX_LOADING_THREADS, affinity_processors())


# ------------------------------------------------------------------ problems

@dataclasses.dataclass
class Problem:
    """A network with its demand. Nodes are numbered from 0 here; zones are
    the nodes 0 .. zones-1, and those below first_thru (0-based) are never
    passed through."""
    name: str
    nodes: int
    zones: int
    first_thru: int
    init: np.ndarray
    term: np.ndarray
    capacity: np.ndarray
    fftime: np.ndarray
    alpha: np.ndarray
    beta: np.ndarray
    demand: np.ndarray  # zones x zones
    published: np.ndarray | None = None  # equilibrium link flows, where known

    @property
    def links(self):
        return len(self.init)

    def describe(self):
        through = ("every node may be passed through" if self.first_thru == 0 else
                   f"zones 1-{self.first_thru} are not passed through")
        return (f"{self.name}: {self.links:,} links, {self.nodes:,} nodes, {self.zones} zones "
                f"({through}), {self.demand.sum():,.0f} trips")


def problem_from_files(files: tntp.NetworkFiles) -> Problem:
    network = tntp.read_network(files.net)
    trips = tntp.read_trips(files.trips)
    if trips.zones != network.zones:
        raise ValueError(f"{files.trips}: {trips.zones} zones, {files.net}: {network.zones}")
    published = None
    if files.flow is not None:
        published = tntp.read_flows(files.flow, network).volume
    return Problem(name=network.name, nodes=network.nodes, zones=network.zones,
                   first_thru=network.first_thru_node - 1,
                   init=network.init_node - 1, term=network.term_node - 1,
                   capacity=network.capacity, fftime=network.fftime,
                   alpha=network.alpha, beta=network.beta,
                   demand=trips.demand, published=published)


def generated_problem(side=12, zones=24, trips_per_pair=60.0, seed=7) -> Problem:
    """A side x side grid of two-way streets, with `zones` centroids each
    joined to one grid node by a connector in each direction. Connectors have
    alpha 0 and capacity 1: a constant travel time, never a zero capacity."""
    rng = np.random.default_rng(seed)
    grid = np.arange(side * side).reshape(side, side) + zones
    pairs = np.concatenate([np.stack([grid[:, :-1].ravel(), grid[:, 1:].ravel()], axis=1),
                            np.stack([grid[:-1, :].ravel(), grid[1:, :].ravel()], axis=1)])
    streets = np.concatenate([pairs, pairs[:, ::-1]])
    attached = rng.choice(grid.ravel(), size=zones, replace=False)
    centroids = np.arange(zones)
    connectors = np.concatenate([np.stack([centroids, attached], axis=1),
                                 np.stack([attached, centroids], axis=1)])
    s, c = len(streets), len(connectors)
    demand = rng.uniform(0.0, 2.0 * trips_per_pair, (zones, zones))
    np.fill_diagonal(demand, 0.0)
    return Problem(
        name="generated", nodes=zones + side * side, zones=zones, first_thru=zones,
        init=np.concatenate([streets[:, 0], connectors[:, 0]]),
        term=np.concatenate([streets[:, 1], connectors[:, 1]]),
        capacity=np.concatenate([rng.uniform(400.0, 1200.0, s), np.ones(c)]),
        fftime=np.concatenate([rng.uniform(0.5, 2.0, s), np.full(c, 0.25)]),
        alpha=np.concatenate([np.full(s, 0.15), np.zeros(c)]),
        beta=np.full(s + c, 4.0), demand=demand)


def generated_city(links=28_376, zones=865, trips_per_pair=0.1, seed=11) -> Problem:
    """A network of the size of TNTP's Berlin-Center (28,376 links, 865
    zones, about 13,000 nodes): a square grid thinned to about two links per
    node and direction, as in real street networks. A random spanning tree
    of the grid keeps it connected; random further street pairs bring it to
    `links`. Each zone has a connector pair to one street node and trips to
    about half of the other zones."""
    rng = np.random.default_rng(seed)
    streets_wanted = (links - 2 * zones) // 2  # two-way: a pair of links each
    side = int(np.ceil(np.sqrt(streets_wanted / 1.1)))
    grid = np.arange(side * side).reshape(side, side)
    pairs = np.concatenate([np.stack([grid[:, :-1].ravel(), grid[:, 1:].ravel()], axis=1),
                            np.stack([grid[:-1, :].ravel(), grid[1:, :].ravel()], axis=1)])
    if streets_wanted > len(pairs) or streets_wanted < side * side - 1:
        raise ValueError(f"{links:,} links and {zones} zones do not make a thinned grid")
    n = side * side
    spanning = minimum_spanning_tree(scipy.sparse.coo_array(
        (rng.uniform(1.0, 2.0, len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(n, n))).tocoo()
    tree_keys = np.minimum(spanning.row, spanning.col) * n + np.maximum(spanning.row, spanning.col)
    in_tree = np.isin(pairs[:, 0] * n + pairs[:, 1], tree_keys)
    extra = rng.choice(np.flatnonzero(~in_tree), size=streets_wanted - in_tree.sum(), replace=False)
    pairs = pairs[np.concatenate([np.flatnonzero(in_tree), extra])] + zones
    streets = np.concatenate([pairs, pairs[:, ::-1]])
    attached = rng.choice(n, size=zones, replace=False) + zones
    centroids = np.arange(zones)
    connectors = np.concatenate([np.stack([centroids, attached], axis=1),
                                 np.stack([attached, centroids], axis=1)])
    s, c = len(streets), len(connectors)
    demand = rng.uniform(0.0, 2.0 * trips_per_pair, (zones, zones)) * (rng.random((zones, zones)) < 0.5)
    np.fill_diagonal(demand, 0.0)
    return Problem(
        name=f"generated city ({links:,} links, {zones} zones)", nodes=zones + n, zones=zones,
        first_thru=zones,
        init=np.concatenate([streets[:, 0], connectors[:, 0]]),
        term=np.concatenate([streets[:, 1], connectors[:, 1]]),
        capacity=np.concatenate([rng.uniform(400.0, 1200.0, s), np.ones(c)]),
        fftime=np.concatenate([rng.uniform(0.2, 1.0, s), np.full(c, 0.5)]),
        alpha=np.concatenate([np.full(s, 0.15), np.zeros(c)]),
        beta=np.full(s + c, 4.0), demand=demand)


GENERATED = {"small": generated_problem, "city": generated_city}


# --------------------------------------------------------------- link costs

class ModuleCosts:
    """BPR travel times by flowkern.bpr, into an array reused by every call."""
    label = "flowkern.bpr"

    def __init__(self, problem, cores):
        self.args = (problem.capacity, problem.fftime, problem.alpha, problem.beta)
        self.cores = cores

    def __call__(self, flows, out):
        flowkern.bpr(out, flows, *self.args, self.cores)
        return out


class NumpyCosts:
    """The same formula as a NumPy expression (one temporary per operation)."""
    label = "NumPy"

    def __init__(self, problem, cores=None):
        self.capacity, self.fftime = problem.capacity, problem.fftime
        self.alpha, self.beta = problem.alpha, problem.beta

    def __call__(self, flows, out):
        out[:] = self.fftime * (1 + self.alpha * (flows / self.capacity) ** self.beta)
        return out


COSTS = {"flowkern": ModuleCosts, "numpy": NumpyCosts}


# ------------------------------------------------------- paths and loading

class Graph:
    """The links as a sparse matrix for scipy's shortest paths.

    A zone below the first through node may start or end paths but not lie
    on one: its out-links leave from a copy of it (node `nodes + zone`) that
    has no in-links, so paths from it start at the copy and the zone itself,
    which keeps only its in-links, ends them. Parallel links become one edge
    with the cost of the cheaper link, which then takes the load.
    """

    def __init__(self, problem, threads=1):
        self.size = problem.nodes + problem.first_thru
        tail = problem.init.copy()
        blocked = tail < problem.first_thru
        tail[blocked] += problem.nodes
        key = tail * self.size + problem.term
        self.order = np.argsort(key, kind="stable")
        sorted_key = key[self.order]
        first = np.r_[True, sorted_key[1:] != sorted_key[:-1]]
        self.edge_key = sorted_key[first]
        self.edge_start = np.flatnonzero(first)
        self.edge_of_sorted = np.cumsum(first) - 1
        self.parallel = not first.all()
        self.edge_link = self.order[self.edge_start]
        rows = self.edge_key // self.size
        indptr = np.searchsorted(rows, np.arange(self.size + 1))
        self.matrix = scipy.sparse.csr_matrix(
            (np.zeros(len(self.edge_key)), (self.edge_key % self.size).astype(np.int32), indptr),
            shape=(self.size, self.size))
        zones = np.arange(problem.zones)
        self.origins = np.flatnonzero(problem.demand.sum(axis=1) > 0)
        self.sources = np.where(zones < problem.first_thru, zones + problem.nodes, zones)[self.origins]
        self.demand = problem.demand[self.origins].copy()
        self.demand[np.arange(len(self.origins)), self.origins] = 0.0  # intrazonal trips stay
        self.zones = problem.zones
        self.links = problem.links
        self.edge_tail = self.edge_key // self.size
        self.edge_head = self.edge_key % self.size
        self.no_edge_load = np.zeros(len(self.edge_key))
        self.ranks = np.arange(self.size)  # 0 .. size-1, the ranks of one origin's nodes
        self.pool = concurrent.futures.ThreadPoolExecutor(max(1, threads))

    def set_costs(self, costs):
        self._set_edge_costs(costs)
        # Along a shortest-path tree distances then rise strictly from parent
        # to child: an edge cost above eps * (any distance) cannot vanish in
        # the rounding of the addition, and no distance exceeds the sum of
        # all the edge costs.
        data = self.matrix.data
        self.distances_strictly_increase = bool(data.min() > np.finfo(float).eps * data.sum())

    def _set_edge_costs(self, costs):
        if not self.parallel:
            self.matrix.data[:] = costs[self.edge_link]
            return
        ordered = costs[self.order]
        cheapest = np.minimum.reduceat(ordered, self.edge_start)
        best = np.flatnonzero(ordered == cheapest[self.edge_of_sorted])
        best_edge = self.edge_of_sorted[best]
        self.edge_link = self.order[best[np.r_[True, best_edge[1:] != best_edge[:-1]]]]
        self.matrix.data[:] = cheapest

    def shortest_paths(self):
        """(distance, predecessor), origins x graph nodes."""
        return dijkstra(self.matrix, directed=True, indices=self.sources, return_predecessors=True)

    def load(self, distance, predecessor):
        """All-or-nothing link flows on the trees, and SPTT.

        Each origin's tree is walked once, from its farthest node to its
        root: a node's parent is nearer the origin than the node itself, so
        when the walk reaches a node, every node below it has passed on its
        load, and the node's load is final. One NumPy step per rank takes
        the r-th farthest node of every origin at once. The sorting before
        the walk and the sums per link after it run over blocks of origins
        that fit in a processor's cache, on the graph's threads (NumPy and
        SciPy release the interpreter lock inside them).
        """
        origins, size = predecessor.shape
        reached = distance[:, :self.zones]
        wanted = self.demand > 0
        if not np.isfinite(reached[wanted]).all():
            o, d = np.argwhere(wanted & ~np.isfinite(reached))[0]
            raise ValueError(f"zone {d + 1} cannot be reached from zone {self.origins[o] + 1}")
        sptt = float(np.dot(self.demand[wanted], reached[wanted]))

        spare = origins * size  # where the roots and unreached nodes pass their load
        index = np.int32 if spare < 2**31 else np.intp
        blocks = self._blocks(origins, size)
        deepest = np.zeros(len(blocks), dtype=np.intp)  # per block: the highest rank reached
        # node[o, r] is origin o's r-th nearest node and parent[o, r] its
        # parent node (< 0 for the root and unreached nodes). Rank-major for
        # the walk, so that each of its steps reads one contiguous row:
        # load[r * origins + o] is the load of node[o, r], and target[r, o]
        # where it goes, its parent's rank * origins + o, or spare.
        node = np.empty((origins, size), dtype=index)
        parent = np.empty((origins, size), dtype=index)
        target = np.empty((size, origins), dtype=np.intp)  # a fancy index: intp is not converted
        load = np.empty(spare + 1)
        load[spare] = 0.0
        by_rank = load[:spare].reshape(size, origins)

        def prepare(number):
            a, b = blocks[number]
            rows = np.arange(b - a)[:, None]
            order = np.argsort(distance[a:b], axis=1)
            at = order + rows * size  # flat indices into this block's origins x nodes
            up = predecessor[a:b].ravel().take(at)
            rank = np.empty(at.size, dtype=np.intp)  # by flat index
            np.put(rank, at, self.ranks)  # put repeats the ranks row after row
            rank = rank.reshape(b - a, size)
            below_parent = up >= 0
            parent_rank = rank.ravel().take(np.maximum(up, 0) + rows * size)
            if not self.distances_strictly_increase:
                # A link of zero cost (or one too small to change a distance)
                # leaves a node as near as its parent, in either order: such
                # an origin takes a breadth-first order of its tree instead.
                tied = (below_parent & (parent_rank >= self.ranks)).any(axis=1)
                for i in np.flatnonzero(tied):
                    order[i] = self._tree_order(predecessor[a + i], self.sources[a + i])
                    up[i] = predecessor[a + i, order[i]]
                    rank[i, order[i]] = self.ranks
                    below_parent[i] = up[i] >= 0
                    parent_rank[i] = rank[i, np.maximum(up[i], 0)]
            node[a:b] = order
            parent[a:b] = up
            deepest[number] = np.isfinite(distance[a:b]).sum(axis=1).max() - 1  # unreached come last
            parent_rank *= origins
            parent_rank += np.arange(a, b)[:, None]
            parent_rank[~below_parent] = spare
            target[:, a:b] = parent_rank.T
            block_load = by_rank[:, a:b].T  # a view: origins x ranks
            block_load[...] = 0.0
            block_load[rows, rank[:, :self.zones]] = self.demand[a:b]

        def edge_totals(block):
            # The load of a tree node is the load of the link into it: the
            # block's loads summed by edge (tail, head), as edge indices
            # (into edge_key) and totals. Few loads are looked up directly;
            # many are first summed by (tail, head) in a sparse matrix, whose
            # entries then come sorted like edge_key, so that the look-ups
            # run in order.
            a, b = block
            block_load = np.ascontiguousarray(by_rank[:, a:b].T).ravel()  # origins x ranks
            carrying = np.flatnonzero(block_load > 0)
            tails = parent[a:b].ravel()[carrying]
            carrying = carrying[tails >= 0]
            tails = tails[tails >= 0].astype(np.intp)
            heads = node[a:b].ravel()[carrying]
            if len(carrying) <= LOOKUPS_WITHOUT_MATRIX:
                return np.searchsorted(self.edge_key, tails * self.size + heads), block_load[carrying]
            edges = scipy.sparse.coo_array((block_load[carrying], (tails, heads)),
                                           shape=(self.size, self.size)).tocsr()
            edges.sum_duplicates()
            keys = np.repeat(np.arange(self.size), np.diff(edges.indptr)) * self.size + edges.indices
            return np.searchsorted(self.edge_key, keys), edges.data

        run = map if len(blocks) == 1 else self.pool.map  # one block: no hand-over
        list(run(prepare, range(len(blocks))))
        for r in range(int(deepest.max()), 0, -1):
            load[target[r]] += by_rank[r]
        edge_flows = np.zeros(len(self.edge_key))
        for edges, totals in run(edge_totals, blocks):  # in block order: the same sums every run
            edge_flows += np.bincount(edges, totals, minlength=len(edge_flows))
        flows = np.zeros(self.links)
        flows[self.edge_link] = edge_flows
        return flows, sptt

    def close(self):
        self.pool.shutdown()

    def _blocks(self, origins, size):
        """Blocks of origins, about BLOCK_ELEMENTS origins x nodes each."""
        step = max(1, BLOCK_ELEMENTS // size)
        return [(a, min(a + step, origins)) for a in range(0, origins, step)]

    def _tree_order(self, predecessor, source):
        """The nodes of one origin's tree in breadth-first order, then the
        unreached ones: every node after its parent."""
        children = np.flatnonzero(predecessor >= 0)
        tree = scipy.sparse.csr_array(
            (np.ones(len(children)), (predecessor[children], children)), shape=(self.size, self.size))
        order = breadth_first_order(tree, source, directed=True, return_predecessors=False)
        unreached = np.ones(self.size, dtype=bool)
        unreached[order] = False
        return np.concatenate([order, np.flatnonzero(unreached)])


# ---------------------------------------------------------------- Frank-Wolfe

@dataclasses.dataclass
class Result:
    flows: np.ndarray
    gaps: list
    tstt: list
    converged: bool
    seconds: dict  # phase -> seconds over all iterations
    cost_calls: int
    wall: float

    @property
    def iterations(self):
        return len(self.gaps)


def choose_cores(problem, seconds=TRIAL_SECONDS):
    """(cores, reason): the `cores` of the link-cost calls, by a short timed
    trial of flowkern.bpr on this network's own arrays at 1, 2, 4, 8, ...
    threads up to the processors of the affinity mask. Rounds alternate the
    candidates, so a burst of load elsewhere touches all of them alike; the
    fewest threads within 10% of the fastest median win."""
    processors = affinity_processors()
    candidates = sorted({1, processors} | {c for c in (2, 4, 8) if c < processors})
    out = np.empty(problem.links)
    flows = 0.8 * problem.capacity
    args = (flows, problem.capacity, problem.fftime, problem.alpha, problem.beta)
    for cores in candidates:  # start the pool's workers outside the timing
        flowkern.bpr(out, *args, cores)
    clock = time.perf_counter
    number = 1
    while True:  # calls per sample: a round of every candidate lasts ~1/20 of the trial
        start = clock()
        for cores in candidates:
            for _ in range(number):
                flowkern.bpr(out, *args, cores)
        if clock() - start >= seconds / 20 or number >= 1 << 16:
            break
        number *= 2
    samples = {cores: [] for cores in candidates}
    deadline = clock() + seconds
    while clock() < deadline or len(samples[1]) < 3:
        for cores in candidates:
            start = clock()
            for _ in range(number):
                flowkern.bpr(out, *args, cores)
            samples[cores].append((clock() - start) / number)
    medians = {cores: float(np.median(times)) for cores, times in samples.items()}
    best = min(medians.values())
    chosen = min(cores for cores, median in medians.items() if median <= 1.1 * best)
    timings = ", ".join(f"{cores}: {microseconds(median)}" for cores, median in medians.items())
    reason = (f"the fastest in a {seconds:.2f} s trial of flowkern.bpr on these {problem.links:,} "
              f"links (per call at cores= {timings}; {processors} processors in this "
              f"process's affinity mask)")
    return chosen, reason


def assign(problem, costs="flowkern", gap=DEFAULT_GAP, max_iterations=DEFAULT_MAX_ITERATIONS,
           cores=None, threads=None, report=None):
    """Frank-Wolfe to a relative gap below `gap`; report(iteration, gap, tstt,
    elapsed) is called after every iteration. `cores`: of the link-cost
    calls, or None for choose_cores; `threads`: of the loading, or None for
    loading_threads()."""
    if cores is None:
        cores, _ = choose_cores(problem)
    link_costs = COSTS[costs](problem, cores)
    graph = Graph(problem, loading_threads() if threads is None else threads)
    seconds = dict.fromkeys(["link costs", "shortest paths", "loading", "line search"], 0.0)
    calls = 0
    clock = time.perf_counter

    def timed_costs(flows, out):
        nonlocal calls
        start = clock()
        link_costs(flows, out)
        seconds["link costs"] += clock() - start
        calls += 1
        return out

    def all_or_nothing(times):
        start = clock()
        graph.set_costs(times)
        distance, predecessor = graph.shortest_paths()
        middle = clock()
        loads = graph.load(distance, predecessor)
        seconds["shortest paths"] += middle - start
        seconds["loading"] += clock() - middle
        return loads

    times = np.empty(problem.links)
    trial = np.empty(problem.links)
    started = clock()
    flows, _ = all_or_nothing(timed_costs(np.zeros(problem.links), times))
    gaps, tstts = [], []
    converged = False
    for iteration in range(1, max_iterations + 1):
        timed_costs(flows, times)
        tstt = float(np.dot(flows, times))
        target, sptt = all_or_nothing(times)
        relative_gap = (tstt - sptt) / tstt
        gaps.append(relative_gap)
        tstts.append(tstt)
        if report is not None:
            report(iteration, relative_gap, tstt, clock() - started)
        if relative_gap < gap:
            converged = True
            break

        start, costs_before = clock(), seconds["link costs"]
        direction = target - flows
        # The Beckmann objective is convex along the direction, and its
        # derivative sum(t(flows + step * direction) * direction) is negative
        # at step 0: bisect on the sign of the derivative unless the full
        # step still descends.
        step = 1.0
        if np.dot(timed_costs(target, trial), direction) > 0:
            low, high = 0.0, 1.0
            for _ in range(LINE_SEARCH_STEPS):
                middle = 0.5 * (low + high)
                if np.dot(timed_costs(flows + middle * direction, trial), direction) > 0:
                    high = middle
                else:
                    low = middle
            step = 0.5 * (low + high)
        flows = flows + step * direction
        seconds["line search"] += clock() - start - (seconds["link costs"] - costs_before)
    wall = clock() - started
    graph.close()
    return Result(flows=flows, gaps=gaps, tstt=tstts, converged=converged, seconds=seconds,
                  cost_calls=calls, wall=wall)


# ------------------------------------------------------------------ reports

def link_cost_timing(problem, flows, cores, repeats=7, min_sample=0.005):
    """Median seconds per call of the link-cost step at `flows` by flowkern
    and by NumPy, timed interleaved, and both results."""
    contenders = [ModuleCosts(problem, cores), NumpyCosts(problem)]
    outs = [np.empty(problem.links) for _ in contenders]
    for costs, out in zip(contenders, outs):
        costs(flows, out)
    number = 1
    while True:  # calls per sample: the slower one lasts at least min_sample
        start = time.perf_counter()
        for costs, out in zip(contenders, outs):
            for _ in range(number):
                costs(flows, out)
        if time.perf_counter() - start >= 2 * min_sample or number >= 100_000:
            break
        number *= 2
    samples = [[], []]
    for repeat in range(repeats):
        for index in ((0, 1) if repeat % 2 == 0 else (1, 0)):
            costs, out = contenders[index], outs[index]
            start = time.perf_counter()
            for _ in range(number):
                costs(flows, out)
            samples[index].append((time.perf_counter() - start) / number)
    return float(np.median(samples[0])), float(np.median(samples[1])), outs[0], outs[1]


def c_library_pow():
    """The C library's pow through ctypes: the exact reference of the BPR
    power term (Python's math.pow raises where C returns NaN or infinity,
    and NumPy's np.power may be a SIMD routine of its own)."""
    import ctypes
    import ctypes.util
    libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
    libm.pow.argtypes = (ctypes.c_double, ctypes.c_double)
    libm.pow.restype = ctypes.c_double
    return libm.pow


def c_library_costs(problem, flows):
    """fftime * (1 + alpha * pow(flows / capacity, beta)), each operation
    rounded as C rounds it, with the C library's pow: the reference for the
    bits of flowkern.bpr. Also returns the powers."""
    pow_ = c_library_pow()
    ratio = flows / problem.capacity
    powers = np.array([pow_(x, b) for x, b in zip(ratio.tolist(), problem.beta.tolist())])
    return problem.fftime * (1 + problem.alpha * powers), powers, ratio


def ulps(a, b):
    """The largest distance in units in the last place between finite a and b."""
    finite = np.isfinite(a) & np.isfinite(b)
    if not finite.any():
        return 0
    ia, ib = (np.asarray(x[finite], dtype=np.float64).view(np.int64) for x in (a, b))
    return int(np.abs(ia - ib).max())  # same sign: the positive costs and powers here


def numpy_simd_features():
    """NumPy's SIMD extensions in use on this processor, such as AVX512F."""
    try:
        from numpy._core._multiarray_umath import __cpu_features__ as features
    except ImportError:
        try:
            from numpy.core._multiarray_umath import __cpu_features__ as features
        except ImportError:
            return set()
    return {name for name, active in features.items() if active}


def bits_report(problem, flows, module_times, numpy_times):
    """One sentence on whether flowkern.bpr and NumPy's expression give the
    C library formula's bits, and why NumPy's may not."""
    reference, c_powers, ratio = c_library_costs(problem, flows)
    bits = lambda a: a.view(np.uint64)  # noqa: E731
    links = problem.links
    module_off = int((bits(module_times) != bits(reference)).sum())
    numpy_off = int((bits(numpy_times) != bits(reference)).sum())
    if module_off:
        module = (f"flowkern.bpr DIFFERS from the C library formula on {module_off:,} of "
                  f"{links:,} links (up to {ulps(module_times, reference)} ulp): please report this")
    else:
        module = f"flowkern.bpr equals the C library formula bit for bit on all {links:,} links"
    if not numpy_off:
        return module + ", as NumPy's expression does"
    powers_off = int((bits(np.power(ratio, problem.beta)) != bits(c_powers)).sum())
    why = ""
    if powers_off:
        why = (f": NumPy's np.power is not the C library's pow here ({powers_off:,} of the "
               f"powers differ, by up to {ulps(np.power(ratio, problem.beta), c_powers)} ulp)")
        if "AVX512F" in numpy_simd_features():
            why += ", since on AVX-512 processors NumPy computes it with its own SIMD routine"
    return (f"{module}; NumPy's expression differs on {numpy_off:,} link{'s' * (numpy_off != 1)} "
            f"(up to {ulps(numpy_times, reference)} ulp){why}")


@dataclasses.dataclass
class Comparison:
    """Assigned flows against published ones."""
    weighted: float        # sum |flow - published| / sum published, over all links
    largest: float         # the largest relative difference over the compared links
    worst: int | None      # its link, or None when no link is compared
    compared: int          # flow-dependent links with at least PUBLISHED_MIN_FLOW
    constant: int          # links of constant cost, left out of the largest


def published_difference(problem, flows):
    """The flow-weighted difference over all links, and the largest relative
    difference over the links whose cost depends on their flow and that
    carry at least PUBLISHED_MIN_FLOW. Where a link's cost is constant
    (alpha or beta about 0), equilibrium does not fix its flow."""
    published = problem.published
    difference = np.abs(flows - published)
    weighted = float(difference.sum() / published.sum())
    dependent = (problem.alpha > FLOW_DEPENDENT_ALPHA) & (problem.beta > 0)
    compared = np.flatnonzero(dependent & (published >= PUBLISHED_MIN_FLOW))
    if not len(compared):
        return Comparison(weighted, 0.0, None, 0, int((~dependent).sum()))
    relative = difference[compared] / published[compared]
    worst = int(compared[np.argmax(relative)])
    return Comparison(weighted, float(relative.max()), worst, len(compared), int((~dependent).sum()))


def microseconds(seconds):
    return f"{seconds * 1e6:.1f} us" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"


def summarise(problem, result, costs, gap, cores, timing_run=False):
    iterations = result.iterations
    per_iteration = result.wall / iterations
    if timing_run:
        outcome = f"timing run: relative gap {result.gaps[-1]:.2e}"
    elif result.converged:
        outcome = f"converged: relative gap {result.gaps[-1]:.2e} < {gap:g}"
    else:
        outcome = f"NOT converged: relative gap {result.gaps[-1]:.2e} >= {gap:g}"
    print(f"  {outcome} after {iterations:,} iterations, {result.wall:.2f} s")
    phases = dict(result.seconds)
    phases["other"] = max(0.0, result.wall - sum(phases.values()))
    parts = []
    for phase, seconds in phases.items():
        part = f"{phase} {microseconds(seconds / iterations)} ({100 * seconds / result.wall:.0f}%)"
        if phase == "link costs":
            part += f", {result.cost_calls / iterations:.1f} calls"
        parts.append(part)
    print(f"  per iteration {microseconds(per_iteration)}: " + "; ".join(parts))
    module, numpy_, module_times, numpy_times = link_cost_timing(problem, result.flows, cores)
    # The share the link costs would take with the other implementation,
    # scaled by the ratio of the two timings above.
    used = result.seconds["link costs"] / iterations
    other = used * (numpy_ / module if costs == "flowkern" else module / numpy_)
    other_share = other / (per_iteration - used + other)
    used_name, other_name = ("flowkern", "NumPy") if costs == "flowkern" else ("NumPy", "flowkern")
    print(f"  link costs, {problem.links:,} links at the final flows: flowkern.bpr "
          f"{microseconds(module)} per call, NumPy's expression {microseconds(numpy_)} "
          f"({module / numpy_:.2f}x NumPy's time); they take {100 * used / per_iteration:.0f}% "
          f"of an iteration with {used_name}, would take {100 * other_share:.0f}% with {other_name}")
    print(f"  {bits_report(problem, result.flows, module_times, numpy_times)}")
    if problem.published is not None:
        c = published_difference(problem, result.flows)
        line = (f"  against the published equilibrium flows: flow-weighted difference "
                f"{100 * c.weighted:.3f}% over all {problem.links:,} links")
        if c.worst is not None:
            w = c.worst
            line += (f"; over the {c.compared:,} links whose cost depends on their flow and "
                     f"that carry >= {PUBLISHED_MIN_FLOW:.0f} veh/h the largest difference is "
                     f"{100 * c.largest:.2f}%, on link {w + 1} ({problem.init[w] + 1} -> "
                     f"{problem.term[w] + 1}): {result.flows[w]:,.1f} against "
                     f"{problem.published[w]:,.1f} published")
        if c.constant:
            line += (f" ({c.constant:,} links of constant cost are left out: "
                     f"equilibrium does not fix their flows)")
        print(line)


class IterationPrinter:
    """Prints iterations 1-10, then 20, 30, ... 100, 200, ... (or every
    `every`-th), any iteration that comes 5 s after the last one printed,
    and with finish() the last one."""

    def __init__(self, every):
        self.every = every
        self.printed = (0, -1e9)  # iteration, elapsed seconds
        self.latest = None

    def __call__(self, iteration, gap, tstt, elapsed):
        self.latest = (iteration, gap, tstt, elapsed)
        if self.every:
            due = iteration % self.every == 0 or iteration == 1
        else:
            due = iteration % 10 ** max(0, len(str(iteration)) - 1) == 0
        if due or elapsed - self.printed[1] >= 5.0:
            self.show(*self.latest)

    def show(self, iteration, gap, tstt, elapsed, note=""):
        self.printed = (iteration, elapsed)
        print(f"  iteration {iteration:6,}  relative gap {gap:.3e}  "
              f"total travel time {tstt:,.1f}  {elapsed:7.2f} s{note}", flush=True)

    def finish(self):
        if self.latest is not None and self.printed[0] != self.latest[0]:
            self.show(*self.latest, note="  (last)")


def draw_chart(runs, gap, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart")
        return
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for name, result in runs:
        axes.plot(np.arange(1, result.iterations + 1), result.gaps, label=name)
    axes.axhline(gap, color="grey", linestyle="--", linewidth=1, label=f"target {gap:g}")
    axes.set_yscale("log")
    axes.set_xlabel("iteration")
    axes.set_ylabel("relative gap (TSTT - SPTT) / TSTT")
    axes.set_title("Frank-Wolfe assignment with flowkern link costs")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=90)
    plt.close(figure)
    print(f"Chart: {path}")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--networks", type=pathlib.Path, metavar="DIR",
                        help="assign every TNTP network of DIR that has *_net.tntp and "
                             "*_trips.tntp (default: a generated network)")
    source.add_argument("--generated", choices=sorted(GENERATED), default="small",
                        help="the generated network: small (168 nodes, 24 zones; the default) "
                             "or city (the size of Berlin-Center: 28,376 links, 865 zones)")
    parser.add_argument("--gap", type=float, default=DEFAULT_GAP,
                        help=f"stop below this relative gap (default {DEFAULT_GAP:g})")
    limit = parser.add_mutually_exclusive_group()
    limit.add_argument("--max-iterations", type=int, default=DEFAULT_MAX_ITERATIONS,
                       metavar="N", help="fail if not converged after N iterations "
                                         f"(default {DEFAULT_MAX_ITERATIONS:,})")
    limit.add_argument("--iterations", type=int, default=None, metavar="N",
                       help="a timing run: stop after N iterations, converged or not")
    parser.add_argument("--costs", choices=sorted(COSTS), default="flowkern",
                        help="link costs by flowkern.bpr (default) or by a NumPy expression")
    parser.add_argument("--cores", type=int, default=None,
                        help="cores of the flowkern.bpr calls (default: the fastest in a "
                             "short timed trial on each network)")
    parser.add_argument("--every", type=int, default=0, metavar="N",
                        help="print every N-th iteration (default: 1-10, 20, 30, ..., 100, 200, ...)")
    parser.add_argument("--chart", type=pathlib.Path, default=pathlib.Path("assignment.png"),
                        metavar="PNG", help="convergence chart (default: assignment.png)")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.networks is not None:
        if not args.networks.is_dir():
            print(f"assignment.py: --networks {args.networks}: not a folder", file=sys.stderr)
            return 2
        problems = []
        for files in tntp.find_networks(args.networks):
            if files.trips is None:
                print(f"{files.name}: no {files.name}_trips.tntp, left out")
                continue
            problems.append(problem_from_files(files))
        if not problems:
            print(f"assignment.py: no *_net.tntp with its *_trips.tntp in {args.networks}",
                  file=sys.stderr)
            return 2
    else:
        problems = [GENERATED[args.generated]()]

    timing_run = args.iterations is not None
    runs = []
    for problem in problems:
        print(problem.describe())
        if args.cores is not None:
            cores, reason = args.cores, "as given by --cores"
        else:
            cores, reason = choose_cores(problem)
        threads = loading_threads()
        print(f"  Frank-Wolfe to a relative gap below {args.gap:g}, link costs by "
              f"{COSTS[args.costs].label}")
        print(f"  cores={cores} for the link costs: {reason}")
        print(f"  loading on {threads} threads: the processors of the affinity mask, "
              f"at most {MAX_LOADING_THREADS}", flush=True)
        report = IterationPrinter(args.every)
        result = assign(problem, costs=args.costs, gap=args.gap,
                        max_iterations=args.iterations if timing_run else args.max_iterations,
                        cores=cores, threads=threads, report=report)
        report.finish()
        summarise(problem, result, args.costs, args.gap, cores, timing_run)
        runs.append((problem.name, result))
        print()
    draw_chart(runs, args.gap, args.chart)
    return 0 if timing_run or all(result.converged for _, result in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
