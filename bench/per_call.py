"""The per-call table: small calls against NumPy, where the cost of a call
itself shows, with the parts of a small BPR call timed beside them and the C++
probe of one view's acquisition and release (bench/view_probe.py)."""

from __future__ import annotations

import subprocess

import numpy as np

import flowkern
from tables import fmt, held_count, markdown_table, verdict
from timing import Case, measure, progress, seconds_of
from workload import SEED, generated_network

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
    interleaved in one run, and the view probe; returns (text, targets), the
    text ending with how many of the targets hold."""
    cases = per_call_cases()
    measure(cases, max(args.repeat, 7), args.min_sample)
    seconds = {case.impl: seconds_of(case) for case in cases}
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
    header = ["call", "flowkern", "reference", "time / reference's", "target"]
    if not args.targets:
        header = header[:-1]
        rows = [r[:-1] for r in rows]
    references = ", ".join(sorted({reference for _, reference, _ in PER_CALL_TARGETS}))
    text = ("Per-call cost of small calls, where the call itself is the work (median of "
            "interleaved repeats; references: " + references
            + "; the C++ probe compares one view's acquisition and release with "
            "PyObject_GetBuffer(PyBUF_RECORDS) and release of the same NumPy array):\n\n"
            + markdown_table(header, rows))
    if args.targets:
        text += f"\n\nPer-call targets: {held_count(targets)} of {len(targets)} hold."
    return text, targets
