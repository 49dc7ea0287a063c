"""BPR travel times: bpr_cython, bpr and bpr_new_array.

The reference evaluates the element step with Python floats (plain IEEE
binary64 operations, each rounded on its own) and the C library's pow, in
the kernel's order: r = f / c; p = pow(r, b); p = p * a; p = p + 1.0;
p = p * t.  Results are compared bit for bit.
"""

import ctypes
import json
import platform
import sys
import traceback
import types
import weakref

import numpy as np
import pytest

import flowkern
from helpers import (MXCSR_DAZ, MXCSR_FTZ, assert_same_bits, csr_library, is_sentinel,
                     module_entries, references_unchanged, run_python, sentinel_array,
                     writes_seen_while_running)

_libm = ctypes.CDLL("libm.so.6")
c_pow = _libm.pow
c_pow.restype = ctypes.c_double
c_pow.argtypes = [ctypes.c_double, ctypes.c_double]


ENTRIES = ["bpr_cython", "bpr", "bpr_new_array"]
OUTPUT_NAME = {
    "bpr_cython": "congested_time",
    "bpr": "congested_times",
    "bpr_new_array": "congested_times",
}
INPUT_NAMES = ["link_flows", "capacity", "fftime", "alpha", "beta"]
ALL_CORES = [1, 0, -3, 2, 16, 2**31 - 1]
SERIAL_CORES = [1, 0, -3]
PARALLEL_CORES = [2, 4, 16, 2**31 - 1]

N = 100_003  # large enough for a real thread team


# ---------------------------------------------------------------- helpers

def bpr_reference(f, c, t, a, b):
    out = []
    for fi, ci, ti, ai, bi in zip(f.tolist(), c.tolist(), t.tolist(),
                                  a.tolist(), b.tolist()):
        r = fi / ci
        p = c_pow(r, bi)
        p = p * ai
        p = p + 1.0
        p = p * ti
        out.append(p)
    return np.array(out, dtype=np.float64)


def strided(x, step):
    """A view holding x's values at every |step|-th element of a larger
    buffer (walked backwards for a negative step); the gaps hold 0.0, so a
    kernel that reads a gap as a capacity would report a zero."""
    buf = np.zeros(len(x) * abs(step))
    view = buf[::step]
    view[:] = x
    return view


def run(entry, arrays, cores, out=None):
    """Calls `entry`; returns its output array."""
    f, c, t, a, b = arrays
    if entry == "bpr_new_array":
        result = flowkern.bpr_new_array(f, c, t, a, b, cores)
        assert isinstance(result, np.ndarray)
        assert result.dtype == np.float64 and result.shape == (len(f),)
        return result
    if out is None:
        out = sentinel_array(len(f))
    assert getattr(flowkern, entry)(out, f, c, t, a, b, cores) is None
    return out


def make_inputs(n, seed):
    """Ordinary link data with IEEE edge values mixed in; no zero capacity."""
    rng = np.random.default_rng(seed)

    def sprinkle(x, edge_values, share=0.06):
        pick = rng.random(n) < share
        x[pick] = rng.choice(np.array(edge_values), pick.sum())
        return x

    f = sprinkle(rng.uniform(0.0, 3e4, n),
                 [0.0, -0.0, -1234.5, np.inf, -np.inf, np.nan, 1e308, 5e-324])
    c = sprinkle(rng.uniform(100.0, 2e4, n),
                 [np.nan, np.inf, -np.inf, -500.0, 5e-324, 1e-300, 1e308])
    t = sprinkle(rng.uniform(0.1, 30.0, n),
                 [0.0, -0.0, -3.0, np.inf, np.nan, 1e308])
    a = sprinkle(np.full(n, 0.15),
                 [0.0, -0.0, -0.15, np.inf, -np.inf, np.nan, 1e300, 0.83])
    b = sprinkle(rng.choice(np.array([4.0, 2.0, 1.0, 3.7]), n),
                 [0.0, -0.0, 0.5, -2.0, 2.5, 3.0, np.inf, -np.inf, np.nan,
                  1e10, 1e-3])
    return f, c, t, a, b


@pytest.fixture(scope="module")
def data():
    arrays = make_inputs(N, seed=20240611)
    return arrays, bpr_reference(*arrays)


