"""Every call of flowkern.bpr in the example is in this file.

Two uses of the one kernel:

- link travel times, fftime * (1 + alpha * (flow / capacity) ** beta), at
  every iteration and every step of the line search (LinkCosts);
- the Beckmann objective, the sum over links of the integral of that curve
  from 0 to the link's flow, fftime * flow * (1 + alpha / (beta + 1) *
  (flow / capacity) ** beta): the same formula with fftime * flow for the
  free-flow time and alpha / (beta + 1) for alpha (beckmann).

Dot products here and in the algorithms go through `dot`, a NumPy reduction
on the calling thread: np.dot hands vectors this long to the BLAS library,
which runs them on all its threads, and a handful of microseconds of work
then costs milliseconds on a busy machine.
"""

from __future__ import annotations

import os
import time

import numpy as np

import flowkern

TRIAL_SECONDS = 0.15  # the timed trial that chooses the link costs' cores


def dot(a, b):
    """sum(a * b) on this thread, without the BLAS library's threads."""
    return float(np.einsum("i,i->", a, b))


class LinkCosts:
    """BPR travel times by flowkern.bpr, into an array the caller passes."""
    label = "flowkern.bpr"

    def __init__(self, problem, cores):
        self.args = (problem.capacity, problem.fftime, problem.alpha, problem.beta)
        self.cores = cores

    def __call__(self, flows, out):
        flowkern.bpr(out, flows, *self.args, self.cores)
        return out


class NumpyCosts:
    """The same formula as a NumPy expression (one temporary per operation),
    for comparison."""
    label = "NumPy"

    def __init__(self, problem, cores=None):
        self.capacity, self.fftime = problem.capacity, problem.fftime
        self.alpha, self.beta = problem.alpha, problem.beta

    def __call__(self, flows, out):
        out[:] = self.fftime * (1 + self.alpha * (flows / self.capacity) ** self.beta)
        return out


COSTS = {"flowkern": LinkCosts, "numpy": NumpyCosts}


class Beckmann:
    """The Beckmann objective at given flows: the integral of every link's
    travel time from 0 to its flow, summed, by flowkern.bpr."""

    def __init__(self, problem, cores):
        self.problem = problem
        self.integral_alpha = problem.alpha / (problem.beta + 1)
        self.scaled_fftime = np.empty(problem.links)
        self.integrals = np.empty(problem.links)
        self.cores = cores

    def link_integrals(self, flows):
        p = self.problem
        np.multiply(p.fftime, flows, out=self.scaled_fftime)
        flowkern.bpr(self.integrals, flows, p.capacity, self.scaled_fftime,
                     self.integral_alpha, p.beta, self.cores)
        return self.integrals

    def __call__(self, flows):
        return float(self.link_integrals(flows).sum())


def slopes(problem, flows, times):
    """Every link's dt/dflow at `flows`, from its travel times there:
    fftime * alpha * beta * flow ** (beta - 1) / capacity ** beta is
    (time - fftime) * beta / flow, without a second power. 0 at flow 0."""
    out = np.zeros(problem.links)
    positive = flows > 0
    out[positive] = ((times[positive] - problem.fftime[positive]) * problem.beta[positive]
                     / flows[positive])
    return out


def affinity_processors():
    """The processors this process may run on (its affinity mask)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def microseconds(seconds):
    return f"{seconds * 1e6:.1f} us" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"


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
