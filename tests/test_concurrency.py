"""Many Python threads calling every module function at once.

16 threads make 1,000 calls each, walking through every function with
`cores` of 1, 2, 4 and 0, on inputs that all threads share (writable arrays
that nobody writes) and outputs of their own. Every result must be bitwise
the one that a lone caller gets; no call may hang; the inputs stay as they
were; a zero-capacity call raises its ZeroDivisionError in its own thread,
with nothing handed to the unraisable hook that the whole process shares;
and refused calls keep raising their own exception with their own traceback
entry.
"""

import io
import sys
import threading

import numpy as np

import flowkern
from helpers import MIN_ELEMENTS_PER_THREAD, MIN_LINKS_PER_THREAD

THREADS = 16
CALLS_PER_THREAD = 1_000
CORES = [1, 2, 4, 0]
JOIN_TIMEOUT = 120.0

# Four threads' worth of work: teams of four (a native test keeps it so).
LINKS = 4 * MIN_LINKS_PER_THREAD
COLS = 128
ROWS = 4 * MIN_ELEMENTS_PER_THREAD // COLS
ZERO_AT = 700          # the zero capacity of the zero-capacity inputs
SENTINEL = -3.5

rng = np.random.default_rng(20240611)
FLOWS = rng.uniform(0.0, 3000.0, LINKS)
CAPACITY = rng.uniform(500.0, 2500.0, LINKS)
FFTIME = rng.uniform(0.5, 20.0, LINKS)
ALPHA = rng.uniform(0.1, 1.0, LINKS)
BETA = rng.uniform(1.0, 6.0, LINKS)
CAPACITY_WITH_ZERO = CAPACITY.copy()
CAPACITY_WITH_ZERO[ZERO_AT] = 0.0
MULTIPLES = rng.standard_normal((ROWS, COLS)) * 1e3
BPR_INPUTS = (FLOWS, CAPACITY, FFTIME, ALPHA, BETA)
SHARED = BPR_INPUTS + (CAPACITY_WITH_ZERO, MULTIPLES)


def bits(a):
    return np.asarray(a).view(np.int64)


# Each kind of call: (name, call(output, cores) -> array to compare with the
# reference). Outputs are the calling thread's own.
def bpr_cython(out, cores):
    flowkern.bpr_cython(out, *BPR_INPUTS, cores)
    return out


def bpr(out, cores):
    flowkern.bpr(out, *BPR_INPUTS, cores)
    return out


def bpr_new_array(out, cores):
    return flowkern.bpr_new_array(*BPR_INPUTS, cores)


def pure_python(out, cores):
    return flowkern.pure_python(*BPR_INPUTS)


def sum_axis1_cython_single_thread(out, cores):
    flowkern.sum_axis1_cython_single_thread(out, MULTIPLES)
    return out


def sum_axis1_cython(out, cores):
    flowkern.sum_axis1_cython(out, MULTIPLES, cores)
    return out


def sum_axis1_pre_allocated(out, cores):
    flowkern.sum_axis1_pre_allocated(out, MULTIPLES)
    return out


def sum_axis1_parallel(out, cores):
    return flowkern.sum_axis1_parallel(MULTIPLES, cores)


def sum_axis1_parallel_pre_allocated(out, cores):
    flowkern.sum_axis1_parallel_pre_allocated(out, MULTIPLES, cores)
    return out


CALLS = [bpr_cython, bpr, bpr_new_array, pure_python, sum_axis1_cython_single_thread,
         sum_axis1_cython, sum_axis1_pre_allocated, sum_axis1_parallel,
         sum_axis1_parallel_pre_allocated]
OUTPUT_LENGTH = {call: LINKS if call.__name__.startswith(("bpr", "pure")) else ROWS
                 for call in CALLS}


def zero_capacity(out, cores):
    """The output as the failed call left it; None unless the call raised."""
    try:
        flowkern.bpr_cython(out, FLOWS, CAPACITY_WITH_ZERO, FFTIME, ALPHA, BETA, cores)
    except ZeroDivisionError as exc:
        return out if str(exc) == "float division" else None
    return None


def refused(out, cores):
    """A conversion failure: float32 totals."""
    try:
        flowkern.sum_axis1_cython(np.zeros(ROWS, np.float32), MULTIPLES, cores)
    except ValueError as exc:
        return exc
    return None


KINDS = CALLS + [zero_capacity, refused]


class Discard(io.TextIOBase):
    def writable(self):
        return True

    def write(self, text):
        return len(text)


def lone_results():
    """Every call's result for a lone caller, serial."""
    results = {}
    for call in CALLS:
        out = np.full(OUTPUT_LENGTH[call], SENTINEL)
        results[call] = bits(call(out, 1)).copy()
    return results


def check_zero_capacity(got, reference, cores):
    """Serial: links before the zero written, the rest untouched. Team: every
    link written correctly or untouched, the zero-capacity one untouched."""
    untouched = bits(np.full(LINKS, SENTINEL))
    if cores <= 1:
        want = np.concatenate([reference[:ZERO_AT], untouched[ZERO_AT:]])
        return np.array_equal(got, want)
    fine = (got == reference) | (got == untouched)
    return bool(fine.all()) and got[ZERO_AT] == untouched[ZERO_AT]


def test_sixteen_threads_calling_everything(monkeypatch):
    monkeypatch.setattr(sys, "stderr", Discard())
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    reference = lone_results()
    shared_before = [a.copy() for a in SHARED]
    reports.clear()
    start = threading.Barrier(THREADS)
    zero_calls = [0] * THREADS
    problems = []

    def worker(index):
        outputs = {kind: np.empty(OUTPUT_LENGTH.get(kind, LINKS)) for kind in KINDS}
        start.wait()
        try:
            for i in range(CALLS_PER_THREAD):
                kind = KINDS[(index + i) % len(KINDS)]
                cores = CORES[(index * 3 + i) % len(CORES)]
                out = outputs[kind]
                out.fill(SENTINEL)
                got = kind(out, cores)
                if kind is zero_capacity:
                    zero_calls[index] += 1
                    ok = got is not None and check_zero_capacity(
                        bits(got), reference[bpr_cython], cores)
                elif kind is refused:
                    ok = (isinstance(got, ValueError) and "'float'" in str(got)
                          and got.__traceback__.tb_next.tb_frame.f_code.co_name
                          == "flowkern.sum_axis1_cython")
                else:
                    ok = np.array_equal(bits(got), reference[kind])
                if not ok:
                    problems.append(f"thread {index} call {i}: {kind.__name__} cores={cores}")
        except Exception as exc:  # noqa: BLE001 - reported by the main thread
            problems.append(f"thread {index}: {exc!r}")

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not [t for t in threads if t.is_alive()], "calls still running: deadlock?"

    assert not problems, "\n".join(problems[:20])
    assert sum(zero_calls) > 0
    assert reports == []
    for before, after in zip(shared_before, SHARED):
        assert np.array_equal(bits(before), bits(after)), "a shared input was written"
