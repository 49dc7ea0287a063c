"""Memory and buffer-export leaks of every module function, on every path.

Each case calls one function 10,000 times after a warm-up and requires:
  - the interpreter's count of allocated memory blocks unchanged, up to a
    small constant slack (a leak of one object per call shows as 10,000);
  - every argument's reference count unchanged (a leaked reference to an
    argument allocates nothing, so the block count alone would miss it);
  - no buffer export left behind: array arguments are memoryviews over
    bytearrays, and releasing each one afterwards fails while any export of
    it is still held.

The paths: success (serial and on a real thread team, positional and by
keyword), every kind of binding failure, a failed conversion at every
argument position (the exporter refusing a writable buffer, and the view's
own checks refusing a buffer it was granted), every `cores` failure, the
length refusals, a failure after the output was allocated, and the
zero-capacity error (serial and team, with the new array of bpr_new_array
dropped).
"""

import gc
import io
import struct
import sys
import warnings

import numpy as np
import pytest

import flowkern
from helpers import (MIN_ELEMENTS_PER_THREAD, MIN_LINKS_PER_THREAD, MODULE_SIGNATURES,
                     IntRaises, IntReturnsFloat)
from exporters import SlotExporter

# With PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no
# blocks: the paths are still walked, with the reference-count and export
# checks, but fewer times and without the block count.
BLOCKS_COUNTED = sys.getallocatedblocks() != 0
CALLS = 10_000 if BLOCKS_COUNTED else 300
WARM_UP = 200
SLACK_BLOCKS = 64

# ----------------------------------------------------------------- arguments

ROWS, COLS = 4, 3          # small calls
# Four threads' worth of work: teams of four (a native test keeps it so).
TEAM_LINKS = 4 * MIN_LINKS_PER_THREAD
TEAM_COLS = 8
TEAM_ROWS = 4 * MIN_ELEMENTS_PER_THREAD // TEAM_COLS


def doubles(values, shape=None):
    """A writable float64 memoryview over a bytearray of its own."""
    raw = memoryview(bytearray(struct.pack(f"{len(values)}d", *values)))
    return raw.cast("d", shape) if shape else raw.cast("d")


def vector(n, value=1.0):
    return doubles([value] * n)


def matrix(rows, cols):
    return doubles([float(i % 7) for i in range(rows * cols)], (rows, cols))


def read_only_vector(n):
    return memoryview(bytes(8 * n)).cast("d")


def read_only_matrix(rows, cols):
    return memoryview(bytes(8 * rows * cols)).cast("d", (rows, cols))


def float32_vector(n):
    return memoryview(bytearray(4 * n)).cast("f")


def float32_matrix(rows, cols):
    return memoryview(bytearray(4 * rows * cols)).cast("f", (rows, cols))


class StrictIntSubclass(int):
    """Not int itself: an __int__ returning it takes the deprecated path."""


class IntReturnsSubclass:
    def __int__(self):
        return StrictIntSubclass(1)


# What each parameter is: a 1-D output, a 1-D input, a 2-D input, cores.
# pure_python takes no typed views and no cores; its cases stand apart.
SIGNATURES = {f: p for f, p in MODULE_SIGNATURES.items() if f != "pure_python"}
BPR_INPUT_VALUES = {"link_flows": 3.0, "capacity": 2.0, "fftime": 1.5, "alpha": 0.15, "beta": 4.0}


def good_value(parameter, team=False):
    """A valid argument; `team` sizes it for a real thread team."""
    links = TEAM_LINKS if team else ROWS
    rows, cols = (TEAM_ROWS, TEAM_COLS) if team else (ROWS, COLS)
    if parameter == "cores":
        return 4 if team else 1
    if parameter == "multiples":
        return matrix(rows, cols)
    if parameter == "totals":
        return vector(rows, 0.0)
    return vector(links, BPR_INPUT_VALUES.get(parameter, 0.0))


def good_arguments(function, team=False):
    return [good_value(p, team) for p in SIGNATURES[function]]


def bad_view_values(parameter, first):
    """(label, factory, exception) for a view argument that must be refused.

    Every position gets one refusal by the exporter (read-only) and one by
    the view's checks after the buffer was granted (float32); the first
    array position also gets the other kinds of refusal.
    """
    two_d = parameter == "multiples"
    cases = [
        ("read-only", (lambda: read_only_matrix(ROWS, COLS)) if two_d
         else (lambda: read_only_vector(ROWS)), BufferError),
        ("float32", (lambda: float32_matrix(ROWS, COLS)) if two_d
         else (lambda: float32_vector(ROWS)), ValueError),
    ]
    if first:
        cases += [
            ("list", lambda: [1.0] * ROWS, (TypeError, AttributeError)),
            ("wrong ndim", (lambda: vector(ROWS)) if two_d else (lambda: matrix(ROWS, COLS)),
             ValueError),
            ("item size", lambda: np.zeros((ROWS, COLS) if two_d else ROWS, np.longdouble),
             ValueError),
        ]
    return cases


