#!/usr/bin/env python3
"""flowkern's main job.

1. Congested link travel times for a road network: a generated one, or every
   network of a folder in the TNTP format (--networks DIR, or the folder named
   by FLOWKERN_TNTP_DIR), checked against the published link costs.
2. A benchmark of the BPR and row-sum kernels against NumPy (and numexpr when
   installed), printed as one table and drawn as a chart in the output folder.

Every case of one size is timed in the same run, interleaved round-robin over
several repeats, and the median of the repeats is reported.
"""

from __future__ import annotations

import argparse
import gc
import itertools
import json
import math
import os
import pathlib
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))  # the TNTP reader

import numpy as np  # noqa: E402

import flowkern  # noqa: E402
import tntp  # noqa: E402

BPR_EXPRESSION = "fftime * (1 + alpha * (link_flows / capacity) ** beta)"
DEFAULT_SIZES = [10, 100, 1_000, 10_000, 100_000, 1_000_000, 10_000_000]
QUICK_SIZES = [10, 1_000, 100_000]
ROWSUM_SHAPES = [(1000, 1000), (10000, 100), (100000, 10), (4000, 4000)]
QUICK_ROWSUM_SHAPES = [(1000, 1000), (100000, 10)]
DEFAULT_THREADS = [2, 4, 8]
MAX_DEFAULT_THREADS = 64  # "all processors" in the default list stops here
SEED = 20240601
GENERATED_LINKS = 100_000

# Targets checked in the table.
SMALL_CALL_SIZE = 10
SMALL_CALL_RATIO = 1 / 3
LARGE_SERIAL_SIZE = 1_000_000
LARGE_SERIAL_RATIO = 0.95
NUMEXPR_FROM_SIZE = 10_000
SCALING_SIZE = 1_000_000
SCALING_UP_TO_THREADS = 8
SCALING_PER_THREAD = 0.75


def progress(message):
    print(f"[bench] {message}", file=sys.stderr, flush=True)


def available_processors():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def import_numexpr(max_threads):
    # numexpr sizes its pool at import from NUMEXPR_MAX_THREADS.
    os.environ.setdefault("NUMEXPR_MAX_THREADS", str(max_threads))
    try:
        import numexpr
    except ImportError:
        return None
    return numexpr


class OtherLoad:
    """Processors kept busy by other programs while the benchmark ran: all busy
    time in /proc/stat less this process's own CPU time, over the wall time."""

    def __init__(self):
        self.start = self._sample()

    @staticmethod
    def _sample():
        try:
            with open("/proc/stat") as stat:
                fields = [int(v) for v in stat.readline().split()[1:]]
        except (OSError, ValueError):
            return None
        ticks = os.sysconf("SC_CLK_TCK")
        idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
        own = os.times()
        return (sum(fields) - idle) / ticks, own.user + own.system, time.perf_counter()

    def processors(self):
        end = self._sample()
        if self.start is None or end is None or end[2] <= self.start[2]:
            return None
        busy = (end[0] - self.start[0]) - (end[1] - self.start[1])
        return max(0.0, busy / (end[2] - self.start[2]))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


# ---------------------------------------------------------------- the network

def generated_network(links, seed=SEED):
    """Links with realistic BPR parameters: capacities 500-4000 veh/h, free-flow
    times 0.5-10 min, alpha 0.15, beta 4, flows 0.2-1.5 times capacity."""
    rng = np.random.default_rng(seed)
    capacity = rng.uniform(500.0, 4000.0, links)
    fftime = rng.uniform(0.5, 10.0, links)
    alpha = np.full(links, 0.15)
    beta = np.full(links, 4.0)
    flows = capacity * rng.uniform(0.2, 1.5, links)
    return flows, capacity, fftime, alpha, beta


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


# ------------------------------------------------------------------- timing

class Case:
    """One thing to time: run() is called `number` times per sample."""

    def __init__(self, impl, threads, run, prepare=None):
        self.impl = impl
        self.threads = threads
        self.run = run
        self.prepare = prepare
        self.number = 1
        self.samples = []

    def sample(self):
        if self.prepare is not None:
            self.prepare()
        run = self.run
        start = time.perf_counter()
        for _ in itertools.repeat(None, self.number):
            run()
        return (time.perf_counter() - start) / self.number

    def calibrate(self, min_sample):
        """Choose `number` so that one sample lasts at least min_sample seconds."""
        self.sample()  # warm up: first allocations, thread start-up
        per_call = self.sample()
        while per_call * self.number < min_sample and self.number < 1_000_000:
            wanted = min_sample / max(per_call, 1e-9)
            self.number = min(1_000_000, max(self.number * 2, math.ceil(wanted * 1.1)))
            per_call = self.sample()
        return per_call


