"""What the example prints and writes: the iterations as they go, the
summary of a run, the comparison with published flows, the CSV of the
final flows and the convergence chart."""

from __future__ import annotations

import csv
import dataclasses

import numpy as np

from .costs import LinkCosts, microseconds
from .exactness import bits_report, link_cost_timing

PUBLISHED_MIN_FLOW = 100.0  # veh/h: links below this are left out of the largest difference
# A link counts as congested where its travel time exceeds its free-flow time
# by more than this share: there its cost depends on its flow, and user
# equilibrium fixes the flow. Elsewhere the flow may split over routes of
# (nearly) the same constant cost in many ways.
CONGESTED = 1e-3


@dataclasses.dataclass
class Comparison:
    """Assigned flows against published ones."""
    weighted: float        # sum |flow - published| / sum published, over all links
    largest: float         # the largest relative difference over the compared links
    worst: int | None      # its link, or None when no link is compared
    compared: int          # congested links with at least PUBLISHED_MIN_FLOW published
    uncongested: int       # links congested at neither flow, left out of the largest
    congestion: tuple      # the worst link's time / free-flow time: (assigned, published)


def published_difference(problem, flows, times):
    """The flow-weighted difference over all links, and the largest relative
    difference over the links congested (time / free-flow time above
    1 + CONGESTED) at the published or at the assigned flows (`times` are
    the travel times there) that carry at least PUBLISHED_MIN_FLOW."""
    published = problem.published
    difference = np.abs(flows - published)
    weighted = float(difference.sum() / published.sum())
    at_published = LinkCosts(problem, 1)(published, np.empty(problem.links))
    limit = (1 + CONGESTED) * problem.fftime
    congested = (at_published > limit) | (times > limit)
    compared = np.flatnonzero(congested & (published >= PUBLISHED_MIN_FLOW))
    uncongested = int((~congested).sum())
    if not len(compared):
        return Comparison(weighted, 0.0, None, 0, uncongested, ())
    relative = difference[compared] / published[compared]
    worst = int(compared[np.argmax(relative)])
    congestion = (times[worst] / problem.fftime[worst],
                  at_published[worst] / problem.fftime[worst])
    return Comparison(weighted, float(relative.max()), worst, len(compared), uncongested,
                      congestion)


def comparison_line(problem, flows, times):
    c = published_difference(problem, flows, times)
    line = (f"  against the published equilibrium flows: flow-weighted difference "
            f"{100 * c.weighted:.3f}% over all {problem.links:,} links")
    if c.worst is None:
        return line + f"; no link carries >= {PUBLISHED_MIN_FLOW:.0f} veh/h congested"
    w = c.worst
    return line + (
        f"; over the {c.compared:,} links congested at either flow (time / free-flow time "
        f"> {1 + CONGESTED:g}) that carry >= {PUBLISHED_MIN_FLOW:.0f} veh/h published, the "
        f"largest difference is {100 * c.largest:.2f}%, on link {w + 1} ({problem.init[w] + 1} "
        f"-> {problem.term[w] + 1}): {flows[w]:,.1f} assigned (time / free-flow time "
        f"{c.congestion[0]:.3f}) against {problem.published[w]:,.1f} published "
        f"({c.congestion[1]:.3f}). {c.uncongested:,} links are uncongested at both flows: "
        f"equilibrium barely fixes their flows, so they are left out of the largest")


def summarise(problem, result, costs, gap, cores, seconds=None):
    iterations = result.iterations
    per_iteration = result.wall / iterations
    last = f"relative gap {result.gaps[-1]:.2e}"
    if result.stopped == "gap":
        outcome = f"converged: {last} < {gap:g}"
    elif result.stopped == "seconds":
        outcome = f"stopped at the time limit of {seconds:g} s: {last}"
    else:
        outcome = f"stopped at the iteration limit: {last}"
    print(f"  {outcome} after {iterations:,} iteration{'s' * (iterations != 1)}, "
          f"{result.wall:.2f} s; Beckmann "
          f"objective {result.objective[-1]:,.6f}")
    directions = ", ".join(f"{kind} {count:,}" for kind, count in result.directions.items() if count)
    if directions:
        print(f"  targets taken: {directions}")
    phases = dict(result.seconds)
    phases["other"] = max(0.0, result.wall - sum(phases.values()))
    parts = []
    for phase, spent in phases.items():
        part = f"{phase} {microseconds(spent / iterations)} ({100 * spent / result.wall:.0f}%)"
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
        print(comparison_line(problem, result.flows, result.times))


class IterationPrinter:
    """Prints iterations 1-10, then 20, 30, ... 100, 200, ... (or every
    `every`-th), any iteration that comes 5 s after the last one printed,
    and with finish() the last one."""

    def __init__(self, every):
        self.every = every
        self.printed = (0, -1e9)  # iteration, elapsed seconds
        self.latest = None

    def __call__(self, iteration, gap, tstt, objective, elapsed):
        self.latest = (iteration, gap, tstt, objective, elapsed)
        if self.every:
            due = iteration % self.every == 0 or iteration == 1
        else:
            due = iteration % 10 ** max(0, len(str(iteration)) - 1) == 0
        if due or elapsed - self.printed[1] >= 5.0:
            self.show(*self.latest)

    def show(self, iteration, gap, tstt, objective, elapsed, note=""):
        self.printed = (iteration, elapsed)
        print(f"  iteration {iteration:6,}  relative gap {gap:.3e}  total travel time "
              f"{tstt:,.1f}  objective {objective:,.3f}  {elapsed:7.2f} s{note}", flush=True)

    def finish(self):
        if self.latest is not None and self.printed[0] != self.latest[0]:
            self.show(*self.latest, note="  (last)")


def write_flows(problem, result, path):
    """The final flows as CSV: link (numbered from 1 in file order), init
    node, term node (the file's numbers), flow and travel time."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["link", "init_node", "term_node", "flow", "travel_time"])
        for link, (init, term, flow, time_) in enumerate(zip(
                (problem.init + 1).tolist(), (problem.term + 1).tolist(),
                result.flows.tolist(), result.times.tolist()), 1):
            writer.writerow([link, init, term, repr(flow), repr(time_)])
    print(f"  final flows: {path}")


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
    axes.set_title("Traffic assignment with flowkern link costs")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=90)
    plt.close(figure)
    print(f"Chart: {path}")
