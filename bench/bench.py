#!/usr/bin/env python3
"""flowkern's main job, and the benchmark's entry point.

1. Congested link travel times for a road network: a generated one, or every
   network of a folder in the TNTP format (--networks DIR, or the folder named
   by FLOWKERN_TNTP_DIR), checked against the published link costs.
2. A benchmark of the BPR and row-sum kernels against NumPy, numexpr and
   Numba (each when installed), printed as tables and drawn as a chart in the
   output folder, followed by the memory-limit section, the per-call table,
   the vector-path section and the worker-pool section. It names the vector
   path the module runs on here.

Every case of one size is timed in the same run, interleaved round-robin over
several repeats, and the median of the repeats is reported. The project's
speed targets and whether each holds are printed only with --targets.

This file holds the network report, the options and main(); the sections live
beside it: timing.py (the timing machinery), tables.py (table formatting),
workload.py (the generated links), kernel_table.py and chart.py (the kernel
tables and their chart), peers.py (the Numba loops), memory_limit.py with
fused_probe.py and fused_probe.cpp (the memory-limit probe), paths.py (the vector path in use), per_call.py,
vector_path.py and pool.py.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import platform
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))  # the TNTP reader

import numpy as np  # noqa: E402

import flowkern  # noqa: E402
import tntp  # noqa: E402
from chart import draw_chart  # noqa: E402
import peers  # noqa: E402
from kernel_table import render_tables, run_benchmark  # noqa: E402
from memory_limit import memory_limit_section  # noqa: E402
from paths import vector_path  # noqa: E402
from per_call import per_call_report  # noqa: E402
from pool import pool_report  # noqa: E402
from tables import held_count, print_targets  # noqa: E402
from timing import (OtherLoad, available_processors, bitwise_equal, cpu_model,  # noqa: E402
                    import_numexpr, progress)
from vector_path import time_vector_path, vector_path_section  # noqa: E402
from workload import BPR_EXPRESSION, SEED, generated_network  # noqa: E402

DEFAULT_SIZES = [10, 100, 1_000, 10_000, 100_000, 1_000_000, 10_000_000]
QUICK_SIZES = [10, 1_000, 100_000]
ROWSUM_SHAPES = [(1000, 1000), (10000, 100), (100000, 10), (4000, 4000)]
QUICK_ROWSUM_SHAPES = [(1000, 1000), (100000, 10)]
DEFAULT_THREADS = [2, 4, 8]
MAX_DEFAULT_THREADS = 64  # "all processors" in the default list stops here
GENERATED_LINKS = 100_000


# ---------------------------------------------------------------- the network

def thread_trial(run, candidates, repeats=5):
    """Median seconds of run(t) for every t of candidates, the calls
    interleaved round-robin: a short trial that shows which team size pays
    on the machine as it is loaded now."""
    for t in candidates:
        run(t)  # warm up: thread start-up, first allocations
    samples = {t: [] for t in candidates}
    for rep in range(repeats):
        shift = rep % len(candidates)
        for t in candidates[shift:] + candidates[:shift]:
            start = time.perf_counter()
            run(t)
            samples[t].append(time.perf_counter() - start)
    return {t: statistics.median(v) for t, v in samples.items()}


def report_generated_network(threads):
    flows, capacity, fftime, alpha, beta = generated_network(GENERATED_LINKS)

    def run(t):
        return flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, t)

    other_load = OtherLoad()
    medians = thread_trial(run, [1, *threads])
    others = other_load.processors()
    best = min(threads, key=medians.get) if threads else 1
    serial, parallel = run(1), run(best)
    ratio = serial / fftime
    over = int(np.count_nonzero(flows > capacity))
    print(f"Generated network (seed {SEED}): {GENERATED_LINKS:,} links, capacities 500-4000 veh/h, "
          f"free-flow times 0.5-10 min, alpha 0.15, beta 4, flows 0.2-1.5 x capacity")
    print(f"  congested / free-flow time: mean {ratio.mean():.3f}, median {np.median(ratio):.3f}, "
          f"max {ratio.max():.3f}; {over:,} links ({100 * over / GENERATED_LINKS:.1f}%) over capacity")
    timing = f"computed in {medians[1] * 1e3:.2f} ms serially"
    if threads:
        timing += (f", {medians[best] * 1e3:.2f} ms with cores={best}; results bitwise equal: "
                   f"{'yes' if bitwise_equal(serial, parallel) else 'NO'}")
    print(f"  total travel time {float(np.dot(flows, serial)) / 60:,.0f} vehicle-hours; {timing}")
    if threads:
        tried = ", ".join(f"{t}: {medians[t] * 1e3:.2f} ms" for t in threads)
        load = (f"; other programs kept {others:.1f} of {available_processors()} processors busy"
                if others is not None else "")
        verdict_ = "" if medians[best] < medians[1] else ", and no faster than serial"
        print(f"  cores={best} was the fastest team in a short trial{verdict_} (medians of 5 "
              f"interleaved calls; cores={tried}){load}")


def report_networks(folder):
    found = list(tntp.find_networks(folder))
    if not found:
        print(f"No *_net.tntp files in {folder}")
        return False
    print(f"Networks in {folder}:")
    ok = True
    for files in found:
        network = tntp.read_network(files.net)
        if files.flow is None:
            print(f"  {network.name}: {network.links:,} links, no {files.name}_flow.tntp: "
                  "nothing to compare")
            continue
        flows = tntp.read_flows(files.flow, network)
        times = flowkern.bpr_new_array(flows.volume, network.capacity, network.fftime,
                                       network.alpha, network.beta, 1)
        scale = np.where(flows.cost != 0.0, np.abs(flows.cost), 1.0)
        difference = float(np.max(np.abs(times - flows.cost) / scale))
        ok = ok and math.isfinite(difference)
        print(f"  {network.name}: {network.links:,} links, largest relative difference "
              f"from the published Cost {difference:.2e}")
    return ok



# ------------------------------------------------------------------- the job

def parse_int_list(text):
    try:
        values = [int(v.replace("_", "")) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected comma-separated integers, got {text!r}")
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"expected positive integers, got {text!r}")
    return values


def parse_shapes(text):
    shapes = []
    for item in text.split(","):
        try:
            rows, cols = (int(v) for v in item.lower().split("x"))
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected shapes like 1000x1000, got {item!r}")
        shapes.append((rows, cols))
    return shapes


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Congested link travel times for a road network, then a benchmark of "
                    "flowkern's kernels against NumPy and numexpr (one table, one chart).")
    parser.add_argument("--networks", type=pathlib.Path, metavar="DIR",
                        help="folder of TNTP networks (*_net.tntp with *_flow.tntp) to compute "
                             "and check against the published link costs; default: "
                             "$FLOWKERN_TNTP_DIR if set, else a generated network")
    parser.add_argument("--sizes", type=parse_int_list, metavar="N,N,...",
                        help=f"BPR link counts (default {','.join(map(str, DEFAULT_SIZES))})")
    parser.add_argument("--shapes", type=parse_shapes, metavar="RxC,...",
                        help="row-sum shapes, each timed in C and Fortran order (default "
                             + ",".join(f"{r}x{c}" for r, c in ROWSUM_SHAPES) + ")")
    parser.add_argument("--threads", type=parse_int_list, metavar="T,T,...",
                        help="thread counts of the parallel cases (default 2,4,8 and all "
                             "processors, capped at those available)")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "out", metavar="DIR",
                        help="output folder for the table, the raw results and the chart "
                             "(default: bench/out)")
    parser.add_argument("--repeat", type=int, default=None, metavar="R",
                        help="repeats per case, interleaved; the median is reported "
                             "(default 7, 3 with --quick; halved for calls over 50 ms)")
    parser.add_argument("--quick", action="store_true",
                        help="a short run for smoke tests: few sizes, threads and repeats")
    parser.add_argument("--vector-path-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--no-benchmark", action="store_true",
                        help="only compute the network's travel times")
    parser.add_argument("--per-call", action="store_true",
                        help="only the per-call table: small calls against NumPy and the C++ "
                             "probe of one view's acquisition and release")
    parser.add_argument("--targets", action="store_true",
                        help="for developers: also check the project's speed targets and print "
                             "whether each holds")
    parser.add_argument("--no-pool", action="store_true",
                        help="leave out the worker-pool measurements")
    parser.add_argument("--pool-only", action="store_true",
                        help="only the worker-pool measurements (no kernel table)")
    args = parser.parse_args(argv)
    available = available_processors()
    if args.threads is None:
        wanted = DEFAULT_THREADS + [min(available, MAX_DEFAULT_THREADS)]
        if args.quick:
            wanted = [2, min(available, MAX_DEFAULT_THREADS)]
        args.threads = wanted
    args.threads = sorted({t for t in args.threads if 1 < t <= available})
    if args.sizes is None:
        args.sizes = QUICK_SIZES if args.quick else DEFAULT_SIZES
    if args.shapes is None:
        args.shapes = QUICK_ROWSUM_SHAPES if args.quick else ROWSUM_SHAPES
    if args.repeat is None:
        args.repeat = 3 if args.quick else 7
    args.repeat = max(1, args.repeat)
    args.min_sample = 0.002 if args.quick else 0.02
    if args.networks is None and os.environ.get("FLOWKERN_TNTP_DIR"):
        args.networks = pathlib.Path(os.environ["FLOWKERN_TNTP_DIR"])
    return args


def print_kernel_tables(bpr_table, rowsum_table, threads):
    print()
    print("BPR link travel times: bpr_new_array (flowkern) against NumPy's expression "
          f"`{BPR_EXPRESSION}`, numexpr.evaluate of it and a Numba loop of it "
          "(njit(parallel=True) over prange), each with the same number of threads; time per "
          "link. \"Faster than\" is the other's time over flowkern's: 2.0x means flowkern took "
          "half the time. NumPy runs on one thread.")
    print()
    print(bpr_table)
    print()
    print("Row sums: sum_axis1_pre_allocated (one thread) and sum_axis1_parallel_pre_allocated "
          "(flowkern) against NumPy's sum(axis=1, out=...), which runs on one thread; GB/s of "
          "the matrix read, higher is faster.")
    print()
    print(rowsum_table)


def print_checks(checks):
    numba_same = checks["numba_bitwise"]
    numba_text = ("" if numba_same is None else
                  f"; Numba's BPR results bitwise equal to flowkern's: {'yes' if numba_same else 'NO'}")
    print(f"Checks: parallel results bitwise equal to serial: {'yes' if checks['bitwise'] else 'NO'}"
          f"{numba_text}; largest relative difference from NumPy: BPR "
          f"{checks['bpr_vs_numpy']:.1e} (NumPy's pow is not the C library's on some "
          f"processors), row sums {checks['rowsum_vs_numpy']:.1e} (NumPy adds in another order)")


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.per_call:
        text, _ = per_call_report(args)
        print(text)
        return 0
    available = available_processors()
    threads = args.threads
    if args.vector_path_child:
        timings = time_vector_path(args, threads, import_numexpr(max([1, *threads])))
        print(json.dumps(timings))
        return 0
    job_started = time.perf_counter()

    if args.networks is not None:
        if not args.networks.is_dir():
            print(f"bench.py: --networks {args.networks}: not a folder", file=sys.stderr)
            return 2
        if not report_networks(args.networks):
            return 1
    else:
        report_generated_network(threads)
    if args.no_benchmark:
        return 0

    numexpr = import_numexpr(max([1, *threads]))
    numba = peers.load()
    path, path_text = vector_path()
    machine = (f"{cpu_model()}, {available} processors available, {platform.system()} "
               f"{platform.release()}; Python {platform.python_version()}, NumPy {np.__version__}, "
               + (f"numexpr {numexpr.__version__}" if numexpr else "numexpr not installed") + ", "
               + (f"Numba {numba.version}" if numba else "Numba not installed"))
    print()
    print(f"Benchmark on {machine}")
    print(f"Vector path: {path_text}")
    print(f"Threads: {', '.join(map(str, threads)) or 'none (one processor)'}; every figure is "
          f"the median of up to {args.repeat} repeats, the cases of one size interleaved")
    if args.pool_only:
        return pool_report(args, available, machine)
    progress(f"timing {len(args.sizes)} BPR sizes and {2 * len(args.shapes)} row-sum shapes")
    other_load = OtherLoad()
    results, checks = run_benchmark(args, threads, numexpr, numba)
    others = other_load.processors()
    bpr_table, rowsum_table, targets = render_tables(results, args, threads, args.targets)
    print_kernel_tables(bpr_table, rowsum_table, threads)
    print()
    print_checks(checks)
    if others is not None:
        print(f"Other programs kept {others:.1f} processors busy on average during the run")

    limit_text, limit_targets, limit_records = memory_limit_section(args, threads)
    if limit_text:
        print()
        print(limit_text)
    targets += limit_targets

    per_call_text, per_call_targets = per_call_report(args)
    print()
    print(per_call_text)
    vector_text, vector_targets = (vector_path_section(args, threads, numexpr)
                                   if args.sizes else ("", []))
    if vector_text:
        print()
        print(vector_text)
    targets += vector_targets
    if args.targets:
        print()
        print_targets("Targets (kernel tables, memory limit, vector paths)", targets)

    args.out.mkdir(parents=True, exist_ok=True)
    sections = [f"Benchmark on {machine}", f"Vector path: {path_text}", bpr_table, rowsum_table,
                limit_text, per_call_text, vector_text]
    if args.targets:
        sections.append(f"Targets: {held_count(targets)} of {len(targets)} hold.")
    (args.out / "benchmark.md").write_text("\n\n".join(s for s in sections if s) + "\n")
    (args.out / "results.json").write_text(json.dumps(
        {"machine": machine, "vector_path": path, "threads": threads, "results": results,
         "checks": checks, "memory_limit": limit_records, "other_load_processors": others,
         "targets": [{"name": n, "holds": h, "figure": f}
                     for n, h, f in targets + per_call_targets]}, indent=1))
    chart = args.out / "benchmark.png"
    if draw_chart(results, args, threads, chart):
        print(f"Chart: {chart}")
    print(f"Tables and raw results: {args.out / 'benchmark.md'}, {args.out / 'results.json'}")
    if not args.no_pool:
        pool_report(args, available, machine)
    progress(f"done in {time.perf_counter() - job_started:.0f} s")
    return 0 if checks["bitwise"] else 1


if __name__ == "__main__":
    sys.exit(main())
