#!/usr/bin/env python3
"""Parallel speedups of two builds of flowkern, timed in one run.

Two builds of the same extension cannot share an interpreter, so each round
runs one short timing process per build, the builds' order alternating from
round to round, and the median over the rounds is reported:

    python bench/compare_builds.py --baseline SITE [--candidate SITE] [--rounds 7]

SITE is a folder holding a built flowkern (pip install --target SITE .);
without --candidate, the flowkern that this interpreter imports. The cases
are BPR at 1,000,000 links and 1000x1000 row sums (C and Fortran order),
serial and with 2, 4, 8 and all processors.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

LINKS = 1_000_000
SHAPE = (1000, 1000)


def processors():
    return len(os.sched_getaffinity(0))


def thread_counts():
    p = processors()
    return sorted({t for t in (2, 4, 8, p) if t <= p})


def time_cases():
    """Seconds per call of every case, interleaved over a few samples."""
    import numpy as np

    import flowkern

    rng = np.random.default_rng(5)
    capacity = rng.uniform(500.0, 4000.0, LINKS)
    inputs = (capacity * rng.uniform(0.2, 1.5, LINKS), capacity, rng.uniform(0.5, 10.0, LINKS),
              np.full(LINKS, 0.15), np.full(LINKS, 4.0))
    out = np.empty(LINKS)
    matrices = {"C": rng.random(SHAPE), "F": np.asfortranarray(rng.random(SHAPE))}
    totals = np.empty(SHAPE[0])
    cases = {}
    for t in [1, *thread_counts()]:
        cases[f"bpr {t}"] = lambda t=t: flowkern.bpr(out, *inputs, t)
    for order, m in matrices.items():
        cases[f"rowsum {order} 1"] = lambda m=m: flowkern.sum_axis1_pre_allocated(totals, m)
        for t in thread_counts():
            cases[f"rowsum {order} {t}"] = (
                lambda m=m, t=t: flowkern.sum_axis1_parallel_pre_allocated(totals, m, t))
    numbers = {}
    for name, run in cases.items():
        run()
        start = time.perf_counter()
        run()
        once = max(time.perf_counter() - start, 1e-7)
        numbers[name] = max(1, int(0.01 / once))
    samples = {name: [] for name in cases}
    for _ in range(3):
        for name, run in cases.items():
            start = time.perf_counter()
            for _ in range(numbers[name]):
                run()
            samples[name].append((time.perf_counter() - start) / numbers[name])
    return {name: min(values) for name, values in samples.items()}


def run_build(site):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, __file__, "--time"], env=env, capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", metavar="SITE")
    parser.add_argument("--candidate", default="", metavar="SITE")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--time", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.time:
        print(json.dumps(time_cases()))
        return 0
    if not args.baseline:
        parser.error("--baseline SITE is required")
    builds = {"baseline": args.baseline, "candidate": args.candidate}
    runs = {name: [] for name in builds}
    for r in range(args.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for name in order:
            runs[name].append(run_build(builds[name]))
        print(f"[compare] round {r + 1}/{args.rounds}", file=sys.stderr, flush=True)
    medians = {name: {case: statistics.median(run[case] for run in runs[name]) for case in runs[name][0]}
               for name in builds}
    print(f"{processors()} processors; medians of {args.rounds} alternating rounds")
    print("| case | threads | baseline speedup (/thread) | candidate speedup (/thread) | "
          "candidate time / baseline time |")
    print("|---|---|---|---|---|")
    for kernel in ("bpr", "rowsum C", "rowsum F"):
        for t in [1, *thread_counts()]:
            case = f"{kernel} {t}"
            cells = []
            for name in builds:
                speedup = medians[name][f"{kernel} 1"] / medians[name][case]
                cells.append(f"{speedup:.2f} ({speedup / t:.2f})")
            ratio = medians["candidate"][case] / medians["baseline"][case]
            label = {"bpr": f"BPR {LINKS:,} links", "rowsum C": "row sums 1000x1000 C",
                     "rowsum F": "row sums 1000x1000 F"}[kernel]
            print(f"| {label} | {t} | {cells[0]} | {cells[1]} | {ratio:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
