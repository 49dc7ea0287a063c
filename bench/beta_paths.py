#!/usr/bin/env python3
"""Serial bpr into the caller's array for each kind of beta, two builds timed
in one run, beside NumPy's expression.

The kinds make each path of the kernel visible: beta 4 on every link (the
integer path), one non-integer beta (4.5) and a mix of the four betas of
Barcelona's network (4.446, 4.924, 0 and 4.603, drawn link by link), which
take the general vector pow. As in compare_builds.py each round runs one
short timing process per build, their order alternating, and the medians
over the rounds are reported:

    python bench/beta_paths.py --baseline SITE [--candidate SITE] [--rounds 7]
        [--links 10000,100000,1000000]

SITE is a folder holding a built flowkern (pip install --target SITE .);
without --candidate, the flowkern that this interpreter imports. NumPy's
expression is timed in the candidate's processes.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from timing import fastest_seconds_per_call, median_seconds_of_builds  # noqa: E402
from workload import generated_network  # noqa: E402

KINDS = ("beta 4", "beta 4.5", "Barcelona mix")
LINKS = (10_000, 100_000, 1_000_000)


def betas(kind, links, rng):
    import numpy as np

    if kind == "beta 4":
        return np.full(links, 4.0)
    if kind == "beta 4.5":
        return np.full(links, 4.5)
    return rng.choice(np.array([4.446, 4.924, 0.0, 4.603]), links)


def time_cases(sizes, numpy_too):
    """Seconds per call of every case, the best of interleaved samples."""
    import numpy as np

    import flowkern

    rng = np.random.default_rng(29)
    cases = {}
    for links in sizes:
        flows, capacity, fftime, alpha, _ = generated_network(links)
        out = np.empty(links)
        for kind in KINDS:
            beta = betas(kind, links, rng)
            args = (flows, capacity, fftime, alpha, beta)
            cases[f"{kind} {links}"] = lambda a=args, o=out: flowkern.bpr(o, *a, 1)
            if numpy_too:
                def expression(a=args, o=out):
                    f, c, t, al, b = a
                    np.multiply(t, 1 + al * (f / c) ** b, out=o)
                cases[f"numpy {kind} {links}"] = expression
    return fastest_seconds_per_call(cases, 0.02, 5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", metavar="SITE")
    parser.add_argument("--candidate", default="", metavar="SITE")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--links", default=",".join(map(str, LINKS)))
    parser.add_argument("--time", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--numpy", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = [int(v) for v in args.links.split(",") if v]
    if args.time:
        print(json.dumps(time_cases(sizes, args.numpy)))
        return 0
    if not args.baseline:
        parser.error("--baseline SITE is required")
    builds = {"baseline": args.baseline, "candidate": args.candidate}
    def command_of(name):
        command = [sys.executable, __file__, "--time", "--links", ",".join(map(str, sizes))]
        return command + ["--numpy"] if name == "candidate" else command

    median = median_seconds_of_builds(builds, args.rounds, command_of, "beta_paths")
    print(f"serial bpr into the caller's array; medians of {args.rounds} alternating rounds")
    print("| betas | links | baseline ns/link | candidate ns/link | candidate / baseline "
          "| candidate / NumPy |")
    print("|---|---|---|---|---|---|")
    for kind in KINDS:
        for links in sizes:
            case = f"{kind} {links}"
            base = median["baseline"][case]
            cand = median["candidate"][case]
            numpy_time = median["candidate"][f"numpy {case}"]
            print(f"| {kind} | {links:,} | {base / links * 1e9:.2f} | {cand / links * 1e9:.2f} "
                  f"| {cand / base:.3f} | {cand / numpy_time:.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
