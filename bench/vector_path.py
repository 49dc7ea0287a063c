"""The BPR kernel on each vector path.

The module picks its widest vector path once, at import: AVX-512 where the
processor, the operating system and the C library allow it, else AVX2 with
FMA, else the C library's scalar pow, every path with the same bits. This
section times the kernel itself (bpr into an output allocated once, against
NumPy's expression and numexpr.evaluate with out=) in this process, and in
child processes with GLIBC_TUNABLES masking the wider paths:

- "AVX2": glibc.cpu.hwcaps=-AVX512F, with NumPy's own AVX-512 code switched
  off too (NPY_DISABLE_CPU_FEATURES), which is how both run on a processor
  with AVX2 only (only where this process has AVX-512);
- "scalar": glibc.cpu.hwcaps=-AVX2,-FMA.

Every ratio is of two cases timed interleaved in the same process. A child
is bench.py run with --vector-path-child: it prints its path and the timings
of time_vector_path() as JSON."""

from __future__ import annotations

import json
import os
import pathlib
import platform
import subprocess
import sys

import numpy as np

import flowkern
from paths import vector_path
from tables import faster, fmt, markdown_table, verdict
from timing import Case, measure, progress, seconds_of
from workload import BPR_EXPRESSION, SEED, generated_network

# The child process runs the benchmark's entry point.
BENCH_SCRIPT = pathlib.Path(__file__).resolve().parent / "bench.py"

VECTOR_SIZES = [10_000, 100_000, 1_000_000]
# Largest share of NumPy's time, serially, per path (NumPy itself runs its
# own AVX-512 pow on AVX-512 processors, the C library's pow elsewhere).
SERIAL_TARGETS = {"AVX-512": {10_000: 0.6, 100_000: 0.6, 1_000_000: 0.6},
                  "AVX2": {10_000: 0.33, 100_000: 0.33, 1_000_000: 0.45}}
VECTOR_TEAM_SIZE = 1_000_000
VECTOR_TEAM_THREADS = [2, 4, 8]
VECTOR_VS_NUMEXPR = 0.6
VECTOR_PER_THREAD = 0.7
# NumPy 2's names of its AVX-512 groups; unknown names are ignored.
NUMPY_WITHOUT_AVX512 = "X86_V4 AVX512_ICL AVX512_SPR AVX512F AVX512CD AVX512_SKX AVX512_CLX " \
                       "AVX512_CNL"