def measure(cases, repeats, min_sample):
    """Median seconds per call of every case, the cases interleaved round-robin."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        slowest = max(case.calibrate(min_sample) for case in cases)
        if slowest > 0.05:  # big sizes: fewer repeats, the run stays short
            repeats = max(3, (repeats + 1) // 2)
        for rep in range(repeats):
            shift = rep % len(cases)
            for case in cases[shift:] + cases[:shift]:
                case.samples.append(case.sample())
    finally:
        if gc_was_enabled:
            gc.enable()
    return repeats


def bitwise_equal(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# ------------------------------------------------------------ the benchmark

def bpr_cases(size, threads, numexpr):
    flows, capacity, fftime, alpha, beta = generated_network(size, seed=SEED + size)
    arrays = dict(link_flows=flows, capacity=capacity, fftime=fftime, alpha=alpha, beta=beta)

    def numpy_expression():
        return fftime * (1 + alpha * (flows / capacity) ** beta)

    cases = [Case("numpy", 1, numpy_expression),
             Case("flowkern", 1, lambda: flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 1))]
    for t in threads:
        cases.append(Case("flowkern", t,
                          lambda t=t: flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, t)))
    if numexpr is not None:
        for t in [1, *threads]:
            cases.append(Case("numexpr", t,
                              lambda: numexpr.evaluate(BPR_EXPRESSION, local_dict=arrays),
                              prepare=lambda t=t: numexpr.set_num_threads(t)))

    def check():
        serial = flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 1)
        same = all(bitwise_equal(serial, flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, t))
                   for t in threads)
        reference = numpy_expression()
        difference = float(np.max(np.abs(serial - reference) / np.abs(reference)))
        return same, difference

    return cases, check


def rowsum_cases(shape, order, threads):
    rng = np.random.default_rng(SEED + shape[0])
    multiples = rng.random(shape)
    if order == "F":
        multiples = np.asfortranarray(multiples)
    out_numpy = np.empty(shape[0])
    out_serial = np.empty(shape[0])
    outs = {t: np.empty(shape[0]) for t in threads}
    cases = [Case("numpy", 1, lambda: np.sum(multiples, axis=1, out=out_numpy)),
             Case("flowkern", 1, lambda: flowkern.sum_axis1_pre_allocated(out_serial, multiples))]
    for t in threads:
        cases.append(Case("flowkern", t, lambda t=t: flowkern.sum_axis1_parallel_pre_allocated(
            outs[t], multiples, t)))

    def check():
        flowkern.sum_axis1_pre_allocated(out_serial, multiples)
        same = True
        for t in threads:
            flowkern.sum_axis1_parallel_pre_allocated(outs[t], multiples, t)
            same = same and bitwise_equal(out_serial, outs[t])
        reference = multiples.sum(axis=1)
        difference = float(np.max(np.abs(out_serial - reference) / np.abs(reference)))
        return same, difference

    return cases, check, multiples.nbytes


def run_benchmark(args, threads, numexpr):
    results = []
    checks = {"bitwise": True, "bpr_vs_numpy": 0.0, "rowsum_vs_numpy": 0.0}
    groups = [("bpr", size) for size in args.sizes]
    groups += [("rowsum", (shape, order)) for shape in args.shapes for order in ("C", "F")]
    for index, (kernel, key) in enumerate(groups, 1):
        started = time.perf_counter()
        if kernel == "bpr":
            cases, check = bpr_cases(key, threads, numexpr)
            label, nbytes = f"BPR {key:,} links", None
        else:
            cases, check, nbytes = rowsum_cases(*key, threads)
            label = f"row sums {key[0][0]}x{key[0][1]} {key[1]}-order"
        same, difference = check()
        checks["bitwise"] = checks["bitwise"] and same
        checks[f"{kernel}_vs_numpy"] = max(checks[f"{kernel}_vs_numpy"], difference)
        repeats = measure(cases, args.repeat, args.min_sample)
        for case in cases:
            seconds = statistics.median(case.samples)
            record = {"kernel": kernel, "impl": case.impl, "threads": case.threads,
                      "seconds": seconds, "best": min(case.samples), "repeats": repeats,
                      "calls_per_sample": case.number}
            if kernel == "bpr":
                record["size"] = key
            else:
                record.update(rows=key[0][0], cols=key[0][1], order=key[1],
                              gbps=nbytes / seconds / 1e9)
            results.append(record)
        progress(f"{index}/{len(groups)} {label}: {len(cases)} cases x {repeats} repeats, "
                 f"{time.perf_counter() - started:.1f} s")
    return results, checks


# ------------------------------------------------------------------ the table

def find(results, **fields):
    for record in results:
        if all(record.get(k) == v for k, v in fields.items()):
            return record
    return None


def ns_per_link(record):
    return record["seconds"] / record["size"] * 1e9


def fmt(value, unit):
    if value is None:
        return ""
    digits = 0 if value >= 100 else 1 if value >= 10 else 2
    return f"{value:.{digits}f} {unit}"


def verdict(holds):
    return "yes" if holds else "**NO**"


def bpr_rows(results, sizes, threads, targets):
    rows = []
    for size in sizes:
        numpy_ = find(results, kernel="bpr", size=size, impl="numpy")
        serial = find(results, kernel="bpr", size=size, impl="flowkern", threads=1)
        numexpr1 = find(results, kernel="bpr", size=size, impl="numexpr", threads=1)
        ratio = serial["seconds"] / numpy_["seconds"]
        target = ""
        if size == SMALL_CALL_SIZE:
            holds = ratio <= SMALL_CALL_RATIO
            target = f"per call <= 1/3 of NumPy: {verdict(holds)}"
            targets.append((f"BPR {size} links, per call vs NumPy <= 1/3", holds, f"{ratio:.2f}"))
        elif size == LARGE_SERIAL_SIZE:
            holds = ratio <= LARGE_SERIAL_RATIO
            target = f"<= {LARGE_SERIAL_RATIO} of NumPy: {verdict(holds)}"
            targets.append((f"BPR {size:,} links, serial vs NumPy <= {LARGE_SERIAL_RATIO}", holds,
                            f"{ratio:.2f}"))
        rows.append(["BPR", f"{size:,}", "1", fmt(ns_per_link(numpy_), "ns"),
                     fmt(numexpr1 and ns_per_link(numexpr1), "ns"), fmt(ns_per_link(serial), "ns"),
                     f"{ratio:.2f}x NumPy's time", "", target])
        for t in threads:
            parallel = find(results, kernel="bpr", size=size, impl="flowkern", threads=t)
            numexpr_t = find(results, kernel="bpr", size=size, impl="numexpr", threads=t)
            speedup = serial["seconds"] / parallel["seconds"]
            notes = []
            compare = ""
            if numexpr_t is not None:
                versus = parallel["seconds"] / numexpr_t["seconds"]
                compare = f"{versus:.2f}x numexpr's time"
                if size >= NUMEXPR_FROM_SIZE:
                    holds = versus < 1.0
                    notes.append(f"faster than numexpr: {verdict(holds)}")
                    targets.append((f"BPR {size:,} links, {t} threads, faster than numexpr", holds,
                                    f"{versus:.2f}x numexpr's time"))
            if size == SCALING_SIZE and t <= SCALING_UP_TO_THREADS:
                holds = speedup / t >= SCALING_PER_THREAD
                notes.append(f">= {SCALING_PER_THREAD}/thread: {verdict(holds)}")
                targets.append((f"BPR {size:,} links, {t} threads, speedup/thread >= "
                                f"{SCALING_PER_THREAD}", holds, f"{speedup / t:.2f}"))
            rows.append(["BPR", f"{size:,}", str(t), "",
                         fmt(numexpr_t and ns_per_link(numexpr_t), "ns"), fmt(ns_per_link(parallel), "ns"),
                         compare, f"{speedup:.2f} ({speedup / t:.2f}/thread)", "; ".join(notes)])
    return rows


def rowsum_rows(results, shapes, threads, targets):
    rows = []
    for shape in shapes:
        for order in ("C", "F"):
            key = dict(kernel="rowsum", rows=shape[0], cols=shape[1], order=order)
            label = f"{shape[0]}x{shape[1]} {order}"
            numpy_ = find(results, impl="numpy", **key)
            serial = find(results, impl="flowkern", threads=1, **key)
            ratio = serial["gbps"] / numpy_["gbps"]
            holds = ratio >= 1.0
            targets.append((f"row sums {label}, serial >= NumPy", holds, f"{ratio:.2f}x NumPy's GB/s"))
            rows.append(["row sums", label, "1", fmt(numpy_["gbps"], "GB/s"), "",
                         fmt(serial["gbps"], "GB/s"), f"{ratio:.2f}x NumPy's GB/s", "",
                         f">= NumPy: {verdict(holds)}"])
            for t in threads:
                parallel = find(results, impl="flowkern", threads=t, **key)
                speedup = parallel["gbps"] / serial["gbps"]
                rows.append(["row sums", label, str(t), "", "", fmt(parallel["gbps"], "GB/s"),
                             f"{parallel['gbps'] / numpy_['gbps']:.2f}x NumPy's GB/s",
                             f"{speedup:.2f} ({speedup / t:.2f}/thread)", ""])
    return rows


def render_table(results, args, threads):
    targets = []
    header = ["kernel", "size", "threads", "NumPy", "numexpr", "flowkern", "flowkern vs reference",
              "speedup vs serial", "target"]
    rows = bpr_rows(results, args.sizes, threads, targets)
    rows += rowsum_rows(results, args.shapes, threads, targets)
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    lines = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += [line(r) for r in rows]
    return "\n".join(lines), targets


# ------------------------------------------------- the vector pow, and without it

# The BPR kernel's power goes through a vector copy of the process's own pow
# where the CPU has AVX2 and FMA and the C library is glibc 2.28 or later;
# elsewhere through the scalar pow, with the same bits. This section times the
# kernel itself (bpr into an output allocated once; numexpr.evaluate with out=)
# in this process and, for the scalar path beside it, in a child process run
# with GLIBC_TUNABLES masking AVX2 and FMA, where the module takes the scalar
# path. Every ratio is of two cases timed interleaved in the same process.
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
        timings[size] = {f"{c.impl}/{c.threads}": statistics.median(c.samples) for c in cases}
    return timings


def scalar_path_timings(args, threads):
    """The same timings in a child process that takes the scalar path, or None."""
    if platform.machine() != "x86_64" or platform.libc_ver()[0] != "glibc":
        return None
    env = dict(os.environ, GLIBC_TUNABLES=SCALAR_PATH_TUNABLES)
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--vector-path-child",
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
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
             for r in [header, *rows]]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print()
    print("BPR kernel, vector path (this process) and scalar path (a child process with "
          f"GLIBC_TUNABLES={SCALAR_PATH_TUNABLES}"
          + ("" if scalar else ": not run on this platform") + "): time per link of bpr into "
          "an output allocated once, ratios to NumPy's expression and to numexpr.evaluate(out=) "
          "with the same threads, timed in the same process.")
    print()
    print("\n".join(lines))
    held = sum(1 for _, holds, _ in targets if holds)
    print(f"Vector-path targets: {held} of {len(targets)} hold.")
    for name, holds, figure in targets:
        if not holds:
            print(f"  not held: {name} ({figure})")
    return "\n".join(lines)


# ------------------------------------------------------------------ the chart

def draw_chart(results, args, threads, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        progress("matplotlib is not installed: no chart")
        return False
    figure, (left, right) = plt.subplots(1, 2, figsize=(13, 5.2))
    colors = plt.get_cmap("viridis")
    shades = {t: colors(i / max(1, len(threads))) for i, t in enumerate([1, *threads])}

    def series(impl, t):
        points = [(r["size"], ns_per_link(r)) for r in results
                  if r["kernel"] == "bpr" and r["impl"] == impl and r["threads"] == t]
        return zip(*sorted(points)) if points else ([], [])

    x, y = series("numpy", 1)
    left.plot(list(x), list(y), color="black", marker="s", label="NumPy expression")
    for t in [1, *threads]:
        x, y = series("numexpr", t)
        if x:
            left.plot(list(x), list(y), color=shades[t], linestyle="--", marker=".",
                      label=f"numexpr, {t} thread{'s' * (t > 1)}")
        x, y = series("flowkern", t)
        left.plot(list(x), list(y), color=shades[t], linestyle="-", marker="o",
                  label=f"flowkern, {'serial' if t == 1 else f'{t} threads'}")
    left.set_xscale("log")
    left.set_yscale("log")
    left.set_xlabel("links")
    left.set_ylabel("time per link (ns)")
    left.set_title("BPR travel times: bpr_new_array vs NumPy, numexpr")
    left.grid(True, which="both", alpha=0.3)
    left.legend(fontsize=7, ncol=2, loc="upper right")

    labels = [f"{s[0]}x{s[1]}\n{o}" for s in args.shapes for o in ("C", "F")]
    variants = [("numpy", 1, "NumPy sum(axis=1)", "black")]
    variants += [("flowkern", 1, "flowkern serial", shades[1])]
    variants += [("flowkern", t, f"flowkern, {t} threads", shades[t]) for t in threads]
    width = 0.8 / len(variants)
    for v, (impl, t, name, color) in enumerate(variants):
        heights = [find(results, kernel="rowsum", rows=s[0], cols=s[1], order=o, impl=impl,
                        threads=t)["gbps"] for s in args.shapes for o in ("C", "F")]
        right.bar([i + (v - (len(variants) - 1) / 2) * width for i in range(len(labels))],
                  heights, width, label=name, color=color)
    right.set_xticks(range(len(labels)), labels, fontsize=8)
    right.set_ylabel("GB/s of multiples read")
    right.set_title("Row sums: sum_axis1_(parallel_)pre_allocated vs NumPy")
    right.grid(True, axis="y", alpha=0.3)
    right.legend(fontsize=7)
    figure.suptitle(f"flowkern benchmark: {cpu_model()}, {available_processors()} processors",
                    fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
    return True


# ------------------------------------------------------------ per-call cost

# Small calls, where the cost of a call itself shows: (label, reference label,
# largest ratio to the reference).
PER_CALL_LINKS = 10
PER_CALL_ROWSUM_SHAPE = (1, 10)
PER_CALL_TARGETS = [
    ("bpr_new_array, 10 links", "NumPy's BPR expression, 10 links", 1 / 3),
    ("bpr into the caller's array, 10 links", "NumPy's BPR expression, 10 links", 1 / 5),
    ("sum_axis1_pre_allocated, 1x10", "NumPy's sum(axis=1, out=...), 1x10", 1 / 2),
]
VIEW_PROBE_TARGET = 1.5


def per_call_cases():
    flows, capacity, fftime, alpha, beta = generated_network(PER_CALL_LINKS,
                                                             seed=SEED + PER_CALL_LINKS)
    out = np.empty(PER_CALL_LINKS)
    multiples = np.random.default_rng(SEED).random(PER_CALL_ROWSUM_SHAPE)
    totals_numpy = np.empty(PER_CALL_ROWSUM_SHAPE[0])
    totals = np.empty(PER_CALL_ROWSUM_SHAPE[0])
    bpr_new_array, bpr, sum_pre_allocated = (flowkern.bpr_new_array, flowkern.bpr,
                                             flowkern.sum_axis1_pre_allocated)
    return [
        Case("NumPy's BPR expression, 10 links", 1,
             lambda: fftime * (1 + alpha * (flows / capacity) ** beta)),
        Case("bpr_new_array, 10 links", 1,
             lambda: bpr_new_array(flows, capacity, fftime, alpha, beta, 1)),
        Case("bpr into the caller's array, 10 links", 1,
             lambda: bpr(out, flows, capacity, fftime, alpha, beta, 1)),
        Case("NumPy's sum(axis=1, out=...), 1x10", 1,
             lambda: np.sum(multiples, axis=1, out=totals_numpy)),
        Case("sum_axis1_pre_allocated, 1x10", 1, lambda: sum_pre_allocated(totals, multiples)),
    ] + [Case(label, 1, run) for label, run in per_call_parts(out, bpr)]


# Parts of a small BPR call, timed with the calls above to show where their
# time goes; each is reported as a share of NumPy's expression.
def per_call_parts(out, bpr):
    empty = [np.empty(0) for _ in range(6)]
    zeros, float64 = np.zeros, np.float64
    return [
        ("part: bpr on six None (call, binding, cores)",
         lambda: bpr(None, None, None, None, None, None, 1)),
        ("part: bpr on six empty arrays (+ six views, no links)",
         lambda: bpr(empty[0], empty[1], empty[2], empty[3], empty[4], empty[5], 1)),
        ("part: np.zeros(10, np.float64)", lambda: zeros(PER_CALL_LINKS, float64)),
        ("part: out.shape[0]", lambda: out.shape[0]),
    ]


def view_probe_figures():
    """(NumPy's export and release, one view's acquisition and release) in ns,
    from the C++ probe; None when it cannot be built here."""
    try:
        import view_probe
        return view_probe.measure()
    except (OSError, ImportError, subprocess.CalledProcessError) as error:
        progress(f"view probe not run: {error}")
        return None


def per_call_report(args):
    """The per-call table: each small call against its NumPy reference, all
    interleaved in one run, and the view probe; returns (text, targets)."""
    cases = per_call_cases()
    measure(cases, max(args.repeat, 7), args.min_sample)
    seconds = {case.impl: statistics.median(case.samples) for case in cases}
    rows, targets = [], []
    for label, reference, limit in PER_CALL_TARGETS:
        ratio = seconds[label] / seconds[reference]
        holds = ratio <= limit
        targets.append((f"{label}, vs {reference} <= {limit:.2f}", holds, f"{ratio:.2f}"))
        rows.append([label, fmt(seconds[label] * 1e9, "ns"), fmt(seconds[reference] * 1e9, "ns"),
                     f"{ratio:.2f}", f"<= {limit:.2f}: {verdict(holds)}"])
    expression = seconds[PER_CALL_TARGETS[0][1]]
    for label in [case.impl for case in cases if case.impl.startswith("part: ")]:
        rows.append([label, fmt(seconds[label] * 1e9, "ns"), fmt(expression * 1e9, "ns"),
                     f"{seconds[label] / expression:.2f}", ""])
    probe = view_probe_figures()
    if probe is not None:
        buffer_ns, view_ns = probe
        ratio = view_ns / buffer_ns
        holds = ratio <= VIEW_PROBE_TARGET
        targets.append((f"one view acquisition and release, vs NumPy's own export and release "
                        f"<= {VIEW_PROBE_TARGET}", holds, f"{ratio:.2f}"))
        rows.append(["one view acquisition + release (C++)", fmt(view_ns, "ns"),
                     fmt(buffer_ns, "ns"), f"{ratio:.2f}",
                     f"<= {VIEW_PROBE_TARGET}: {verdict(holds)}"])
    header = ["call", "flowkern", "reference", "ratio", "target"]
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    lines = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += [line(r) for r in rows]
    references = ", ".join(sorted({reference for _, reference, _ in PER_CALL_TARGETS}))
    text = ("Per-call cost (median of interleaved repeats; references: " + references
            + "; the probe compares with PyObject_GetBuffer(PyBUF_RECORDS) and release of "
            "the same NumPy array):\n\n" + "\n".join(lines))
    return text, targets


# ------------------------------------------------------------ the worker pool
#
# How the module's shared worker pool behaves where OpenMP teams did badly:
# team start and join against GCC's OpenMP (a C++ probe), thread counts that
# change from call to call, a `cores` far above the machine, many callers at
# once, and processors taken by another program. Every figure is a ratio of
# cases timed interleaved in this run.

TEAM_PROBE_SOURCE = HERE / "team_probe.cpp"
CORE_SOURCES = [HERE.parent / "src" / "core" / name for name in ("worker_pool.cpp", "parallel_for.cpp")]
ALTERNATE_LINKS = 2_500
ALTERNATE_RATIO = 1.3
CONCURRENT_CALLERS = 16
CONCURRENT_LINKS = 100_000
CONCURRENT_CALLS = 64  # in all, per sample
BUSY_PROCESSORS = 2
BUSY_RATIO = 2.0


def team_probe(out_dir):
    """(threads, body, pool ns, OpenMP ns) rows from bench/team_probe.cpp, built with
    g++ -fopenmp against the pool's own sources; None without a compiler."""
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    if compiler is None:
        progress("no C++ compiler: no team start/join probe")
        return None
    binary = out_dir / "team_probe"
    command = [compiler, "-O2", "-std=c++20", "-fopenmp", "-ffp-contract=off",
               f"-I{HERE.parent / 'src' / 'core'}", str(TEAM_PROBE_SOURCE),
               *map(str, CORE_SOURCES), "-o", str(binary), "-pthread"]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        progress(f"cannot build the team probe: {built.stderr.strip()[:300]}")
        return None
    ran = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    if ran.returncode != 0:
        progress(f"the team probe failed: {ran.stderr.strip()[:300]}")
        return None
    return [(int(t), body, float(pool), float(omp))
            for t, body, pool, omp in (line.split() for line in ran.stdout.splitlines())]