CORES_FAILURES = [
    ("str", lambda: "4", TypeError),
    ("overflow", lambda: 2**31, OverflowError),
    ("__int__ raises", IntRaises, RuntimeError),
    ("__int__ returns float", IntReturnsFloat, TypeError),
]


def build_cases():
    """(id, function, factory of (args, kwargs), expected result or exception)."""
    cases = []
    for function, parameters in SIGNATURES.items():
        returns_array = function in ("bpr_new_array", "sum_axis1_parallel")
        success = np.ndarray if returns_array else type(None)

        def positional(args, function=function):
            return lambda: (args(), {})

        cases.append((f"{function}-ok", function, positional(lambda f=function: good_arguments(f)),
                      success))
        if "cores" in parameters:
            cases.append((f"{function}-ok-team", function,
                          positional(lambda f=function: good_arguments(f, team=True)), success))
            cases.append((f"{function}-ok-int-subclass-cores", function,
                          positional(lambda f=function, c=parameters.index("cores"):
                                     good_arguments(f)[:c] + [IntReturnsSubclass()]),
                          success))
        cases.append((f"{function}-ok-keywords", function,
                      lambda f=function, ps=parameters: ([], dict(zip(ps, good_arguments(f)))),
                      success))

        # Binding failures.
        cases += [
            (f"{function}-too-few", function,
             lambda f=function: (good_arguments(f)[:-1], {}), TypeError),
            (f"{function}-unexpected-keyword", function,
             lambda f=function: (good_arguments(f), {"gamma": 1}), TypeError),
            (f"{function}-multiple-values", function,
             lambda f=function, p=parameters[0]: (good_arguments(f), {p: None}), TypeError),
            (f"{function}-non-string-keyword", function,
             lambda f=function: (good_arguments(f), {1: 2}), TypeError),
        ]

        # A refused conversion at every position.
        views = [p for p in parameters if p != "cores"]
        for position, parameter in enumerate(parameters):
            if parameter == "cores":
                for label, make, error in CORES_FAILURES:
                    cases.append((f"{function}-cores-{label}", function,
                                  lambda f=function, i=position, m=make:
                                  (replaced(good_arguments(f), i, m()), {}), error))
                continue
            for label, make, error in bad_view_values(parameter, parameter == views[0]):
                cases.append((f"{function}-{parameter}-{label}", function,
                              lambda f=function, i=position, m=make:
                              (replaced(good_arguments(f), i, m()), {}), error))

    # Length refusals, and pure_python's own paths.
    cases += [
        ("bpr_cython-short-capacity", "bpr_cython",
         lambda: (replaced(good_arguments("bpr_cython"), 2, vector(ROWS - 1, 2.0)), {}), ValueError),
        ("bpr-short-beta", "bpr",
         lambda: (replaced(good_arguments("bpr"), 5, vector(ROWS - 1, 4.0)), {}), ValueError),
        ("bpr-none-input", "bpr",
         lambda: (replaced(good_arguments("bpr"), 1, None), {}), ValueError),
        ("bpr_new_array-short-alpha", "bpr_new_array",
         lambda: (replaced(good_arguments("bpr_new_array"), 3, vector(ROWS - 1, 0.1)), {}),
         ValueError),
        ("sum_axis1_cython-long-totals", "sum_axis1_cython",
         lambda: (replaced(good_arguments("sum_axis1_cython"), 0, vector(ROWS + 1)), {}), ValueError),
        ("sum_axis1_pre_allocated-long-totals", "sum_axis1_pre_allocated",
         lambda: (replaced(good_arguments("sum_axis1_pre_allocated"), 0, vector(ROWS + 1)), {}),
         ValueError),
        ("sum_axis1_parallel-none", "sum_axis1_parallel",
         lambda: ([None, 2], {}), AttributeError),
        ("pure_python-floats", "pure_python", lambda: ([3.0, 2.0, 1.5, 0.15, 4.0], {}), float),
        ("pure_python-arrays", "pure_python",
         lambda: ([np.full(ROWS, v) for v in (3.0, 2.0, 1.5, 0.15, 4.0)], {}), np.ndarray),
        ("pure_python-zero-division", "pure_python",
         lambda: ([3.0, 0.0, 1.5, 0.15, 4.0], {}), ZeroDivisionError),
        ("pure_python-too-few", "pure_python", lambda: ([1.0] * 4, {}), TypeError),
        ("pure_python-keywords", "pure_python",
         lambda: ([], dict(zip(["link_flows", "capacity", "fftime", "alpha", "beta"],
                               [3.0, 2.0, 1.5, 0.15, 4.0]))), float),
    ]
    return cases


def replaced(values, index, value):
    values[index] = value
    return values


CASES = build_cases()


# ------------------------------------------------------------------ measuring

def call_repeatedly(function, args, kwargs, expected, times):
    if isinstance(expected, type) and issubclass(expected, BaseException) or \
            isinstance(expected, tuple):
        for _ in range(times):
            try:
                function(*args, **kwargs)
            except expected:
                pass
    else:
        for _ in range(times):
            function(*args, **kwargs)


