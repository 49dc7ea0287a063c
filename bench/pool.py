"""The worker-pool section.

How the module's shared worker pool behaves where OpenMP teams did badly:
team start and join against GCC's OpenMP (a C++ probe), thread counts that
change from call to call, a `cores` far above the machine, the workers kept
awake across the caller's own work between calls (context switches per
call), many callers at once, and processors taken by another program. Every
other figure is a ratio of cases timed interleaved in this run.

pool_report() prints the section's table and writes it to pool.md and
pool.json in the output folder."""

from __future__ import annotations

import json
import os
import pathlib
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import flowkern
from tables import markdown_table, verdict
from timing import Case, measure, progress, seconds_of
from workload import SEED, generated_network

HERE = pathlib.Path(__file__).resolve().parent
TEAM_PROBE_SOURCE = HERE / "team_probe.cpp"
CORE_SOURCES = [HERE.parent / "src" / "core" / name for name in ("worker_pool.cpp", "parallel_for.cpp")]
ALTERNATE_LINKS = 2_500
ALTERNATE_RATIO = 1.3
CONCURRENT_CALLERS = 16
CONCURRENT_LINKS = 100_000
# Calls in all per sample: enough (32 per caller) that releasing and joining
# the 16 Python threads through two barriers, about half a millisecond, is a
# small share of a sample; with 64 it was a tenth of one and hid the pool's
# throughput.
CONCURRENT_CALLS = 512
BUSY_PROCESSORS = 2
BUSY_RATIO = 2.0
# An assignment loop's own work between two parallel calls: a busy wait
# about as long as allocating and zeroing the output of 100,000 links.
GAP_LINKS = 20_000
GAP_SECONDS = 80e-6
GAP_CALLS = 300
GAP_SAMPLES = 5
GAP_RATIO = 1 / 3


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


def busy_wait(seconds):
    until = time.perf_counter() + seconds
    while time.perf_counter() < until:
        pass


def gap_row(cores):
    """Voluntary context switches per call (the process's rusage, over all
    its threads) when the caller works for GAP_SECONDS between calls: a
    worker that went to sleep in the gap costs one at every call, so the
    pool should keep them awake. A count, but of a timed gap, so a figure
    here rather than a test."""
    flows, capacity, fftime, alpha, beta = generated_network(GAP_LINKS, seed=SEED + 4)
    out = np.empty(GAP_LINKS)
    for _ in range(20):
        flowkern.bpr(out, flows, capacity, fftime, alpha, beta, cores)
    samples = []
    for _ in range(GAP_SAMPLES):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
        for _ in range(GAP_CALLS):
            flowkern.bpr(out, flows, capacity, fftime, alpha, beta, cores)
            busy_wait(GAP_SECONDS)
        samples.append((resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - before) / GAP_CALLS)
    switches = statistics.median(samples)
    asleep = cores - 1  # every worker asleep at every call
    ratio = switches / asleep
    return (f"BPR {GAP_LINKS:,} links, cores={cores}, {GAP_SECONDS * 1e6:.0f} us of work between "
            "calls: voluntary context switches per call",
            f"{switches:.2f}", f"{asleep} (every worker asleep at every call)", ratio,
            f"<= {GAP_RATIO:.2f}", ratio <= GAP_RATIO)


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

    if available >= 2:
        rows.append(gap_row(min(available, 4)))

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


def render_pool_table(rows, show_targets):
    header = ["measure", "flowkern", "reference", "ratio", "target"]
    cells = [[m, f, r, f"{ratio:.2f}", f"{target}: {verdict(holds)}" if target else "(none)"]
             for m, f, r, ratio, target, holds in rows]
    if not show_targets:
        header = header[:-1]
        cells = [c[:-1] for c in cells]
    return markdown_table(header, cells)


def pool_report(args, available, machine):
    """Runs the worker-pool measurements; prints their table and writes it
    to pool.md and pool.json in the output folder."""
    args.out.mkdir(parents=True, exist_ok=True)
    progress("timing the worker pool")
    rows = run_pool_benchmark(args, available)
    table = render_pool_table(rows, args.targets)
    targets = [holds for *_, holds in rows if holds is not None]
    summary = f"Pool targets: {sum(targets)} of {len(targets)} hold." if args.targets else ""
    print()
    print("Worker pool: how the module's threads behave where OpenMP teams did badly (ratios "
          "of cases timed interleaved in this run):")
    print()
    print(table)
    if summary:
        print()
        print(summary)
    (args.out / "pool.md").write_text(f"Worker pool on {machine}\n\n{table}\n\n{summary}\n")
    (args.out / "pool.json").write_text(json.dumps(
        {"machine": machine, "rows": [{"measure": m, "flowkern": f, "reference": r, "ratio": ratio,
                                       "target": t, "holds": h} for m, f, r, ratio, t, h in rows]},
        indent=1))
    return 0