class CallerTeam:
    """Python threads kept alive between samples: each sample releases them
    all at once and returns when every one has made its share of calls."""

    def __init__(self, count, call):
        self.call = call
        self.calls_each = 1
        self.start = threading.Barrier(count + 1)
        self.done = threading.Barrier(count + 1)
        self.stopping = False
        self.threads = [threading.Thread(target=self._loop, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def _loop(self):
        while True:
            self.start.wait()
            if self.stopping:
                return
            for _ in range(self.calls_each):
                self.call()
            self.done.wait()

    def run(self):
        self.start.wait()
        self.done.wait()

    def close(self):
        self.stopping = True
        self.start.wait()
        for t in self.threads:
            t.join()


class BusyPrograms:
    """Other programs that keep processors busy, stopped and resumed between
    samples so that loaded and idle samples interleave."""

    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(count)]
        self.pause()

    def _signal(self, number):
        for proc in self.procs:
            proc.send_signal(number)

    def pause(self):
        self._signal(signal.SIGSTOP)

    def resume(self):
        self._signal(signal.SIGCONT)

    def close(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def seconds_of(case):
    return statistics.median(case.samples)


def run_pool_benchmark(args, available):
    """Rows of (measure, flowkern, reference, ratio, target text, holds); the
    last two are None for a row without a target."""
    rows = []
    probe = team_probe(args.out)
    for t, body, pool_ns, omp_ns in probe or []:
        ratio = pool_ns / omp_ns
        reference = f"{omp_ns / 1e3:.2f} us (GCC OpenMP parallel for)"
        if body == "empty":
            rows.append((f"team start + join, empty body, {t} threads", f"{pool_ns / 1e3:.2f} us",
                         reference, ratio, "<= 1.0", ratio <= 1.0))
        else:  # every thread busy for a few microseconds: all of them take part
            rows.append((f"team start + join, ~3 us per thread, {t} threads",
                         f"{pool_ns / 1e3:.2f} us", reference, ratio, None, None))

    flows, capacity, fftime, alpha, beta = generated_network(ALTERNATE_LINKS, seed=SEED + 1)
    out = np.empty(ALTERNATE_LINKS)

    def bpr_pair(first, second):
        def run():
            flowkern.bpr(out, flows, capacity, fftime, alpha, beta, first)
            flowkern.bpr(out, flows, capacity, fftime, alpha, beta, second)
        return run

    alone2 = Case("cores 2, 2", 2, bpr_pair(2, 2))
    alone4 = Case("cores 4, 4", 4, bpr_pair(4, 4))
    alternating = Case("cores 2, 4", 0, bpr_pair(2, 4))
    serial = Case("cores 1", 1, bpr_pair(1, 1))
    wide = Case("cores 64", 64, bpr_pair(64, 64))
    measure([alone2, alone4, alternating, serial, wide], args.repeat, args.min_sample)
    apart = (seconds_of(alone2) + seconds_of(alone4)) / 2
    ratio = seconds_of(alternating) / apart
    rows.append((f"BPR {ALTERNATE_LINKS:,} links, cores 2 and 4 alternating, per pair",
                 f"{seconds_of(alternating) * 1e6:.1f} us", f"{apart * 1e6:.1f} us (the same calls apart)",
                 ratio, f"<= {ALTERNATE_RATIO}", ratio <= ALTERNATE_RATIO))
    ratio = seconds_of(wide) / seconds_of(serial)
    rows.append((f"BPR {ALTERNATE_LINKS:,} links, cores=64, per call",
                 f"{seconds_of(wide) / 2 * 1e6:.1f} us", f"{seconds_of(serial) / 2 * 1e6:.1f} us (serial)",
                 ratio, "<= 1.0", ratio <= 1.0))

    flows, capacity, fftime, alpha, beta = generated_network(CONCURRENT_LINKS, seed=SEED + 2)
    outs = threading.local()

    def one_call():
        if not hasattr(outs, "out"):
            outs.out = np.empty(CONCURRENT_LINKS)
        flowkern.bpr(outs.out, flows, capacity, fftime, alpha, beta, available)

    def lone_caller():
        for _ in range(CONCURRENT_CALLS):
            one_call()

    team = CallerTeam(CONCURRENT_CALLERS, one_call)
    team.calls_each = CONCURRENT_CALLS // CONCURRENT_CALLERS
    try:
        lone = Case("one caller", available, lone_caller)
        many = Case("16 callers", available, team.run)
        measure([lone, many], args.repeat, args.min_sample)
    finally:
        team.close()
    ratio = seconds_of(lone) / seconds_of(many)
    rows.append((f"BPR {CONCURRENT_LINKS:,} links, cores={available}: {CONCURRENT_CALLERS} callers' "
                 "throughput vs one caller's", f"{CONCURRENT_CALLS / seconds_of(many):.0f} calls/s",
                 f"{CONCURRENT_CALLS / seconds_of(lone):.0f} calls/s", ratio, ">= 1.0", ratio >= 1.0))

    if available > BUSY_PROCESSORS:
        multiples = np.random.default_rng(SEED + 3).random((1000, 1000))
        totals = np.empty(1000)
        busy = BusyPrograms(BUSY_PROCESSORS)
        try:
            def row_sums():
                flowkern.sum_axis1_parallel_pre_allocated(totals, multiples, available)
            idle = Case("idle", available, row_sums, prepare=busy.pause)
            loaded = Case("busy", available, row_sums, prepare=busy.resume)
            measure([idle, loaded], args.repeat, args.min_sample)
        finally:
            busy.close()
        ratio = seconds_of(loaded) / seconds_of(idle)
        rows.append((f"row sums 1000x1000, cores={available}, {BUSY_PROCESSORS} processors busy "
                     "with another program", f"{seconds_of(loaded) * 1e6:.1f} us",
                     f"{seconds_of(idle) * 1e6:.1f} us (idle)", ratio, f"<= {BUSY_RATIO}",
                     ratio <= BUSY_RATIO))
    return rows


def render_pool_table(rows):
    header = ["measure", "flowkern", "reference", "ratio", "target"]
    cells = [[m, f, r, f"{ratio:.2f}", f"{target}: {verdict(holds)}" if target else "(none)"]
             for m, f, r, ratio, target, holds in rows]
    widths = [max(len(c[i]) for c in [header, *cells]) for i in range(len(header))]

    def line(parts):
        return "| " + " | ".join(p.ljust(w) for p, w in zip(parts, widths)) + " |"

    return "\n".join([line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|",
                      *map(line, cells)])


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


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.per_call:
        text, targets = per_call_report(args)
        held = sum(1 for _, holds, _ in targets if holds)
        print(f"{text}\n\nPer-call targets: {held} of {len(targets)} hold.")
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
    machine = (f"{cpu_model()}, {available} processors available, {platform.system()} "
               f"{platform.release()}; Python {platform.python_version()}, NumPy {np.__version__}, "
               + (f"numexpr {numexpr.__version__}" if numexpr else "numexpr not installed"))
    print()
    print(f"Benchmark on {machine}")
    print(f"threads: {', '.join(map(str, threads)) or 'none (one processor)'}; "
          f"median of up to {args.repeat} interleaved repeats per case")
    if args.pool_only:
        return pool_report(args, available, machine)
    progress(f"timing {len(args.sizes)} BPR sizes and {2 * len(args.shapes)} row-sum shapes")
    other_load = OtherLoad()
    results, checks = run_benchmark(args, threads, numexpr)
    others = other_load.processors()
    table, targets = render_table(results, args, threads)
    print()
    print("BPR figures are time per link (bpr_new_array; NumPy's expression "
          f"`{BPR_EXPRESSION}`; numexpr.evaluate of it); row-sum figures are GB/s of multiples read "
          "(sum_axis1_pre_allocated serial, sum_axis1_parallel_pre_allocated, NumPy's "
          "sum(axis=1, out=...)).")
    print()
    print(table)
    print()
    held = sum(1 for _, holds, _ in targets if holds)
    print(f"Targets: {held} of {len(targets)} hold.")
    for name, holds, figure in targets:
        if not holds:
            print(f"  not held: {name} ({figure})")
    print(f"Checks: parallel results bitwise equal to serial: {'yes' if checks['bitwise'] else 'NO'}; "
          f"largest relative difference from NumPy: BPR {checks['bpr_vs_numpy']:.1e}, "
          f"row sums {checks['rowsum_vs_numpy']:.1e}")
    if others is not None:
        print(f"Other programs kept {others:.1f} processors busy on average during the run")

    per_call_text, per_call_targets = per_call_report(args)
    per_call_held = sum(1 for _, holds, _ in per_call_targets if holds)
    per_call_text += f"\n\nPer-call targets: {per_call_held} of {len(per_call_targets)} hold."
    print()
    print(per_call_text)
    vector_table = vector_path_section(args, threads, numexpr) if args.sizes else ""

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "benchmark.md").write_text(
        f"Benchmark on {machine}\n\n{table}\n\nTargets: {held} of {len(targets)} hold.\n"
        + (f"\nBPR kernel, vector path and scalar path:\n\n{vector_table}\n" if vector_table else "")
        + (f"Other programs kept {others:.1f} processors busy on average during the run.\n"
           if others is not None else "") + f"\n{per_call_text}\n")
    (args.out / "results.json").write_text(json.dumps(
        {"machine": machine, "threads": threads, "results": results, "checks": checks,
         "other_load_processors": others,
         "targets": [{"name": n, "holds": h, "figure": f}
                     for n, h, f in targets + per_call_targets]}, indent=1))
    chart = args.out / "benchmark.png"
    if draw_chart(results, args, threads, chart):
        print(f"Chart: {chart}")
    print(f"Table and raw results: {args.out / 'benchmark.md'}, {args.out / 'results.json'}")
    if not args.no_pool:
        pool_report(args, available, machine)
    progress(f"done in {time.perf_counter() - job_started:.0f} s")
    return 0 if checks["bitwise"] else 1


def pool_report(args, available, machine):
    """Runs the worker-pool measurements; prints their table and writes it
    to pool.md and pool.json in the output folder."""
    args.out.mkdir(parents=True, exist_ok=True)
    progress("timing the worker pool")
    rows = run_pool_benchmark(args, available)
    table = render_pool_table(rows)
    targets = [holds for *_, holds in rows if holds is not None]
    summary = f"Pool targets: {sum(targets)} of {len(targets)} hold."
    print()
    print("Worker pool (ratios of cases timed interleaved in this run):")
    print()
    print(table)
    print()
    print(summary)
    (args.out / "pool.md").write_text(f"Worker pool on {machine}\n\n{table}\n\n{summary}\n")
    (args.out / "pool.json").write_text(json.dumps(
        {"machine": machine, "rows": [{"measure": m, "flowkern": f, "reference": r, "ratio": ratio,
                                       "target": t, "holds": h} for m, f, r, ratio, t, h in rows]},
        indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
