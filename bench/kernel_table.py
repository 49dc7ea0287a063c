"""The kernel tables: BPR over a range of link counts against NumPy's
expression, numexpr and a Numba prange loop, and row sums over a range of
shapes in C and Fortran order against NumPy, serially and with several
threads; run_benchmark() times them, render_tables() lays out the two tables
(with the targets' verdicts only for developers), and the records feed the
chart."""

from __future__ import annotations

import time

import numpy as np

import flowkern
from tables import faster, fmt, markdown_table, verdict
from timing import Case, bitwise_equal, measure, progress, seconds_of
from workload import BPR_EXPRESSION, SEED, generated_network

# Targets checked in the table.
SMALL_CALL_SIZE = 10
SMALL_CALL_RATIO = 1 / 3
LARGE_SERIAL_SIZE = 1_000_000
LARGE_SERIAL_RATIO = 0.95
NUMEXPR_FROM_SIZE = 10_000
SCALING_SIZE = 1_000_000
SCALING_UP_TO_THREADS = 8
SCALING_PER_THREAD = 0.75
# flowkern's bpr on all threads against Numba's prange loop on as many, both
# into the caller's array (the allocating pair is in the table itself).
NUMBA_TARGETS = {1_000_000: 0.35, 10_000_000: 0.3}


def bpr_cases(size, threads, numexpr, numba):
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
    if numba is not None:
        for t in [1, *threads]:
            cases.append(Case("numba", t, lambda: numba.bpr_new(flows, capacity, fftime, alpha, beta),
                              prepare=lambda t=t: numba.threads(t)))
        if size in NUMBA_TARGETS:
            # Into an output allocated once: the kernels without NumPy's
            # allocation of a fresh output, which both allocating calls pay.
            t = max([1, *threads])
            out_mine, out_numba = np.empty(size), np.empty(size)
            cases.append(Case("flowkern_into", t, lambda: flowkern.bpr(
                out_mine, flows, capacity, fftime, alpha, beta, t)))
            cases.append(Case("numba_into", t, lambda: numba.bpr_into(
                out_numba, flows, capacity, fftime, alpha, beta), prepare=lambda: numba.threads(t)))

    def check():
        serial = flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 1)
        same = all(bitwise_equal(serial, flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, t))
                   for t in threads)
        reference = numpy_expression()
        difference = float(np.max(np.abs(serial - reference) / np.abs(reference)))
        numba_same = None
        if numba is not None:
            numba.threads(max([1, *threads]))
            numba_same = bitwise_equal(serial, numba.bpr_new(flows, capacity, fftime, alpha, beta))
        return same, difference, numba_same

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
        return same, difference, None

    return cases, check, multiples.nbytes


def run_benchmark(args, threads, numexpr, numba):
    results = []
    checks = {"bitwise": True, "bpr_vs_numpy": 0.0, "rowsum_vs_numpy": 0.0, "numba_bitwise": None}
    groups = [("bpr", size) for size in args.sizes]
    groups += [("rowsum", (shape, order)) for shape in args.shapes for order in ("C", "F")]
    for index, (kernel, key) in enumerate(groups, 1):
        started = time.perf_counter()
        if kernel == "bpr":
            cases, check = bpr_cases(key, threads, numexpr, numba)
            label, nbytes = f"BPR {key:,} links", None
        else:
            cases, check, nbytes = rowsum_cases(*key, threads)
            label = f"row sums {key[0][0]}x{key[0][1]} {key[1]}-order"
        same, difference, numba_same = check()
        checks["bitwise"] = checks["bitwise"] and same
        if numba_same is not None:
            checks["numba_bitwise"] = (checks["numba_bitwise"] is not False) and numba_same
        checks[f"{kernel}_vs_numpy"] = max(checks[f"{kernel}_vs_numpy"], difference)
        repeats = measure(cases, args.repeat, args.min_sample)
        for case in cases:
            seconds = seconds_of(case)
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


def find(results, **fields):
    """The first record whose fields have these values, or None."""
    for record in results:
        if all(record.get(k) == v for k, v in fields.items()):
            return record
    return None


def ns_per_link(record):
    return record["seconds"] / record["size"] * 1e9