CHILD_PATHS = [("AVX2", {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX512F",
                         "NPY_DISABLE_CPU_FEATURES": NUMPY_WITHOUT_AVX512}),
               ("scalar", {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX2,-FMA"})]
PATH_ORDER = ["AVX-512", "AVX2", "scalar"]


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
    """{"path": name, "timings": {size: {"impl/threads": seconds}}} for this process."""
    timings = {}
    for size in VECTOR_SIZES:
        cases = vector_path_cases(size, threads, numexpr)
        measure(cases, args.repeat, args.min_sample)
        timings[size] = {f"{c.impl}/{c.threads}": seconds_of(c) for c in cases}
    return {"path": vector_path()[0], "timings": timings}


def child_path_timings(args, threads, env_changes):
    """The same timings in a child process with env_changes, or None."""
    env = dict(os.environ, **env_changes)
    command = [sys.executable, str(BENCH_SCRIPT), "--vector-path-child",
               "--threads", ",".join(map(str, threads)), "--repeat", str(args.repeat)]
    if args.quick:
        command.append("--quick")
    proc = subprocess.run(command, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        progress(f"vector-path child failed: {proc.stderr.strip()[-300:]}")
        return None
    result = json.loads(proc.stdout)
    result["timings"] = {int(k): v for k, v in result["timings"].items()}
    return result


def path_timings(args, threads, numexpr):
    """[(path, timings)] for this process's path and each narrower one."""
    here = time_vector_path(args, threads, numexpr)
    found = [(here["path"], here["timings"])]
    if platform.machine() != "x86_64" or platform.libc_ver()[0] != "glibc":
        return found
    for name, env in CHILD_PATHS:
        if PATH_ORDER.index(name) <= PATH_ORDER.index(here["path"]):
            continue
        progress(f"timing the {name} path in a child process")
        child = child_path_timings(args, threads, env)
        if child is None:
            continue
        if child["path"] != name:
            progress(f"the {name} child ran the {child['path']} path; not shown")
            continue
        found.append((name, child["timings"]))
    return found


def serial_targets(path, here, size, versus_numpy, targets, notes):
    limit = SERIAL_TARGETS.get(path, {}).get(size)
    if limit is None:
        return
    holds = versus_numpy <= limit
    where = "this process" if here else "a child, NumPy without AVX-512"
    notes.append(f"{path} <= {limit} of NumPy: {verdict(holds)}")
    targets.append((f"{path} path ({where}), BPR {size:,} serial <= {limit} of NumPy's time",
                    holds, f"{versus_numpy:.2f}"))


def vector_path_section(args, threads, numexpr):
    """(text, targets)."""
    progress("timing the BPR kernel on this process's vector path")
    found = path_timings(args, threads, numexpr)
    here_path = found[0][0]
    header = ["links", "threads"]
    for index, (path, _) in enumerate(found):
        header += [f"{path}", f"{path}: faster than NumPy"]
        if index == 0:
            header += [f"{path}: than numexpr"]
    header.append("target")
    rows, targets = [], []
    for size in VECTOR_SIZES:
        for t in [1, *threads]:
            cells, notes = [f"{size:,}", str(t)], []
            for index, (path, timings) in enumerate(found):
                timing = timings.get(size, {})
                seconds = timing.get(f"flowkern/{t}")
                if seconds is None:
                    cells += ["", ""] + ([""] if index == 0 else [])
                    continue
                numpy_seconds = timing["numpy/1"]
                cells += [fmt(seconds / size * 1e9, "ns"), faster(numpy_seconds, seconds)]
                if index == 0:
                    cells.append(faster(timing.get(f"numexpr/{t}"), seconds))
                if t == 1:
                    serial_targets(path, index == 0, size, seconds / numpy_seconds, targets, notes)
                if index == 0 and size == VECTOR_TEAM_SIZE and t in VECTOR_TEAM_THREADS:
                    if f"numexpr/{t}" in timing:
                        versus = seconds / timing[f"numexpr/{t}"]
                        holds = versus <= VECTOR_VS_NUMEXPR
                        notes.append(f"<= {VECTOR_VS_NUMEXPR} of numexpr: {verdict(holds)}")
                        targets.append((f"{path} path, BPR {size:,}, {t} threads, <= "
                                        f"{VECTOR_VS_NUMEXPR} of numexpr's time", holds,
                                        f"{versus:.2f}"))
                    per_thread = timing["flowkern/1"] / seconds / t
                    holds = per_thread >= VECTOR_PER_THREAD
                    notes.append(f">= {VECTOR_PER_THREAD}/thread: {verdict(holds)}")
                    targets.append((f"{path} path, BPR {size:,}, {t} threads, speedup/thread >= "
                                    f"{VECTOR_PER_THREAD}", holds, f"{per_thread:.2f}"))
            rows.append(cells + ["; ".join(notes)])
    if not args.targets:
        header = header[:-1]
        rows = [r[:-1] for r in rows]
    others = ", ".join(f"{path} in a child process" for path, _ in found[1:])
    text = (f"The BPR kernel on each vector path: time per link of bpr into an output "
            f"allocated once; {here_path} in this process" + (f", {others}" if others else "")
            + " (GLIBC_TUNABLES masking the wider paths; the AVX2 child also runs NumPy without "
            "its AVX-512 code, as on a processor with AVX2 only). Each \"faster than\" compares "
            "with NumPy's expression (and numexpr.evaluate with out=, same threads) timed in "
            "the same process. Every path gives the same bits.\n\n" + markdown_table(header, rows))
    return text, targets
