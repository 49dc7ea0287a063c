"""User equilibrium by Frank-Wolfe and its conjugate variants.

Every iteration: the link costs at the current flows x; shortest paths and
all-or-nothing flows y on them; the relative gap (TSTT - SPTT) / TSTT; a
target s and a line search for the step along s - x.

- fw: s = y, plain Frank-Wolfe.
- cfw: conjugate Frank-Wolfe (Mitradjieva and Lindberg, Transportation
  Science 47(2), 2013): s is a convex combination of y and the previous
  target, chosen so that s - x is conjugate to the previous direction with
  respect to H, the diagonal of the link costs' derivatives at x.
- bfw: bi-conjugate Frank-Wolfe (the same paper): a convex combination of y
  and the two previous targets, conjugate to the two previous directions.

A weight that would come out negative is set to 0, so that the target stays
a convex combination of feasible flows; a target that is not a descent
direction is replaced by y, and a full step (x becomes s) starts the
conjugate directions afresh.
"""

from __future__ import annotations

import dataclasses
import time

import numpy as np

from .costs import COSTS, Beckmann, choose_cores, dot, slopes
from .paths import Graph, compile_loading, loading_threads

DEFAULT_GAP = 1e-4
DEFAULT_MAX_ITERATIONS = 20_000
LINE_SEARCH_TOLERANCE = 1e-10  # of the objective's derivative along the direction
LINE_SEARCH_EVALUATIONS = 40
CFW_MAX_WEIGHT = 1 - 0.05  # cfw: the previous target's weight stays below 1 - delta
METHODS = {"fw": 0, "cfw": 1, "bfw": 2}  # the number of previous directions kept conjugate


@dataclasses.dataclass
class Result:
    flows: np.ndarray
    times: np.ndarray  # travel times at the final flows
    gaps: list
    tstt: list
    objective: list  # the Beckmann objective at each iteration's flows
    converged: bool
    stopped: str  # why the iterations ended: "gap", "iterations" or "seconds"
    seconds: dict  # phase -> seconds over all iterations
    cost_calls: int
    wall: float
    directions: dict  # which kind of target each iteration took: "fw", "cfw", "bfw"

    @property
    def iterations(self):
        return len(self.gaps)


class Targets:
    """The target s of each iteration for fw (conjugate = 0), cfw (1) or
    bfw (2), keeping the previous targets and step it needs."""

    def __init__(self, conjugate):
        self.conjugate = conjugate
        self.previous = []  # the last targets, newest first
        self.step = None  # the last step along (previous[0] - x)

    def __call__(self, x, y, times, h):
        """(s, kind): the target at flows x with all-or-nothing flows y,
        travel times `times` and cost slopes h."""
        s, kind = y, "fw"
        if self.conjugate >= 2 and len(self.previous) >= 2:
            s, kind = self._biconjugate(x, y, h), "bfw"
        elif self.conjugate >= 1 and self.previous:
            s, kind = self._conjugate(x, y, h), "cfw"
        if s is not y and not dot(times, s - x) < 0:
            s, kind = y, "fw"  # not a descent direction: start again from y
        return s, kind

    def moved(self, s, kind, step):
        """After a step along s - x: the directions the next target is kept
        conjugate to, those that are conjugate to each other."""
        kept = {"fw": 0, "cfw": 1, "bfw": 1}[kind]
        self.previous = ([s] + self.previous[:kept])[:self.conjugate]
        self.step = step
        if step >= 1.0:  # x is now s: no direction to keep conjugate to
            self.previous = []

    def _conjugate(self, x, y, h):
        # s = a * s1 + (1 - a) * y with (s1 - x)' H (s - x) = 0.
        s1 = self.previous[0]
        d1 = s1 - x
        hd1 = h * d1
        numerator = dot(hd1, y - x)
        denominator = dot(hd1, y - s1)
        if denominator == 0 or numerator / denominator <= 0:
            return y  # the paper's weight 0
        a = min(numerator / denominator, CFW_MAX_WEIGHT)
        return a * s1 + (1 - a) * y

    def _biconjugate(self, x, y, h):
        # s = b0 * y + b1 * s1 + b2 * s2 with s - x conjugate to the two
        # previous directions d1 = s1 - x and d2 = tau * s1 + (1 - tau) * s2 - x
        # (tau the last step; d2 is the direction before last, seen from x).
        s1, s2 = self.previous
        tau = self.step
        d1 = s1 - x
        d2 = tau * s1 + (1 - tau) * s2 - x
        hd1, hd2 = h * d1, h * d2
        toward_y = y - x
        mu_denominator = dot(hd2, s2 - s1)
        nu_denominator = dot(hd1, d1)
        if mu_denominator == 0 or nu_denominator == 0:
            return self._conjugate(x, y, h)
        mu = -dot(hd2, toward_y) / mu_denominator
        nu = -dot(hd1, toward_y) / nu_denominator + mu * tau / (1 - tau)
        # A negative weight would leave the convex hull of the targets (and
        # the feasible flows): that part of the conjugacy is given up.
        mu, nu = max(mu, 0.0), max(nu, 0.0)
        b0 = 1 / (1 + mu + nu)
        return b0 * y + (nu * b0) * s1 + (mu * b0) * s2