def bpr_rows(results, sizes, threads, targets):
    rows = []
    all_threads = max([1, *threads])
    for size in sizes:
        numpy_ = find(results, kernel="bpr", size=size, impl="numpy")
        serial = find(results, kernel="bpr", size=size, impl="flowkern", threads=1)
        for t in [1, *threads]:
            mine = find(results, kernel="bpr", size=size, impl="flowkern", threads=t)
            numexpr_t = find(results, kernel="bpr", size=size, impl="numexpr", threads=t)
            numba_t = find(results, kernel="bpr", size=size, impl="numba", threads=t)
            notes = []
            ratio = mine["seconds"] / numpy_["seconds"]
            if t == 1 and size == SMALL_CALL_SIZE:
                holds = ratio <= SMALL_CALL_RATIO
                notes.append(f"per call <= 1/3 of NumPy: {verdict(holds)}")
                targets.append((f"BPR {size} links, per call vs NumPy <= 1/3", holds, f"{ratio:.2f}"))
            if t == 1 and size == LARGE_SERIAL_SIZE:
                holds = ratio <= LARGE_SERIAL_RATIO
                notes.append(f"<= {LARGE_SERIAL_RATIO} of NumPy: {verdict(holds)}")
                targets.append((f"BPR {size:,} links, serial vs NumPy <= {LARGE_SERIAL_RATIO}", holds,
                                f"{ratio:.2f}"))
            if t > 1 and numexpr_t is not None and size >= NUMEXPR_FROM_SIZE:
                versus = mine["seconds"] / numexpr_t["seconds"]
                holds = versus < 1.0
                notes.append(f"faster than numexpr: {verdict(holds)}")
                targets.append((f"BPR {size:,} links, {t} threads, faster than numexpr", holds,
                                f"{versus:.2f}x numexpr's time"))
            if t > 1 and size == SCALING_SIZE and t <= SCALING_UP_TO_THREADS:
                per_thread = serial["seconds"] / mine["seconds"] / t
                holds = per_thread >= SCALING_PER_THREAD
                notes.append(f">= {SCALING_PER_THREAD}/thread: {verdict(holds)}")
                targets.append((f"BPR {size:,} links, {t} threads, speedup/thread >= "
                                f"{SCALING_PER_THREAD}", holds, f"{per_thread:.2f}"))
            if t == all_threads and size in NUMBA_TARGETS and numba_t is not None:
                into = find(results, kernel="bpr", size=size, impl="flowkern_into", threads=t)
                numba_into = find(results, kernel="bpr", size=size, impl="numba_into", threads=t)
                versus = into["seconds"] / numba_into["seconds"]
                holds = versus <= NUMBA_TARGETS[size]
                notes.append(f"bpr into the caller's array {fmt(ns_per_link(into), 'ns')}, Numba's "
                             f"loop into it {fmt(ns_per_link(numba_into), 'ns')}: "
                             f"<= {NUMBA_TARGETS[size]} of Numba: {verdict(holds)}")
                targets.append((f"BPR {size:,} links, {t} threads, bpr <= {NUMBA_TARGETS[size]} of "
                                "Numba's time", holds, f"{versus:.2f}"))
            rows.append([f"{size:,}", str(t), fmt(ns_per_link(mine), "ns"),
                         fmt(ns_per_link(numpy_), "ns") if t == 1 else "",
                         fmt(numexpr_t and ns_per_link(numexpr_t), "ns"),
                         fmt(numba_t and ns_per_link(numba_t), "ns"),
                         faster(numpy_["seconds"], mine["seconds"]),
                         faster(numexpr_t and numexpr_t["seconds"], mine["seconds"]),
                         faster(numba_t and numba_t["seconds"], mine["seconds"]),
                         "; ".join(notes)])
    return rows


def slow_team_note(results, impl, label, factor=10):
    """A sentence when a peer's team ran far slower than its own best at the
    same size: an OpenMP team waits for its slowest thread, and on a busy
    machine one of them is often off its processor."""
    slow = []
    for size in sorted({r["size"] for r in results if r["kernel"] == "bpr" and r["impl"] == impl}):
        records = [r for r in results if r["kernel"] == "bpr" and r["impl"] == impl
                   and r["size"] == size]
        best = min(r["seconds"] for r in records)
        slow += [(size, r["threads"]) for r in records if r["seconds"] > factor * best]
    if not slow:
        return ""
    cases = ", ".join(f"{t} threads at {size:,} links" for size, t in slow)
    return (f"{label} ran more than {factor} times slower than its own best at the same size "
            f"with {cases}: its team waits for its slowest thread, which on a machine that "
            "other programs keep busy is often off its processor; those ratios say more about "
            "the machine than about the loop.")


def rowsum_rows(results, shapes, threads, targets):
    rows = []
    for shape in shapes:
        for order in ("C", "F"):
            key = dict(kernel="rowsum", rows=shape[0], cols=shape[1], order=order)
            numpy_ = find(results, impl="numpy", **key)
            for t in [1, *threads]:
                mine = find(results, impl="flowkern", threads=t, **key)
                note = ""
                if t == 1:
                    ratio = mine["gbps"] / numpy_["gbps"]
                    holds = ratio >= 1.0
                    targets.append((f"row sums {shape[0]}x{shape[1]} {order}, serial >= NumPy", holds,
                                    f"{ratio:.2f}x NumPy's GB/s"))
                    note = f">= NumPy: {verdict(holds)}"
                rows.append([f"{shape[0]}x{shape[1]}", order, str(t), fmt(mine["gbps"], "GB/s"),
                             fmt(numpy_["gbps"], "GB/s") if t == 1 else "",
                             faster(numpy_["seconds"], mine["seconds"]), note])
    return rows


def render_tables(results, args, threads, show_targets):
    """(BPR table with its notes, row-sum table, targets); the tables have a
    target column only when show_targets is set."""
    targets = []
    bpr = bpr_rows(results, args.sizes, threads, targets)
    rowsum = rowsum_rows(results, args.shapes, threads, targets)
    bpr_header = ["links", "threads", "flowkern", "NumPy", "numexpr", "Numba",
                  "flowkern faster than NumPy", "than numexpr", "than Numba", "target"]
    rowsum_header = ["shape", "order", "threads", "flowkern", "NumPy", "flowkern faster than NumPy",
                     "target"]
    if not show_targets:
        bpr = [r[:-1] for r in bpr]
        rowsum = [r[:-1] for r in rowsum]
        bpr_header, rowsum_header = bpr_header[:-1], rowsum_header[:-1]
    bpr_text = markdown_table(bpr_header, bpr)
    note = slow_team_note(results, "numba", "Numba")
    if note:
        bpr_text += "\n\n" + note
    return bpr_text, markdown_table(rowsum_header, rowsum), targets
