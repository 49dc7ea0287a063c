"""The memory limit of BPR on all threads: flowkern's bpr into the caller's
array against the memory-limit probe (bench/fused_probe.cpp: a plain fused
loop that reads the same five arrays and writes one, on the module's worker
pool, with ordinary and with streaming stores, the faster kept), on the same
threads and the same arrays.

Memory bandwidth on a shared machine moves by a factor of two from one second
to the next, so the two are timed in alternating rounds, each round a few
calls of each (the faster call kept), and the figure is the median of the
per-round ratios, with their range."""

from __future__ import annotations

import gc
import statistics
import time

import numpy as np

import flowkern
import fused_probe
from tables import fmt, markdown_table, verdict
from timing import progress
from workload import SEED, generated_network

LIMIT_SIZES = [1_000_000, 10_000_000]
QUICK_LIMIT_SIZES = [1_000_000]
LIMIT_TARGET_SIZE = 10_000_000
LIMIT_TARGET = 0.85  # of the probe's speed
ROUNDS = 15
QUICK_ROUNDS = 5
CALLS_PER_ROUND = 3


def best_of(run, calls):
    best = float("inf")
    for _ in range(calls):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def alternating_rounds(kernel, probes, rounds):
    """Per-round (kernel seconds, fastest probe's seconds), the order swapped
    each round."""
    kernel()  # first touch of the outputs, thread start-up
    for probe in probes:
        probe()

    def probe_seconds():
        return min(best_of(probe, CALLS_PER_ROUND) for probe in probes)

    pairs = []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            if r % 2 == 0:
                k = best_of(kernel, CALLS_PER_ROUND)
                p = probe_seconds()
            else:
                p = probe_seconds()
                k = best_of(kernel, CALLS_PER_ROUND)
            pairs.append((k, p))
    finally:
        if gc_was_enabled:
            gc.enable()
    return pairs


def memory_limit_section(args, threads):
    """(text, targets, records); empty without a C++ compiler."""
    run_probe = fused_probe.probe()
    if run_probe is None:
        return "", [], []
    t = max([1, *threads])
    sizes = QUICK_LIMIT_SIZES if args.quick else LIMIT_SIZES
    rounds = QUICK_ROUNDS if args.quick else ROUNDS
    progress(f"memory limit: bpr against the fused-loop probe, {t} threads, {rounds} rounds")
    rows, targets, records = [], [], []
    for size in sizes:
        flows, capacity, fftime, alpha, beta = generated_network(size, seed=SEED + size)
        out_kernel, out_probe = np.empty(size), np.empty(size)
        pairs = alternating_rounds(
            lambda: flowkern.bpr(out_kernel, flows, capacity, fftime, alpha, beta, t),
            [lambda: run_probe(out_probe, flows, capacity, fftime, alpha, beta, t, False),
             lambda: run_probe(out_probe, flows, capacity, fftime, alpha, beta, t, True)],
            rounds)
        ratios = [p / k for k, p in pairs]
        share = statistics.median(ratios)
        kernel_ns = statistics.median(k for k, _ in pairs) / size * 1e9
        probe_ns = statistics.median(p for _, p in pairs) / size * 1e9
        note = ""
        if size == LIMIT_TARGET_SIZE:
            holds = share >= LIMIT_TARGET
            note = f">= {LIMIT_TARGET}: {verdict(holds)}"
            targets.append((f"BPR {size:,} links, {t} threads, >= {LIMIT_TARGET} of the "
                            "memory-limit probe's speed", holds, f"{share:.2f}"))
        rows.append([f"{size:,}", str(t), fmt(kernel_ns, "ns"), fmt(probe_ns, "ns"),
                     f"{share:.2f}", f"{min(ratios):.2f}-{max(ratios):.2f}", note])
        records.append({"size": size, "threads": t, "kernel_ns": kernel_ns, "probe_ns": probe_ns,
                        "share": share, "rounds": ratios})
    header = ["links", "threads", "flowkern bpr", "probe", "share of the limit",
              "range over rounds", "target"]
    if not args.targets:
        rows = [r[:-1] for r in rows]
        header = header[:-1]
    text = (f"How close BPR on {t} threads comes to the memory limit: time per link of bpr into "
            "the caller's array, and of a probe: a plain loop that reads the same five arrays "
            "and writes one, on the same threads (the faster of ordinary and streaming "
            "stores), which no kernel with this access pattern can beat. \"Share of the "
            "limit\" is the probe's time over bpr's (1.0: at the limit), the median over "
            f"{rounds} alternating rounds; memory bandwidth on a shared machine moves from "
            "one second to the next, hence the range.\n\n"
            + markdown_table(header, rows))
    return text, targets, records
