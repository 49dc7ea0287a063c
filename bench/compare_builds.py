#!/usr/bin/env python3
"""Parallel speedups of two builds of flowkern, timed in one run.

Two builds of the same extension cannot share an interpreter, so each round
runs one short timing process per build, the builds' order alternating from
round to round, and the median over the rounds is reported:

    python bench/compare_builds.py --baseline SITE [--candidate SITE] [--rounds 7]
        [--shapes 1000x1000,100x10]

SITE is a folder holding a built flowkern (pip install --target SITE .);
without --candidate, the flowkern that this interpreter imports. The cases
are BPR at 1,000,000 links and row sums (C and Fortran order) of each shape
given (default 1000x1000), serial and with 2, 4, 8 and all processors.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

from timing import fastest_seconds_per_call, median_seconds_of_builds

LINKS = 1_000_000
SHAPES = [(1000, 1000)]


def processors():
    return len(os.sched_getaffinity(0))


def thread_counts():
    p = processors()
    return sorted({t for t in (2, 4, 8, p) if t <= p})


def shape_name(shape):
    return f"{shape[0]}x{shape[1]}"


def parse_shapes(text):
    return [tuple(int(v) for v in item.lower().split("x")) for item in text.split(",") if item]


def time_cases(shapes):
    """Seconds per call of every case, interleaved over a few samples."""
    import numpy as np

    import flowkern

    rng = np.random.default_rng(5)
    capacity = rng.uniform(500.0, 4000.0, LINKS)
    inputs = (capacity * rng.uniform(0.2, 1.5, LINKS), capacity, rng.uniform(0.5, 10.0, LINKS),
              np.full(LINKS, 0.15), np.full(LINKS, 4.0))
    out = np.empty(LINKS)
    cases = {}
    for t in [1, *thread_counts()]:
        cases[f"bpr {t}"] = lambda t=t: flowkern.bpr(out, *inputs, t)
    for shape in shapes:
        totals = np.empty(shape[0])
        matrices = {"C": rng.random(shape), "F": np.asfortranarray(rng.random(shape))}
        for order, m in matrices.items():
            kernel = f"rowsum {order} {shape_name(shape)}"
            cases[f"{kernel} 1"] = lambda m=m, v=totals: flowkern.sum_axis1_pre_allocated(v, m)
            for t in thread_counts():
                cases[f"{kernel} {t}"] = (
                    lambda m=m, t=t, v=totals: flowkern.sum_axis1_parallel_pre_allocated(v, m, t))
    return fastest_seconds_per_call(cases, 0.01, 3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", metavar="SITE")
    parser.add_argument("--candidate", default="", metavar="SITE")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--shapes", type=parse_shapes, default=SHAPES, metavar="RxC,...",
                        help="row-sum shapes (default 1000x1000)")
    parser.add_argument("--time", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.time:
        print(json.dumps(time_cases(args.shapes)))
        return 0
    if not args.baseline:
        parser.error("--baseline SITE is required")
    builds = {"baseline": args.baseline, "candidate": args.candidate}
    command = [sys.executable, __file__, "--time", "--shapes",
               ",".join(map(shape_name, args.shapes))]
    medians = median_seconds_of_builds(builds, args.rounds, lambda name: command, "compare")
    print(f"{processors()} processors; medians of {args.rounds} alternating rounds")
    print("| case | threads | baseline speedup (/thread) | candidate speedup (/thread) | "
          "candidate time / baseline time |")
    print("|---|---|---|---|---|")
    kernels = {"bpr": f"BPR {LINKS:,} links"}
    for shape in args.shapes:
        for order in "CF":
            kernels[f"rowsum {order} {shape_name(shape)}"] = f"row sums {shape_name(shape)} {order}"
    for kernel, label in kernels.items():
        for t in [1, *thread_counts()]:
            case = f"{kernel} {t}"
            cells = []
            for name in builds:
                speedup = medians[name][f"{kernel} 1"] / medians[name][case]
                cells.append(f"{speedup:.2f} ({speedup / t:.2f})")
            ratio = medians["candidate"][case] / medians["baseline"][case]
            print(f"| {label} | {t} | {cells[0]} | {cells[1]} | {ratio:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