def check_first_outcome(function, args, kwargs, expected):
    """The case really takes the path it is named after."""
    try:
        result = function(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - compared with the expectation below
        assert isinstance(expected, tuple) or issubclass(expected, BaseException), \
            f"unexpected {exc!r}"
        assert isinstance(exc, expected), f"expected {expected}, got {exc!r}"
        return
    assert isinstance(result, expected), f"expected {expected}, got {result!r}"


def reference_counts(values):
    """Reference counts of the arguments that only this test refers to
    (small ints, strings and None are shared with the whole interpreter)."""
    return [sys.getrefcount(v) for v in values if not isinstance(v, (int, str, type(None)))]


def growth_over_calls(function, args, kwargs, expected):
    """Blocks gained and reference counts before/after over CALLS calls."""
    values = list(args) + list(kwargs.values())
    call_repeatedly(function, args, kwargs, expected, WARM_UP)
    gc.collect()
    references = reference_counts(values)
    before = sys.getallocatedblocks()
    call_repeatedly(function, args, kwargs, expected, CALLS)
    gc.collect()
    gained = sys.getallocatedblocks() - before if BLOCKS_COUNTED else 0
    return gained, references, reference_counts(values)


@pytest.mark.parametrize("case_id, name, make, expected", CASES, ids=[c[0] for c in CASES])
def test_no_leak(case_id, name, make, expected):
    function = getattr(flowkern, name)
    args, kwargs = make()
    with warnings.catch_warnings():
        # The int-subclass cores case warns on every call.
        warnings.simplefilter("ignore", DeprecationWarning)
        check_first_outcome(function, args, kwargs, expected)
        gained, refs_before, refs_after = growth_over_calls(function, args, kwargs, expected)

    assert gained <= SLACK_BLOCKS, f"{gained} blocks gained over {CALLS} calls"
    assert refs_after == refs_before, "an argument's reference count changed"
    for value in list(args) + list(kwargs.values()):
        if isinstance(value, memoryview):
            value.release()  # BufferError while an export is still held


# ------------------------------------------ an exporter whose release runs code

# bpr_cython's six views over exporters whose release runs Python code, on the
# way out of a success, of a refused cores (six views held) and of a refused
# format (the fourth export given back at once, the first three afterwards).
RELEASE_RUNS_CODE = {
    "ok": (1, None, type(None)),
    "cores-refused": ("x", None, TypeError),
    "format-refused": (1, 3, ValueError),
}


@pytest.mark.parametrize("cores, refused, expected", RELEASE_RUNS_CODE.values(),
                         ids=RELEASE_RUNS_CODE.keys())
def test_no_leak_with_a_release_that_runs_python_code(cores, refused, expected):
    exporters = [SlotExporter([BPR_INPUT_VALUES.get(p, 0.0)] * ROWS,
                              fmt="f" if i == refused else "d")
                 for i, p in enumerate(SIGNATURES["bpr_cython"][:6])]
    args = exporters + [cores]
    check_first_outcome(flowkern.bpr_cython, args, {}, expected)

    gained, refs_before, refs_after = growth_over_calls(flowkern.bpr_cython, args, {}, expected)

    assert gained <= SLACK_BLOCKS, f"{gained} blocks gained over {CALLS} calls"
    assert refs_after == refs_before, "an argument's reference count changed"
    calls = 1 + WARM_UP + CALLS
    acquired = len(exporters) if refused is None else refused + 1
    assert [e.releases for e in exporters] == [calls] * acquired + [0] * (6 - acquired)
    assert [e.outstanding for e in exporters] == [0] * 6


# -------------------------------------------------------- zero-capacity error

class Discard(io.TextIOBase):
    """A stream that keeps nothing, so printing allocates nothing lasting."""

    def writable(self):
        return True

    def write(self, text):
        return len(text)


@pytest.mark.parametrize("cores, links", [(1, ROWS), (4, TEAM_LINKS)], ids=["serial", "team"])
@pytest.mark.parametrize("name", ["bpr_cython", "bpr", "bpr_new_array"])
def test_zero_capacity_error_does_not_leak(monkeypatch, name, cores, links):
    reports = [0]

    def count_report(unraisable):
        reports[0] += 1

    monkeypatch.setattr(sys, "unraisablehook", count_report)
    monkeypatch.setattr(sys, "stderr", Discard())
    arguments = {p: good_value(p) for p in SIGNATURES[name]}
    for p in arguments:
        if p != "cores":
            arguments[p] = vector(links, BPR_INPUT_VALUES.get(p, 0.0))
    arguments["cores"] = cores
    zeros = struct.pack(f"{links // 2}d", *([0.0] * (links // 2)))
    arguments["capacity"].cast("B")[8 * (links // 2):] = zeros  # second half zero
    args = list(arguments.values())
    function = getattr(flowkern, name)

    check_first_outcome(function, args, {}, ZeroDivisionError)
    gained, refs_before, refs_after = growth_over_calls(function, args, {}, ZeroDivisionError)

    assert reports[0] == 0, "reported as unraisable"
    assert gained <= SLACK_BLOCKS, f"{gained} blocks gained over {CALLS} calls"
    assert refs_after == refs_before
    for value in args:
        if isinstance(value, memoryview):
            value.release()
