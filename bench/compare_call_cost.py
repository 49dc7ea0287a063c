#!/usr/bin/env python3
"""Per-call time of small calls in two builds of flowkern, in one process.

The installed module is compared with another build of it, given as the
path of its extension file (built from another commit, say, with
`pip install --target DIR .`). Both are loaded side by side; every case is
timed for both builds in turn, round-robin over the repeats, and the ratio
of the medians (other / installed) is printed. Small calls show the fixed
cost of a call, which is what a change to the call path moves.

    python bench/compare_call_cost.py /tmp/base/flowkern.cpython-311-x86_64-linux-gnu.so
"""

import argparse
import importlib.machinery
import importlib.util
import statistics
import time

import numpy as np

import flowkern


def load_other(path):
    # A dotted name of its own, so that it does not replace the installed module.
    name = "other_build.flowkern"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def cases(links, rows, cols):
    rng = np.random.default_rng(1)
    inputs = [rng.uniform(1.0, 2.0, links) for _ in range(5)]
    out = np.empty(links)
    multiples = rng.uniform(0.0, 1.0, (rows, cols))
    totals = np.empty(rows)
    return {
        f"bpr_cython n={links} cores=1": lambda m: m.bpr_cython(out, *inputs, 1),
        f"bpr n={links} cores=1": lambda m: m.bpr(out, *inputs, 1),
        f"bpr n={links} cores=4": lambda m: m.bpr(out, *inputs, 4),
        f"bpr_new_array n={links} cores=1": lambda m: m.bpr_new_array(*inputs, 1),
        f"sum_axis1_pre_allocated {rows}x{cols}":
            lambda m: m.sum_axis1_pre_allocated(totals, multiples),
        f"sum_axis1_cython {rows}x{cols} cores=4":
            lambda m: m.sum_axis1_cython(totals, multiples, 4),
    }


def per_call(call, module, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call(module)
    return (time.perf_counter() - start) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other", help="extension file of the build to compare with")
    parser.add_argument("--links", type=int, default=10)
    parser.add_argument("--rows", type=int, default=10)
    parser.add_argument("--cols", type=int, default=10)
    parser.add_argument("--calls", type=int, default=20_000, help="calls per timing")
    parser.add_argument("--repeat", type=int, default=15, help="timings per build and case")
    args = parser.parse_args()

    builds = {"installed": flowkern, "other": load_other(args.other)}
    print(f"{'case':40} {'installed':>12} {'other':>12} {'other/installed':>16}")
    for label, call in cases(args.links, args.rows, args.cols).items():
        times = {name: [] for name in builds}
        for name, module in builds.items():
            per_call(call, module, args.calls // 10)  # warm-up
        for _ in range(args.repeat):
            for name, module in builds.items():
                times[name].append(per_call(call, module, args.calls))
        installed = statistics.median(times["installed"])
        other = statistics.median(times["other"])
        print(f"{label:40} {installed * 1e9:10.0f}ns {other * 1e9:10.0f}ns {other / installed:16.3f}")


if __name__ == "__main__":
    main()
