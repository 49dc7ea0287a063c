"""The BPR kernel, vector path and scalar path.

The BPR kernel's power goes through a vector copy of the process's own pow
where the CPU has AVX2 and FMA and the C library is glibc 2.28 or later;
elsewhere through the scalar pow, with the same bits. This section times the
kernel itself (bpr into an output allocated once; numexpr.evaluate with out=)
in this process and, for the scalar path beside it, in a child process run
with GLIBC_TUNABLES masking AVX2 and FMA, where the module takes the scalar
path. Every ratio is of two cases timed interleaved in the same process.

The child process is bench.py run with --vector-path-child: it prints the
timings of time_vector_path() as JSON."""

from __future__ import annotations

import json
import os
import pathlib
import platform
import subprocess
import sys

import numpy as np

import flowkern
from tables import fmt, markdown_table, print_targets, verdict
from timing import Case, measure, progress, seconds_of
from workload import BPR_EXPRESSION, SEED, generated_network

# The child process runs the benchmark's entry point.
BENCH_SCRIPT = pathlib.Path(__file__).resolve().parent / "bench.py"

VECTOR_SERIAL_TARGETS = {10_000: 0.33, 100_000: 0.33, 1_000_000: 0.45}
VECTOR_TEAM_SIZE = 1_000_000
VECTOR_TEAM_THREADS = [2, 4, 8]
VECTOR_VS_NUMEXPR = 0.6
VECTOR_PER_THREAD = 0.7
SCALAR_PATH_TUNABLES = "glibc.cpu.hwcaps=-AVX2,-FMA"


def vector_path_cases(size, threads, numexpr):
    flows, capacity, fftime, alpha, beta = generated_network(size, seed=SEED + size)
    arrays = dict(link_flows=flows, capacity=capacity, fftime=fftime, alpha=alpha, beta=beta)
    outs = {t: np.empty(size) for t in [1, *threads]}
    out_numexpr = np.empty(size)
    cases = [Case("numpy", 1, lambda: fftime * (1 + alpha * (flows / capacity) ** beta))]
    for t in [1, *threads]:
        cases.append(Case("flowkern", t, lambda t=t: flowkern.bpr(outs[t], flows, capacity, fftime,
                                                                  alpha, beta, t)))
    if numexpr is not None:
        for t in [1, *threads]:
            cases.append(Case("numexpr", t,
                              lambda: numexpr.evaluate(BPR_EXPRESSION, local_dict=arrays,
                                                       out=out_numexpr),
                              prepare=lambda t=t: numexpr.set_num_threads(t)))
    return cases


def time_vector_path(args, threads, numexpr):
    """{size: {(impl, threads): seconds}} for the sizes of the targets."""
    timings = {}
    for size in sorted(VECTOR_SERIAL_TARGETS):
        cases = vector_path_cases(size, threads, numexpr)
        measure(cases, args.repeat, args.min_sample)
        timings[size] = {f"{c.impl}/{c.threads}": seconds_of(c) for c in cases}
    return timings


def scalar_path_timings(args, threads):
    """The same timings in a child process that takes the scalar path, or None."""
    if platform.machine() != "x86_64" or platform.libc_ver()[0] != "glibc":
        return None
    env = dict(os.environ, GLIBC_TUNABLES=SCALAR_PATH_TUNABLES)
    command = [sys.executable, str(BENCH_SCRIPT), "--vector-path-child",
               "--threads", ",".join(map(str, threads)), "--repeat", str(args.repeat)]
    proc = subprocess.run(command, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        progress(f"scalar-path child failed: {proc.stderr.strip()[-300:]}")
        return None
    return {int(k): v for k, v in json.loads(proc.stdout).items()}


def vector_path_section(args, threads, numexpr):
    progress("timing the vector path here and the scalar path in a child process")
    here = time_vector_path(args, threads, numexpr)
    scalar = scalar_path_timings(args, threads)
    header = ["size", "threads", "vector path", "vs NumPy", "vs numexpr", "speedup/thread",
              "scalar path", "vs NumPy ", "vs numexpr ", "target"]
    rows, targets = [], []
    for size, timing in here.items():
        other = scalar.get(size) if scalar else None
        for t in [1, *threads]:
            key = f"flowkern/{t}"
            seconds = timing[key]
            versus_numpy = seconds / timing["numpy/1"]
            versus_numexpr = seconds / timing[f"numexpr/{t}"] if f"numexpr/{t}" in timing else None
            per_thread = timing["flowkern/1"] / seconds / t
            notes = []
            if t == 1 and size in VECTOR_SERIAL_TARGETS:
                holds = versus_numpy <= VECTOR_SERIAL_TARGETS[size]
                notes.append(f"<= {VECTOR_SERIAL_TARGETS[size]} of NumPy: {verdict(holds)}")
                targets.append((f"vector path, BPR {size:,} serial vs NumPy", holds,
                                f"{versus_numpy:.2f}"))
            if size == VECTOR_TEAM_SIZE and t in VECTOR_TEAM_THREADS:
                if versus_numexpr is not None:
                    holds = versus_numexpr <= VECTOR_VS_NUMEXPR
                    notes.append(f"<= {VECTOR_VS_NUMEXPR} of numexpr: {verdict(holds)}")
                    targets.append((f"vector path, BPR {size:,}, {t} threads vs numexpr", holds,
                                    f"{versus_numexpr:.2f}"))
                holds = per_thread >= VECTOR_PER_THREAD
                notes.append(f">= {VECTOR_PER_THREAD}/thread: {verdict(holds)}")
                targets.append((f"vector path, BPR {size:,}, {t} threads, speedup/thread", holds,
                                f"{per_thread:.2f}"))
            cells = [f"{size:,}", str(t), fmt(seconds / size * 1e9, "ns"), f"{versus_numpy:.2f}",
                     f"{versus_numexpr:.2f}" if versus_numexpr is not None else "",
                     f"{per_thread:.2f}" if t > 1 else ""]
            if other is not None:
                o = other[key]
                cells += [fmt(o / size * 1e9, "ns"), f"{o / other['numpy/1']:.2f}",
                          f"{o / other[f'numexpr/{t}']:.2f}" if f"numexpr/{t}" in other else ""]
            else:
                cells += ["", "", ""]
            rows.append(cells + ["; ".join(notes)])
    table = markdown_table(header, rows)
    print()
    print("BPR kernel, vector path (this process) and scalar path (a child process with "
          f"GLIBC_TUNABLES={SCALAR_PATH_TUNABLES}"
          + ("" if scalar else ": not run on this platform") + "): time per link of bpr into "
          "an output allocated once, ratios to NumPy's expression and to numexpr.evaluate(out=) "
          "with the same threads, timed in the same process.")
    print()
    print(table)
    print_targets("Vector-path targets", targets)
    return table