def line_search(costs, x, d, slope_at_0, trial):
    """The step in [0, 1] that minimises the Beckmann objective along d.
    The objective is convex there and its derivative g(step) = sum(t(x +
    step * d) * d) is negative at 0 (slope_at_0): the full step unless g(1)
    <= 0, else the root of g by regula falsi with the Illinois rule (the
    bracket's end that stays put has its g halved), to |g| below
    LINE_SEARCH_TOLERANCE * |g(0)|. Each evaluation is one call of the link
    costs."""
    g_high = dot(costs(x + d, trial), d)
    if g_high <= 0:
        return 1.0
    low, g_low, high = 0.0, slope_at_0, 1.0
    kept = 0  # which end stayed put at the last step: -1 low, 1 high
    step = 1.0
    for _ in range(LINE_SEARCH_EVALUATIONS):
        step = (low * g_high - high * g_low) / (g_high - g_low)
        g = dot(costs(x + step * d, trial), d)
        if abs(g) <= LINE_SEARCH_TOLERANCE * -slope_at_0 or not low < step < high:
            break
        if g > 0:
            high, g_high = step, g
            if kept == -1:
                g_low /= 2
            kept = -1
        else:
            low, g_low = step, g
            if kept == 1:
                g_high /= 2
            kept = 1
    return step


def assign(problem, method="bfw", costs="flowkern", gap=DEFAULT_GAP,
           max_iterations=DEFAULT_MAX_ITERATIONS, seconds=None, cores=None, threads=None,
           report=None):
    """Iterate `method` (fw, cfw or bfw) to a relative gap below `gap`, for
    at most `max_iterations` iterations and, if given, `seconds` seconds;
    report(iteration, gap, tstt, objective, elapsed) is called after every
    iteration. `cores`: of the flowkern.bpr calls, or None for choose_cores;
    `threads`: of the loading, or None for loading_threads()."""
    if cores is None:
        cores, _ = choose_cores(problem)
    link_costs = COSTS[costs](problem, cores)
    objective = Beckmann(problem, cores)
    targets = Targets(METHODS[method])
    graph = Graph(problem, loading_threads() if threads is None else threads)
    compile_loading()
    phases = dict.fromkeys(["link costs", "shortest paths", "loading", "direction",
                            "line search"], 0.0)
    calls = 0
    clock = time.perf_counter

    def timed_costs(flows, out):
        nonlocal calls
        start = clock()
        link_costs(flows, out)
        phases["link costs"] += clock() - start
        calls += 1
        return out

    def all_or_nothing(times):
        start = clock()
        graph.set_costs(times)
        distance, predecessor = graph.shortest_paths()
        middle = clock()
        loads = graph.load(distance, predecessor)
        phases["shortest paths"] += middle - start
        phases["loading"] += clock() - middle
        return loads

    times = np.empty(problem.links)
    trial = np.empty(problem.links)
    gaps, tstts, objectives = [], [], []
    kinds = dict.fromkeys(["fw", "cfw", "bfw"], 0)
    started = clock()
    x, _ = all_or_nothing(timed_costs(np.zeros(problem.links), times))
    stopped = "iterations"
    for iteration in range(1, max_iterations + 1):
        timed_costs(x, times)
        tstt = dot(x, times)
        y, sptt = all_or_nothing(times)
        relative_gap = (tstt - sptt) / tstt
        gaps.append(relative_gap)
        tstts.append(tstt)
        objectives.append(objective(x))
        elapsed = clock() - started
        if report is not None:
            report(iteration, relative_gap, tstt, objectives[-1], elapsed)
        if relative_gap < gap:
            stopped = "gap"
            break
        if seconds is not None and elapsed >= seconds:
            stopped = "seconds"
            break
        if iteration == max_iterations:
            break

        start = clock()
        s, kind = targets(x, y, times, slopes(problem, x, times))
        kinds[kind] += 1
        middle, costs_before = clock(), phases["link costs"]
        phases["direction"] += middle - start
        d = s - x
        step = line_search(timed_costs, x, d, dot(times, d), trial)
        targets.moved(s, kind, step)
        x = x + step * d
        phases["line search"] += clock() - middle - (phases["link costs"] - costs_before)
    wall = clock() - started
    graph.close()
    return Result(flows=x, times=times.copy(), gaps=gaps, tstt=tstts, objective=objectives,
                  converged=stopped == "gap", stopped=stopped, seconds=phases,
                  cost_calls=calls, wall=wall, directions=kinds)
