#!/usr/bin/env python3
"""User-equilibrium traffic assignment by the Frank-Wolfe method, with
flowkern's BPR functions for the link costs and its row sums for adding up
the loads of the origins.

Every iteration:

1. link costs: the BPR travel time of every link at the current flows;
2. shortest paths: a shortest-path tree from every origin zone
   (scipy.sparse.csgraph.dijkstra); zones below the network's first through
   node are never passed through, only started from or ended at;
3. loading: all-or-nothing, each origin's demand sent along its tree; the
   links x origins matrix of loads is summed along its rows;
4. the relative gap (TSTT - SPTT) / TSTT, with TSTT the total travel time at
   the current flows and SPTT the total time had everyone taken the current
   shortest paths;
5. a line search for the step towards the all-or-nothing flows: bisection on
   the derivative of the Beckmann objective, each step one more evaluation of
   the link costs.

By default on a generated network; with --networks DIR on every TNTP network
of DIR that has net and trips files, compared with its published flows where
a flow file exists. Writes a chart of the relative gap per iteration.

    python examples/assignment.py [--networks DIR] [--gap 1e-4] [--chart PNG]
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import pathlib
import sys
import time

import numpy as np
import scipy.sparse
from scipy.sparse.csgraph import dijkstra

import flowkern
import tntp

DEFAULT_GAP = 1e-4
DEFAULT_MAX_ITERATIONS = 20_000
LINE_SEARCH_STEPS = 24  # bisection to a step width of 2**-24 (6e-8)
PUBLISHED_MIN_FLOW = 100.0  # veh/h: links below this are left out of the largest difference

# Fewer links or matrix elements than this are computed on the calling thread:
# waking a thread team costs more than it saves (measured on a 15-processor
# machine: BPR gains from about 1,000 links, row sums from about 50,000
# elements).
PARALLEL_FROM_LINKS = 2_000
PARALLEL_FROM_ELEMENTS = 100_000


def available_processors():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def free_processors():
    """Processors not kept busy by other programs, by the load average: a
    team larger than that waits for its slowest thread on a busy processor."""
    try:
        busy = round(os.getloadavg()[0])
    except OSError:
        busy = 0
    return max(1, available_processors() - busy)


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

    def __init__(self, problem):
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

    def set_costs(self, costs):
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

    def load(self, distance, predecessor, cores):
        """All-or-nothing link flows on the trees, and SPTT."""
        origins, size = predecessor.shape
        reached = distance[:, :self.zones]
        wanted = self.demand > 0
        if not np.isfinite(reached[wanted]).all():
            o, d = np.argwhere(wanted & ~np.isfinite(reached))[0]
            raise ValueError(f"zone {d + 1} cannot be reached from zone {self.origins[o] + 1}")
        sptt = float(np.dot(self.demand[wanted], reached[wanted]))

        # Every node's load is the demand of the destinations in its subtree.
        # Pointer jumping: after round k, node_load[v] holds the demand of
        # the nodes less than 2**k levels below v and jump[v] is v's
        # ancestor 2**k levels up; each round adds every load to that
        # ancestor, so log2(depth of the trees) rounds finish.
        offset = (np.arange(origins) * size)[:, None]
        parent = np.where(predecessor >= 0, predecessor + offset, -1).ravel()
        node_load = np.zeros((origins, size))
        node_load[:, :self.zones] = self.demand
        node_load = node_load.ravel()
        jump = parent.copy()
        while True:
            active = np.flatnonzero(jump >= 0)
            if not len(active):
                break
            node_load += np.bincount(jump[active], node_load[active], minlength=len(node_load))
            jump[active] = jump[jump[active]]

        # The load of a tree node is the load of the link into it.
        tree = np.flatnonzero(parent >= 0)
        tail, head = parent[tree] % size, tree % size
        link = self.edge_link[np.searchsorted(self.edge_key, tail * size + head)]
        per_origin = np.zeros((self.links, origins))
        per_origin[link, tree // size] = node_load[tree]
        flows = flowkern.sum_axis1_parallel(per_origin, cores)
        return flows, sptt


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


def default_cores(problem):
    """(cores of the BPR calls, cores of the row sums): one thread for small
    arrays, the free processors for large ones."""
    def choose(elements, threshold):
        return free_processors() if elements >= threshold else 1
    return (choose(problem.links, PARALLEL_FROM_LINKS),
            choose(problem.links * problem.zones, PARALLEL_FROM_ELEMENTS))


def assign(problem, costs="flowkern", gap=DEFAULT_GAP, max_iterations=DEFAULT_MAX_ITERATIONS,
           cores=None, report=None):
    """Frank-Wolfe to a relative gap below `gap`; report(iteration, gap, tstt,
    elapsed) is called after every iteration. `cores`: one number for every
    flowkern call, a pair (link costs, row sums), or None for default_cores."""
    if cores is None:
        cores = default_cores(problem)
    bpr_cores, sum_cores = (cores, cores) if isinstance(cores, int) else cores
    link_costs = COSTS[costs](problem, bpr_cores)
    graph = Graph(problem)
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
        loads = graph.load(distance, predecessor, sum_cores)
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
    return Result(flows=flows, gaps=gaps, tstt=tstts, converged=converged, seconds=seconds,
                  cost_calls=calls, wall=wall)


# ------------------------------------------------------------------ reports

def link_cost_timing(problem, flows, cores, repeats=7, min_sample=0.005):
    """Median seconds per call of the link-cost step at `flows` by flowkern
    and by NumPy, timed interleaved, and whether their results are bitwise
    equal."""
    contenders = [ModuleCosts(problem, cores), NumpyCosts(problem)]
    outs = [np.empty(problem.links) for _ in contenders]
    for costs, out in zip(contenders, outs):
        costs(flows, out)
    same = np.array_equal(outs[0].view(np.uint64), outs[1].view(np.uint64))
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
    return float(np.median(samples[0])), float(np.median(samples[1])), same


def published_difference(flows, published):
    """Flow-weighted relative difference, and the largest relative difference
    over links with at least PUBLISHED_MIN_FLOW, with their count."""
    weighted = float(np.abs(flows - published).sum() / published.sum())
    busy = published >= PUBLISHED_MIN_FLOW
    largest = float((np.abs(flows - published)[busy] / published[busy]).max()) if busy.any() else 0.0
    return weighted, largest, int(busy.sum())


def microseconds(seconds):
    return f"{seconds * 1e6:.1f} us" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"


def summarise(problem, result, costs, gap, cores):
    iterations = result.iterations
    per_iteration = result.wall / iterations
    outcome = (f"converged: relative gap {result.gaps[-1]:.2e} < {gap:g}" if result.converged else
               f"NOT converged: relative gap {result.gaps[-1]:.2e} >= {gap:g}")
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
    module, numpy_, same = link_cost_timing(problem, result.flows, cores)
    # The share the link costs would take with the other implementation,
    # scaled by the ratio of the two timings above.
    used = result.seconds["link costs"] / iterations
    other = used * (numpy_ / module if costs == "flowkern" else module / numpy_)
    other_share = other / (per_iteration - used + other)
    used_name, other_name = ("flowkern", "NumPy") if costs == "flowkern" else ("NumPy", "flowkern")
    print(f"  link-cost step, {problem.links:,} links at the final flows: flowkern.bpr "
          f"{microseconds(module)} per call, NumPy {microseconds(numpy_)} "
          f"({module / numpy_:.2f}x NumPy's time; results bitwise equal: {'yes' if same else 'NO'}); "
          f"link costs take {100 * used / per_iteration:.0f}% of an iteration with {used_name}, "
          f"would take {100 * other_share:.0f}% with {other_name}")
    if problem.published is not None:
        weighted, largest, busy = published_difference(result.flows, problem.published)
        print(f"  against the published equilibrium flows: flow-weighted difference "
              f"{100 * weighted:.3f}%, largest {100 * largest:.2f}% over the {busy:,} links "
              f"with >= {PUBLISHED_MIN_FLOW:.0f} veh/h")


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
    parser.add_argument("--networks", type=pathlib.Path, metavar="DIR",
                        help="assign every TNTP network of DIR that has *_net.tntp and "
                             "*_trips.tntp (default: a generated network)")
    parser.add_argument("--gap", type=float, default=DEFAULT_GAP,
                        help=f"stop below this relative gap (default {DEFAULT_GAP:g})")
    parser.add_argument("--max-iterations", type=int, default=DEFAULT_MAX_ITERATIONS,
                        metavar="N", help=f"stop after N iterations (default {DEFAULT_MAX_ITERATIONS:,})")
    parser.add_argument("--costs", choices=sorted(COSTS), default="flowkern",
                        help="link costs by flowkern.bpr (default) or by a NumPy expression")
    parser.add_argument("--cores", type=int, default=None,
                        help="cores of every flowkern call (default: 1 for small networks, "
                             "the processors that are free for large ones)")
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
        problems = [generated_problem()]

    runs = []
    for problem in problems:
        bpr_cores, sum_cores = ((args.cores, args.cores) if args.cores is not None
                                else default_cores(problem))
        print(problem.describe())
        print(f"  Frank-Wolfe to a relative gap below {args.gap:g}, link costs by "
              f"{COSTS[args.costs].label}; cores={bpr_cores} for the link costs, "
              f"cores={sum_cores} for the row sums", flush=True)
        report = IterationPrinter(args.every)
        result = assign(problem, costs=args.costs, gap=args.gap,
                        max_iterations=args.max_iterations, cores=(bpr_cores, sum_cores),
                        report=report)
        report.finish()
        summarise(problem, result, args.costs, args.gap, bpr_cores)
        runs.append((problem.name, result))
        print()
    draw_chart(runs, args.gap, args.chart)
    return 0 if all(result.converged for _, result in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