@pytest.fixture
def reports(monkeypatch):
    """The unraisable reports made during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


LAST_EXCEPTION = ("last_type", "last_value", "last_traceback", "last_exc")

# The module's traceback entries on a zero capacity, outermost first: the
# division in bpr_cython, under the kernel call of the entry points.
ZERO_DIVISION_ENTRIES = {
    "bpr_cython": [("flowkern.bpr_cython", "bpr", 50)],
    "bpr": [("flowkern.bpr", "bpr", 36), ("flowkern.bpr_cython", "bpr", 50)],
    "bpr_new_array": [("flowkern.bpr_new_array", "bpr", 23), ("flowkern.bpr_cython", "bpr", 50)],
}


def forget_last_exception():
    for name in LAST_EXCEPTION:
        if hasattr(sys, name):
            delattr(sys, name)


@pytest.fixture
def new_arrays(monkeypatch):
    """Weak references to the arrays that bpr_new_array allocates."""
    made = []

    def zeros(*args):
        array = np.zeros(*args)
        made.append(weakref.ref(array))
        return array

    monkeypatch.setattr(flowkern, "np", types.SimpleNamespace(zeros=zeros, float64=np.float64))
    return made


def run_to_zero_division(entry, arrays, cores, new_arrays):
    """Calls `entry`, which must raise ZeroDivisionError; returns the
    exception info and the output (None for bpr_new_array, whose array must
    be gone with the failed call)."""
    out = sentinel_array(len(arrays[0]))
    forget_last_exception()
    with pytest.raises(ZeroDivisionError) as excinfo:
        if entry == "bpr_new_array":
            flowkern.bpr_new_array(*arrays, cores)
        else:
            getattr(flowkern, entry)(out, *arrays, cores)
    if entry == "bpr_new_array":
        assert len(new_arrays) == 1 and new_arrays[0]() is None
        out = None
    return excinfo, out


def assert_zero_division_raised(excinfo, entry, reports, capfd):
    """Raised to the caller with the module's entries, and nothing else:
    no printing, no unraisable report, no sys.last_*."""
    assert str(excinfo.value) == "float division"
    entries = [(fr.name, fr.filename, fr.lineno)
               for fr in traceback.extract_tb(excinfo.tb) if fr.name.startswith("flowkern.")]
    assert entries == ZERO_DIVISION_ENTRIES[entry]
    assert_silent(reports, capfd)
    assert not [name for name in LAST_EXCEPTION if hasattr(sys, name)]


def assert_silent(reports, capfd):
    assert reports == []
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------- exactness

@pytest.mark.parametrize("cores", ALL_CORES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_matches_reference_bitwise(entry, cores, data, reports, capfd):
    arrays, expected = data
    out = run(entry, arrays, cores)
    assert_same_bits(out, expected)
    assert_silent(reports, capfd)


def test_thread_count_does_not_change_a_bit(data):
    arrays, _ = data
    serial = run("bpr_cython", arrays, 1).tobytes()
    for entry in ENTRIES:
        for cores in ALL_CORES:
            assert run(entry, arrays, cores).tobytes() == serial, (entry, cores)


LAYOUTS = [(entry, out_step, in_step)
           for entry in ENTRIES
           for out_step in ([1] if entry == "bpr_new_array" else [1, 2, -1, -3])
           for in_step in [1, 3, -1, -2]
           if (out_step, in_step) != (1, 1)]


@pytest.mark.parametrize("cores", [1, 4])
@pytest.mark.parametrize("entry, out_step, in_step", LAYOUTS)
def test_strided_and_reversed_arrays(entry, out_step, in_step, cores, data,
                                     reports, capfd):
    arrays, expected = data
    inputs = [strided(x, in_step) for x in arrays]
    out = None
    if entry != "bpr_new_array":
        buf = sentinel_array(N * abs(out_step))
        out = buf[::out_step]
    result = run(entry, inputs, cores, out)
    assert_same_bits(result, expected)
    if out is not None:
        # nothing outside the output's own elements is touched
        gaps = np.ones(buf.size, dtype=bool)
        gaps[np.arange(buf.size)[::out_step]] = False
        assert is_sentinel(buf[gaps]).all()
    assert_silent(reports, capfd)


@pytest.mark.parametrize("cores", [1, -3, 2, 4, 16])
@pytest.mark.parametrize("entry", ["bpr_cython", "bpr"])
def test_output_is_link_flows_in_place(entry, cores, data, reports, capfd):
    (f, c, t, a, b), expected = data
    flows = f.copy()
    getattr(flowkern, entry)(flows, flows, c, t, a, b, cores)
    assert_same_bits(flows, expected)
    assert_silent(reports, capfd)


@pytest.mark.parametrize("cores", [1, 4])
@pytest.mark.parametrize("entry", ENTRIES)
def test_inputs_longer_than_output(entry, cores, data, reports, capfd):
    (f, c, t, a, b), expected = data
    tail = 11

    def longer(x, fill):
        return np.concatenate([x, np.full(tail, fill)])

    # zero capacities past the end would be reported if they were read
    c, t, a, b = longer(c, 0.0), longer(t, np.nan), longer(a, np.nan), longer(b, 1.0)
    if entry != "bpr_new_array":
        f = longer(f, np.nan)
        out = sentinel_array(N)
        getattr(flowkern, entry)(out, f, c, t, a, b, cores)
    else:
        out = flowkern.bpr_new_array(f, c, t, a, b, cores)
    assert_same_bits(out, expected)
    assert_silent(reports, capfd)


@pytest.mark.parametrize("cores", [1, 4])
def test_documented_edge_cases(cores, reports, capfd):
    nan = np.nan
    #          flows  capacity  fftime  alpha  beta    expected
    cases = [
        (5.0,    nan,     2.0,  0.15,  0.0,   (1 * 0.15 + 1) * 2.0),
        (5.0,    nan,     2.0,  0.15,  4.0,   nan),
        (0.0,    100.0,   3.0,  0.15,  0.0,   (0.15 + 1) * 3.0),
        (0.0,    100.0,   3.0,  0.15,  4.0,   3.0),
        (nan,    100.0,   3.0,  0.5,   0.0,   (0.5 + 1) * 3.0),
        (-0.0,   100.0,   3.0,  0.15,  1.0,   3.0),
        (-50.0,  100.0,   2.0,  1.0,   0.5,   nan),
        (-50.0,  100.0,   2.0,  1.0,   3.0,   (-0.125 + 1) * 2.0),
        (1e308,  1e-10,   1.0,  0.15,  2.0,   np.inf),
    ]
    cols = [np.array(col, dtype=np.float64) for col in zip(*cases)]
    f, c, t, a, b, expected = cols
    for entry in ENTRIES:
        assert_same_bits(run(entry, (f, c, t, a, b), cores), expected)
    assert_silent(reports, capfd)


# (flows / capacity, beta) on which the C library's pow reports an error, and
# their neighbours: pow's error handling (errno, and whether the results pass
# through an error handler) differs between builds and symbol versions of the
# C library, while the results must stay the bits of the process's pow.
POW_ERROR_OPERANDS = [
    (1e300, 2.0), (-1e300, 3.0), (-1e300, 2.0), (2.0, 1024.0), (2.0, 1023.0),  # overflow
    (1e-300, 2.0), (-1e-300, 3.0), (5e-324, 1.5), (2.0, -1075.0), (2.0, -1074.0),  # underflow
    (0.0, -1.0), (-0.0, -1.0), (-0.0, -2.0), (0.0, -0.5), (-0.0, -np.inf),  # zero, negative power
    (-2.0, 0.5), (-1e-3, 2.5), (-np.inf, 0.5), (-1.0, 1e-300),  # negative, non-integer power
    (np.nan, 0.0), (1.0, np.nan), (np.nan, 2.0), (-1.0, np.inf), (np.inf, -1.0), (-np.inf, 3.0),
]


@pytest.mark.parametrize("cores", [1, 4])
def test_pow_error_operands_give_the_process_pow_bits(cores, reports, capfd):
    # Among ordinary links, at every position of a vector group, with alpha
    # of both signs so that the sign of an infinite power shows.
    n = 16 * len(POW_ERROR_OPERANDS) * 2 + 5
    rng = np.random.default_rng(31)
    f = rng.uniform(10.0, 900.0, n)
    b = np.full(n, 4.0)
    at = np.flatnonzero(np.arange(n) % 3 != 1)
    x, beta = (np.array(col) for col in zip(*POW_ERROR_OPERANDS))
    f[at] = np.resize(x, at.size)
    b[at] = np.resize(beta, at.size)
    c = np.ones(n)
    t = np.ones(n)
    a = np.where(np.arange(n) % 4 < 2, 1.0, -1.0)
    expected = bpr_reference(f, c, t, a, b)
    for entry in ENTRIES:
        got = run(entry, (f, c, t, a, b), cores)
        differ = np.flatnonzero(got.view(np.uint64) != expected.view(np.uint64))
        assert differ.size == 0, (f"{entry}: {differ.size} links differ, first flows={f[differ[0]]!r}, "
                                  f"beta={b[differ[0]]!r}: {got[differ[0]]!r} != {expected[differ[0]]!r}")
    assert_silent(reports, capfd)


@pytest.mark.parametrize("cores", [1, 4])
@pytest.mark.parametrize("empty", ["array", "None"])
def test_empty_output_does_nothing(empty, cores, reports, capfd):
    out = None if empty == "None" else np.empty(0)
    assert flowkern.bpr_cython(out, None, None, None, None, None, cores) is None
    assert flowkern.bpr(out, None, None, None, None, None, cores) is None
    result = flowkern.bpr_new_array(np.empty(0), None, None, None, None, cores)
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.float64 and result.shape == (0,)
    assert_silent(reports, capfd)


# ---------------------------------------------------------------- zero capacity

def small_inputs(n=10):
    f, c, t, a, b = (x[:n].copy() for x in make_inputs(n, seed=5))
    c[:] = np.linspace(500.0, 9000.0, n)
    return [f, c, t, a, b]


@pytest.mark.parametrize("zero", [0.0, -0.0])
@pytest.mark.parametrize("cores", SERIAL_CORES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_serial_stops_at_first_zero_capacity(entry, cores, zero, reports, capfd, new_arrays):
    arrays = small_inputs()
    expected = bpr_reference(*arrays)
    arrays[1][3] = zero
    arrays[1][7] = zero
    excinfo, out = run_to_zero_division(entry, arrays, cores, new_arrays)
    assert_zero_division_raised(excinfo, entry, reports, capfd)
    if out is not None:
        assert_same_bits(out[:3], expected[:3])
        assert is_sentinel(out[3:]).all()


@pytest.mark.parametrize("cores", PARALLEL_CORES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_parallel_every_capacity_zero(entry, cores, data, reports, capfd, new_arrays):
    (f, _, t, a, b), _ = data
    c = np.zeros(N)
    c[1::2] = -0.0
    excinfo, out = run_to_zero_division(entry, (f, c, t, a, b), cores, new_arrays)
    assert_zero_division_raised(excinfo, entry, reports, capfd)
    if out is not None:
        assert is_sentinel(out).all()


@pytest.mark.parametrize("cores", PARALLEL_CORES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_parallel_several_zero_capacities(entry, cores, data, reports, capfd, new_arrays):
    (f, c, t, a, b), expected = data
    rng = np.random.default_rng(cores % 1000)
    zeros = np.unique(np.concatenate(
        [[0, 1, N // 2, N - 1], rng.integers(0, N, 20)]))
    c = c.copy()
    c[zeros] = rng.choice(np.array([0.0, -0.0]), zeros.size)
    excinfo, out = run_to_zero_division(entry, (f, c, t, a, b), cores, new_arrays)
    assert_zero_division_raised(excinfo, entry, reports, capfd)
    if out is not None:
        untouched = is_sentinel(out)
        assert untouched[zeros].all()
        written = ~untouched
        written[zeros] = False
        assert_same_bits(out[written], expected[written])


@pytest.mark.skipif(platform.machine() != "x86_64", reason="MXCSR is x86-64's")
def test_subnormal_capacity_is_zero_under_denormals_are_zero(tmp_path):
    # With denormals-are-zero set, the processor reads a subnormal capacity
    # as zero, in the formula's comparison with 0.0 too: the functions raise
    # where C compares equal, serially and in a team. Flush-to-zero alone
    # does not change the comparison. In a fresh interpreter, so that MXCSR
    # stays this test's.
    proc = run_python(f"""
        import ctypes
        import json
        import numpy as np
        import flowkern

        csr = ctypes.CDLL({csr_library(tmp_path)!r})
        csr.get_csr.restype = ctypes.c_uint
        csr.set_csr.argtypes = [ctypes.c_uint]
        default = csr.get_csr()
        n = {N}
        ones = np.ones(n)
        outcomes = []
        for mode in (0, {MXCSR_FTZ}, {MXCSR_DAZ}, {MXCSR_FTZ | MXCSR_DAZ}):
            for capacity in (5e-324, -2.2250738585072009e-308):
                for cores in (1, 4):
                    c = np.full(n, 2.0)
                    c[n // 2] = capacity
                    csr.set_csr(default | mode)
                    compares_equal = c[n // 2] == 0.0  # the C comparison, in this mode
                    try:
                        flowkern.bpr(np.empty(n), ones, c, ones, ones, ones, cores)
                        raised = False
                    except ZeroDivisionError:
                        raised = True
                    finally:
                        csr.set_csr(default)
                    outcomes.append((mode, capacity, cores, bool(compares_equal), raised))
        print(json.dumps(outcomes))
    """)
    assert proc.returncode == 0, proc.stderr
    outcomes = json.loads(proc.stdout)
    assert len(outcomes) == 16
    for mode, capacity, cores, compares_equal, raised in outcomes:
        case = f"MXCSR {mode:#x}, capacity {capacity!r}, cores={cores}"
        assert compares_equal == bool(mode & MXCSR_DAZ), case
        assert raised == compares_equal, case


# ---------------------------------------------------------------- length checks

# (entry, input, line); link_flows sets the length of bpr_new_array's output
SHORT_INPUTS = [(entry, arg, line)
                for entry, line in [("bpr_cython", 48), ("bpr", 35),
                                    ("bpr_new_array", 22)]
                for arg in INPUT_NAMES
                if (entry, arg) != ("bpr_new_array", "link_flows")]


# how an input falls short: its length (None: the argument is None), and how
# the message counts what it has
SHORTFALLS = {"short": (3, "3 elements"), "one": (1, "1 element"), "None": (None, "0 elements")}


@pytest.mark.parametrize("cores", [1, 4])
@pytest.mark.parametrize("kind", list(SHORTFALLS))
@pytest.mark.parametrize("entry, arg, line", SHORT_INPUTS)
def test_short_or_missing_input_is_refused(entry, arg, line, kind, cores,
                                           reports, capfd):
    n = 5
    arrays = small_inputs(n)
    k = INPUT_NAMES.index(arg)
    length, has = SHORTFALLS[kind]
    arrays[k] = None if length is None else arrays[k][:length].copy()
    held = [x for x in arrays if x is not None]
    out = sentinel_array(n)
    with references_unchanged(held), pytest.raises(ValueError) as excinfo:
        if entry == "bpr_new_array":
            flowkern.bpr_new_array(*arrays, cores)
        else:
            getattr(flowkern, entry)(out, *arrays, cores)
    assert str(excinfo.value) == f"{arg} has {has} but {OUTPUT_NAME[entry]} has {n}"
    assert module_entries(excinfo, f"flowkern.{entry}") == [("bpr", line)]
    assert is_sentinel(out).all()
    assert_silent(reports, capfd)


def test_bpr_cython_converts_cores_before_comparing_lengths():
    f, c, t, a, b = small_inputs(5)
    with pytest.raises(TypeError, match="an integer is required") as excinfo:
        flowkern.bpr_cython(np.empty(5), f, c[:3], t, a, b, "x")
    assert module_entries(excinfo, "flowkern.bpr_cython") == [("bpr", 47)]


# ---------------------------------------------------------------- conversions

NOT_1D = np.zeros((2, 2))
DIMS_2 = "Buffer has wrong number of dimensions (expected 1, got 2)"


def _failing_calls():
    """(function, arguments, exception, message, line); every argument after
    the failing one is invalid too, so the conversion order is visible."""
    good = small_inputs(4)
    cases = []
    # bpr_cython: the six arrays in order, cores last
    for k in range(6):
        args = [np.empty(4)] + good
        args = args[:k] + [NOT_1D] * (6 - k) + ["x"]
        cases.append(("bpr_cython", args, ValueError, DIMS_2, 41 + k))
    cases.append(("bpr_cython", [np.empty(4)] + good + ["x"],
                  TypeError, "an integer is required", 47))
    # bpr: cores first, then the six arrays
    cases.append(("bpr", [[1.0]] * 6 + ["x"],
                  TypeError, "an integer is required", 27))
    for k in range(6):
        args = [np.empty(4)] + good
        args = args[:k] + [NOT_1D] * (6 - k) + [2]
        cases.append(("bpr", args, ValueError, DIMS_2, 29 + k))
    # bpr_new_array: cores, the allocation from link_flows.shape, the views
    cases.append(("bpr_new_array", [[1.0]] * 5 + ["x"],
                  TypeError, "an integer is required", 13))
    cases.append(("bpr_new_array", [[1.0, 2.0]] + good[1:] + [1],
                  AttributeError, None, 14))
    cases.append(("bpr_new_array", [None] + good[1:] + [1],
                  AttributeError, None, 14))
    for k in range(5):
        args = good[:k] + [NOT_1D] * (5 - k) + [2]
        cases.append(("bpr_new_array", args, ValueError, DIMS_2, 17 + k))
    return cases


@pytest.mark.parametrize("name, args, exc, message, line", _failing_calls())
def test_conversion_order_and_failure_sites(name, args, exc, message, line):
    arrays = [x for x in args if isinstance(x, np.ndarray)]
    before = [x.copy() for x in arrays]
    with references_unchanged(arrays), pytest.raises(exc) as excinfo:
        getattr(flowkern, name)(*args)
    if message is not None:
        assert str(excinfo.value) == message
    assert module_entries(excinfo, f"flowkern.{name}") == [("bpr", line)]
    assert [x.tobytes() for x in arrays] == [y.tobytes() for y in before]


@pytest.mark.parametrize("entry, first_line", [("bpr_cython", 41), ("bpr", 29)])
@pytest.mark.parametrize("k", range(1, 6))
def test_read_only_input_releases_earlier_views(entry, first_line, k):
    out = np.empty(4)
    arrays = small_inputs(4)
    arrays[k - 1].flags.writeable = False
    earlier = [out] + arrays[:k - 1]
    with references_unchanged(earlier), pytest.raises(ValueError, match="read-only") as excinfo:
        getattr(flowkern, entry)(out, *arrays, 2)
    assert module_entries(excinfo, f"flowkern.{entry}") == [("bpr", first_line + k)]


def test_bpr_new_array_read_only_input():
    arrays = small_inputs(4)
    arrays[2].flags.writeable = False
    with pytest.raises(ValueError, match="read-only") as excinfo:
        flowkern.bpr_new_array(*arrays, 1)
    assert module_entries(excinfo, "flowkern.bpr_new_array") == [("bpr", 19)]


def test_bpr_by_keyword(reports, capfd):
    f, c, t, a, b = small_inputs(6)
    out = sentinel_array(6)
    assert flowkern.bpr(beta=b, alpha=a, fftime=t, capacity=c, link_flows=f,
                        congested_times=out, cores=2) is None
    assert_same_bits(out, bpr_reference(f, c, t, a, b))
    assert_silent(reports, capfd)


def test_bpr_rejects_the_singular_output_name():
    f, c, t, a, b = small_inputs(6)
    with pytest.raises(TypeError) as excinfo:
        flowkern.bpr(congested_time=np.empty(6), link_flows=f, capacity=c,
                     fftime=t, alpha=a, beta=b, cores=1)
    assert str(excinfo.value) == "bpr() takes exactly 7 positional arguments (0 given)"
    assert module_entries(excinfo, "flowkern.bpr") == [("bpr", 26)]


def test_bpr_new_array_of_length_zero(capfd):
    empty = [np.empty(0) for _ in range(5)]
    for cores in (1, 4):
        result = flowkern.bpr_new_array(*empty, cores)
        assert isinstance(result, np.ndarray)
        assert result.dtype == np.float64 and result.shape == (0,)
        assert all(result is not x for x in empty)
    assert capfd.readouterr().err == ""


def test_entry_points_do_not_go_through_the_module_attribute(monkeypatch):
    arrays = small_inputs(8)
    expected = bpr_reference(*arrays)

    def replaced(*args):
        raise AssertionError("called through the module namespace")

    monkeypatch.setattr(flowkern, "bpr_cython", replaced)
    for cores in (1, 4):
        out = np.empty(8)
        flowkern.bpr(out, *arrays, cores)
        assert_same_bits(out, expected)
        assert_same_bits(flowkern.bpr_new_array(*arrays, cores), expected)


# ---------------------------------------------------------------- the lock


def long_run_inputs(n):
    # one value per input, spread with a zero stride: little memory, real work
    def const(v):
        return np.lib.stride_tricks.as_strided(
            np.array([v]), (n,), (0,), writeable=True)
    return const(5321.0), const(9000.0), const(1.25), const(0.15), const(4.3)


@pytest.mark.parametrize("entry", ["bpr_cython", "bpr"])
def test_parallel_mode_releases_the_lock(entry):
    n = 6_000_000
    out = sentinel_array(n)
    inputs = long_run_inputs(n)
    partial = writes_seen_while_running(
        out, lambda: getattr(flowkern, entry)(out, *inputs, 2))
    assert partial >= 1


def test_serial_mode_keeps_the_lock():
    n = 2_000_000
    out = sentinel_array(n)
    inputs = long_run_inputs(n)
    partial = writes_seen_while_running(
        out, lambda: flowkern.bpr_cython(out, *inputs, 1))
    assert partial == 0
