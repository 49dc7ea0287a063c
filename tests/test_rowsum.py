"""Row sums: the two kernels and the three entry points.

Every total is a chain of binary64 additions from +0.0 in ascending column
order; the reference performs exactly those additions, one column at a time
over all rows. A chain that meets a NaN keeps it: an x86-64 addition of two
NaNs gives the first operand's, the running total's, so a NaN total has the
bits of the first NaN the chain met (quieted), and the reference builds them
from the elements' bits rather than trusting an addition of NaNs.
"""

import itertools
import math
import os
import platform
import struct
import subprocess
import sys

import numpy as np
import pytest

import flowkern
from helpers import (assert_identical_bits, is_sentinel, module_entries, references_unchanged,
                     sentinel_array, writes_seen_while_running)

CORES = [1, 2, 4, 16, 0, -3, 2**31 - 1]

ROWS, COLS = 20_011, 67  # large enough for a real thread team


QUIET_BIT = 1 << 51


def is_nan_bits(b):
    return (b >> 52) & 0x7FF == 0x7FF and b & ((1 << 52) - 1) != 0


def float_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def bits_float(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def chain_bits(row_bits):
    """The bits of ((+0.0 + x0) + x1) + ... over a row given as the integer
    bits of its elements, the running total's NaN kept: the first NaN element
    met, quieted, or the NaN that inf - inf makes (no NaN operand there)."""
    s = 0.0
    for b in row_bits:
        if is_nan_bits(b):
            return b | QUIET_BIT
        s = s + bits_float(b)
        if s != s:
            return float_bits(s)
    return float_bits(s)


def rowsum_reference(m):
    total = np.zeros(m.shape[0])
    with np.errstate(all="ignore"):  # overflow and inf - inf are wanted here
        for j in range(m.shape[1]):
            total = total + m[:, j]
    # NaN totals: NumPy's addition of two NaNs may keep either one
    elements = np.asarray(m).view(np.uint64)
    out = total.view(np.uint64)
    for i in np.flatnonzero(np.isnan(total)):
        out[i] = chain_bits(elements[i].tolist())
    return total


# Every entry point as f(totals, multiples, cores) -> the totals written.
def _single_thread(totals, m, cores):
    assert flowkern.sum_axis1_cython_single_thread(totals, m) is None
    return totals


def _parallel_kernel(totals, m, cores):
    assert flowkern.sum_axis1_cython(totals, m, cores) is None
    return totals


def _pre_allocated(totals, m, cores):
    assert flowkern.sum_axis1_pre_allocated(totals, m) is None
    return totals


def _parallel_pre_allocated(totals, m, cores):
    assert flowkern.sum_axis1_parallel_pre_allocated(totals, m, cores) is None
    return totals


def _parallel(totals, m, cores):
    result = flowkern.sum_axis1_parallel(m, cores)
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.float64 and result.ndim == 1
    return result


SERIAL = {"sum_axis1_cython_single_thread": _single_thread,
          "sum_axis1_pre_allocated": _pre_allocated}
PARALLEL_INTO = {"sum_axis1_cython": _parallel_kernel,
                 "sum_axis1_parallel_pre_allocated": _parallel_pre_allocated}
INTO = {**SERIAL, **PARALLEL_INTO}
ALL = {**INTO, "sum_axis1_parallel": _parallel}


def entry_cases(entries):
    """(name, cores) pairs: each parallel entry with every cores value."""
    cases = []
    for name in entries:
        for cores in ([1] if name in SERIAL else CORES):
            cases.append(pytest.param(name, cores, id=f"{name}-{cores}"))
    return cases


def make_multiples(rows, cols, seed):
    rng = np.random.default_rng(seed)
    # magnitudes spread widely so that any change of order shows
    m = rng.standard_normal((rows, cols)) * 10.0 ** rng.uniform(-8, 8, (rows, cols))
    edge_rows = [
        [-0.0] * cols,
        [np.nan] + [1.0] * (cols - 1),
        [np.inf] + [1.0] * (cols - 1),
        [np.inf, -np.inf] + [1.0] * (cols - 2),
        [1e308, 1e308, -1e308] + [0.0] * (cols - 3),
        [1e308, -1e308, 1e308] + [0.0] * (cols - 3),
        [1.0, 1e16, -1e16] + [0.0] * (cols - 3),
        [-0.0, 0.0] * (cols // 2) + [-0.0] * (cols % 2),
        [5e-324] * cols,
    ]
    m[:len(edge_rows)] = edge_rows
    return m


@pytest.fixture(scope="module")
def data():
    m = make_multiples(ROWS, COLS, seed=77)
    return m, rowsum_reference(m)


# ---------------------------------------------------------------- exactness

@pytest.mark.parametrize("name, cores", entry_cases(ALL))
def test_matches_sequential_sum_bitwise(name, cores, data):
    m, expected = data
    before = m.copy()
    totals = ALL[name](sentinel_array(ROWS), m, cores)
    assert_identical_bits(totals, expected)
    assert m.tobytes() == before.tobytes()


def test_thread_count_does_not_change_a_bit(data):
    m, _ = data
    serial = _single_thread(sentinel_array(ROWS), m, 1).tobytes()
    for name, run in ALL.items():
        for cores in CORES:
            assert run(sentinel_array(ROWS), m, cores).tobytes() == serial, (name, cores)


def test_negative_zero_rows_sum_to_positive_zero(data):
    m, _ = data
    for name, run in ALL.items():
        totals = run(sentinel_array(ROWS), m, 4)
        assert totals[0] == 0.0 and not np.signbit(totals[0]), name
        assert totals[7] == 0.0 and not np.signbit(totals[7]), name


def _layouts(m):
    """The same logical matrix in other memory layouts; gaps hold NaN so a
    kernel reading outside its elements changes the totals."""
    rows, cols = m.shape
    stepped = np.full((rows * 2, cols * 3), np.nan)
    stepped[::2, ::3] = m
    reversed_both = np.ascontiguousarray(m[::-1, ::-1])[::-1, ::-1]
    stepped_back = np.full((rows * 3, cols * 2), np.nan)
    stepped_back[::-3, ::-2] = m
    return {
        "fortran": np.asfortranarray(m),
        "transposed": np.ascontiguousarray(m.T).T,
        "stepped": stepped[::2, ::3],
        "reversed": reversed_both,
        "stepped backwards": stepped_back[::-3, ::-2],
    }


@pytest.mark.parametrize("layout", ["fortran", "transposed", "stepped",
                                    "reversed", "stepped backwards"])
@pytest.mark.parametrize("name, cores", [("sum_axis1_cython_single_thread", 1),
                                         ("sum_axis1_pre_allocated", 1),
                                         ("sum_axis1_cython", 4),
                                         ("sum_axis1_parallel_pre_allocated", 3),
                                         ("sum_axis1_parallel", 16)])
def test_any_layout_of_multiples(name, cores, layout, data):
    m, expected = data
    view = _layouts(m)[layout]
    assert np.array_equal(view, m, equal_nan=True)
    assert_identical_bits(ALL[name](sentinel_array(ROWS), view, cores), expected)


@pytest.mark.parametrize("step", [3, -1, -2])
@pytest.mark.parametrize("name", list(INTO))
def test_strided_totals(name, step, data):
    m, expected = data
    buf = sentinel_array(ROWS * abs(step))
    totals = buf[::step]
    INTO[name](totals, m, 4)
    assert_identical_bits(totals, expected)
    gaps = np.ones(buf.size, dtype=bool)
    gaps[np.arange(buf.size)[::step]] = False
    assert is_sentinel(buf[gaps]).all()


@pytest.mark.parametrize("name", list(INTO))
def test_shorter_totals_sum_the_first_rows(name, data):
    m, expected = data
    n = ROWS - 1234
    totals = INTO[name](sentinel_array(n), m, 4)
    assert_identical_bits(totals, expected[:n])


# ---------------------------------------------------------------- NaN bits

# Rows with several NaNs of different signs and payloads, quiet and
# signalling, and NaNs made by inf - inf before a later NaN: each total must
# be the bits of the first NaN its chain met, quieted, on every path. The
# matrices are built as integer bits, so no signalling NaN passes through a
# floating-point operation before the kernels see it.

def nan_bits(sign, quiet, payload):
    return sign << 63 | 0x7FF << 52 | quiet << 51 | payload


QA, QB = nan_bits(0, 1, 0x5), nan_bits(1, 1, 0xABCDE)
SA, SB = nan_bits(0, 0, 0x3), nan_bits(1, 0, 0x1234)
INF, NINF, BIG, ONE = (float_bits(x) for x in (math.inf, -math.inf, 1e308, 1.0))
# what this machine's addition makes of inf and -inf (0xfff8000000000000 on x86-64)
MADE_NAN = float_bits(math.inf + -math.inf)
GAP = nan_bits(0, 1, 0x77)  # between the elements of a strided layout

# The elements placed in a row in this order (in columns chosen at random,
# or in every choice of columns; ordinary numbers elsewhere), and the row's
# total.
NAN_ROWS = [
    ((QA, QB), QA),
    ((QB, QA), QB),
    ((SA, QB), SA | QUIET_BIT),
    ((QA, SB), QA),
    ((SB, SA), SB | QUIET_BIT),
    ((SB,), SB | QUIET_BIT),
    ((NINF, INF, QB), MADE_NAN),
    ((INF, NINF, SA), MADE_NAN),
    ((BIG, BIG, NINF, QA), MADE_NAN),  # overflow to inf, then inf - inf
    ((QB, SA, QA, SB), QB),
    ((), None),  # no NaN: the plain chain
]

# Random placements in blocks of every width and their remainders, tiles of
# columns, more rows than a block of totals, rows wider than a vector group,
# and enough rows for full teams.
NAN_SHAPES = [(1, 5), (3, 4), (7, 9), (37, 19), (131, 13), (2100, 19), (5, 1001),
              (3000, 64), (40_000, 5)]

x86_only = pytest.mark.skipif(
    platform.machine().lower() not in ("x86_64", "amd64"),
    reason="x86-64's rule for two NaNs (AArch64 lets a signalling NaN in the "
           "second operand win)")


def nan_matrix(rows, cols, seed):
    """The matrix (uint64 bits, C order) and the bits of its row totals."""
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((rows, cols)).view(np.uint64)
    columns = np.argsort(rng.random((rows, cols)), axis=1)
    expected = np.empty(rows, dtype=np.uint64)
    plain = []
    for k, (placed, total) in enumerate(NAN_ROWS):
        at = np.arange(rows)[(np.arange(rows) + seed) % len(NAN_ROWS) == k]
        if len(placed) > cols:  # too narrow: left plain
            plain.extend(at)
            continue
        where = np.sort(columns[at, :len(placed)], axis=1)
        m[at[:, None], where] = placed
        if total is None:
            plain.extend(at)
        else:
            expected[at] = total
    for i in plain:
        expected[i] = chain_bits(m[i].tolist())
    return m, expected


def nan_placements(cols):
    """Each row of NAN_ROWS in every choice of its columns, 1.0 elsewhere,
    one row each: the matrix (uint64 bits) and the bits of its totals."""
    rows, expected = [], []
    for placed, total in NAN_ROWS:
        if total is None or len(placed) > cols:
            continue
        for where in itertools.combinations(range(cols), len(placed)):
            row = [ONE] * cols
            for column, b in zip(where, placed):
                row[column] = b
            rows.append(row)
            expected.append(total)
    return np.array(rows, dtype=np.uint64), np.array(expected, dtype=np.uint64)


def nan_layouts(bits):
    """The matrix of `bits` as float64 in layouts that reach each path: the
    contiguous loops (C and Fortran order), and the strided loop's row
    groups and panels (steps with gaps, reversed)."""
    rows, cols = bits.shape
    stepped = np.full((2 * rows, 3 * cols), GAP, dtype=np.uint64)
    stepped[::2, ::3] = bits
    fortran_stepped = np.full((2 * rows, cols), GAP, dtype=np.uint64, order="F")
    fortran_stepped[::2] = bits
    layouts = {
        "C": bits,
        "Fortran": np.asfortranarray(bits),
        "stepped": stepped[::2, ::3],
        "Fortran stepped": fortran_stepped[::2],
        "reversed": np.ascontiguousarray(bits[::-1, ::-1])[::-1, ::-1],
    }
    return {name: m.view(np.float64) for name, m in layouts.items()}


@pytest.fixture(scope="module")
def nan_cases():
    """(matrix bits, totals bits) pairs: a single row [na, 1, nb, 1, 1];
    every placement in rows of 5 and 9 columns (a vector and a remainder of
    one); random placements in NAN_SHAPES."""
    return ([(np.array([[QA, ONE, QB, ONE, ONE]], dtype=np.uint64),
              np.array([QA], dtype=np.uint64)),
             nan_placements(5), nan_placements(9)] +
            [nan_matrix(rows, cols, seed=rows + cols) for rows, cols in NAN_SHAPES])


def test_nan_reference_follows_the_table():
    # the chain reference, which the plain rows use, agrees with the table
    for placed, total in NAN_ROWS:
        if total is not None:
            row = [float_bits(1.5), *placed[:1], float_bits(-2.0), *placed[1:], float_bits(3.0)]
            assert chain_bits(row) == total, [hex(b) for b in placed]
    assert MADE_NAN != QA and is_nan_bits(MADE_NAN)


@x86_only
@pytest.mark.parametrize("layout", ["C", "Fortran", "stepped", "Fortran stepped", "reversed"])
@pytest.mark.parametrize("name, cores", [("sum_axis1_cython_single_thread", 1),
                                         ("sum_axis1_pre_allocated", 1),
                                         ("sum_axis1_cython", 1),
                                         ("sum_axis1_cython", 2),
                                         ("sum_axis1_parallel_pre_allocated", 15),
                                         ("sum_axis1_parallel", 16)])
def test_total_keeps_the_first_nan_of_its_row(name, cores, layout, nan_cases):
    for bits, expected in nan_cases:
        m = nan_layouts(bits)[layout]
        totals = ALL[name](sentinel_array(bits.shape[0]), m, cores)
        assert_identical_bits(totals, expected.view(np.float64))


@x86_only
@pytest.mark.parametrize("cores", [1, 4])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("name", list(INTO))
def test_totals_inside_multiples_keep_the_first_nan(name, order, cores):
    # The storing-partials path (serial) and the row-by-row one (parallel):
    # totals in column 0, each total its row's chain (serial: from column 1,
    # after +0.0 is stored there); totals one row down, each row reading the
    # total of the row before.
    rows, cols = 3000, 9
    bits, _ = nan_matrix(rows, cols, seed=5)
    first = 1 if name in SERIAL else 0
    column0 = bits.copy()
    column0[:, 0] = [chain_bits(row[first:]) for row in bits.tolist()]
    next_row = bits.copy()
    for i in range(rows - 1):
        next_row[i + 1, 0] = chain_bits(next_row[i].tolist())
    for expected, totals_of in ((column0, lambda m: m[:, 0]), (next_row, lambda m: m[1:, 0])):
        m = np.array(bits, order=order).view(np.float64)
        INTO[name](totals_of(m), m, cores)
        assert_identical_bits(m.ravel(), expected.view(np.float64).ravel())


# ---------------------------------------------------------------- empty shapes

@pytest.mark.parametrize("name", list(INTO))
@pytest.mark.parametrize("multiples", ["no columns", "None"])
def test_no_columns_gives_positive_zeros(name, multiples):
    # also with more totals than rows: with no columns nothing is read
    for n, m in [(6, np.empty((6, 0))), (5, np.empty((3, 0)))]:
        totals = INTO[name](sentinel_array(n),
                            None if multiples == "None" else m, 4)
        assert (totals.view(np.int64) == 0).all()


@pytest.mark.parametrize("cores", [1, 4])
def test_sum_axis1_parallel_of_empty_shapes(cores):
    no_columns = flowkern.sum_axis1_parallel(np.empty((7, 0)), cores)
    assert no_columns.dtype == np.float64 and no_columns.shape == (7,)
    assert (no_columns.view(np.int64) == 0).all()
    no_rows = flowkern.sum_axis1_parallel(np.empty((0, 5)), cores)
    assert no_rows.dtype == np.float64 and no_rows.shape == (0,)


@pytest.mark.parametrize("name", list(INTO))
def test_empty_totals_write_nothing(name):
    m = np.ones((3, 4))
    for totals in (None, np.empty(0)):
        INTO[name](totals, m, 4)
        INTO[name](totals, np.empty((0, 4)), 4)
    assert (m == 1.0).all()


# ---------------------------------------------------------------- aliasing

@pytest.mark.parametrize("cores", [1, 4, 16])
@pytest.mark.parametrize("name", list(INTO))
def test_totals_as_column_zero(name, cores, data):
    m0, _ = data
    m = m0.copy()
    totals = m[:, 0]
    INTO[name](totals, m, cores)
    if name in SERIAL:
        # column 0 is set to +0.0 before the row is read
        expected = rowsum_reference(m0[:, 1:])
    else:
        # the whole row is read before its total is stored
        expected = rowsum_reference(m0)
    assert_identical_bits(totals, expected)
    assert m[:, 1:].tobytes() == m0[:, 1:].tobytes()


@pytest.mark.parametrize("cores", [1, 4, 16])
@pytest.mark.parametrize("name", list(INTO))
def test_totals_in_the_next_row(name, cores):
    # totals[i] is m[i + 1, 0]: each row reads the total of the row before,
    # so only rows taken one after another give a defined result
    rows, cols = 40_000, 8
    m = make_multiples(rows, cols, seed=3)
    m[:10] = 1.0  # keep the edge rows out of the chain
    expected = m.copy()
    for i in range(rows - 1):
        s = 0.0
        for x in expected[i].tolist():
            s = s + x
        expected[i + 1, 0] = s
    INTO[name](m[1:, 0], m, cores)
    assert_identical_bits(m.ravel(), expected.ravel())


@pytest.mark.parametrize("cores", [1, 4, 16])
@pytest.mark.parametrize("name", list(INTO))
def test_totals_with_zero_stride(name, cores):
    # every total lands on one element: rows in order leave the last row's sum
    rows = 200_003
    rng = np.random.default_rng(11)
    m = rng.uniform(-1.0, 1.0, (rows, 4))
    cell = sentinel_array(1)
    totals = np.lib.stride_tricks.as_strided(cell, (rows,), (0,), writeable=True)
    INTO[name](totals, m, cores)
    assert_identical_bits(cell, rowsum_reference(m[-1:]))


# ---------------------------------------------------------------- failures

DIMS = "Buffer has wrong number of dimensions (expected {}, got {})"
NOT_1D = np.zeros((2, 2))
NOT_2D = np.zeros(3)


def _read_only():
    m = np.ones((3, 2))
    m.flags.writeable = False
    return m


class LyingShape(np.ndarray):
    """Claims more rows than its buffer has."""

    @property
    def shape(self):
        return (5, 4)


#  function, arguments ("T" is a good totals array), exception, message, line
FAILURES = [
    ("sum_axis1_cython_single_thread", [NOT_1D, NOT_2D], ValueError, DIMS.format(1, 2), 54),
    ("sum_axis1_cython_single_thread", ["T", NOT_2D], ValueError, DIMS.format(2, 1), 55),
    ("sum_axis1_cython_single_thread", ["T", _read_only()], ValueError, None, 55),
    ("sum_axis1_cython", [NOT_1D, NOT_2D, "x"], ValueError, DIMS.format(1, 2), 37),
    ("sum_axis1_cython", ["T", NOT_2D, "x"], ValueError, DIMS.format(2, 1), 38),
    ("sum_axis1_cython", ["T", np.ones((3, 2)), "x"], TypeError, "an integer is required", 39),
    ("sum_axis1_cython", ["T", np.ones((3, 2)), 2**31], OverflowError, None, 39),
    ("sum_axis1_pre_allocated", [NOT_1D, NOT_2D], ValueError, DIMS.format(1, 2), 28),
    ("sum_axis1_pre_allocated", ["T", NOT_2D], ValueError, DIMS.format(2, 1), 29),
    ("sum_axis1_pre_allocated", ["T", _read_only()], ValueError, None, 29),
    ("sum_axis1_parallel_pre_allocated", [[1.0], [2.0], "x"], TypeError, "an integer is required", 9),
    ("sum_axis1_parallel_pre_allocated", [NOT_1D, NOT_2D, 2], ValueError, DIMS.format(1, 2), 10),
    ("sum_axis1_parallel_pre_allocated", ["T", NOT_2D, 2], ValueError, DIMS.format(2, 1), 11),
    ("sum_axis1_parallel_pre_allocated", ["T", _read_only(), 2], ValueError, None, 11),
    ("sum_axis1_parallel", [None, "x"], TypeError, "an integer is required", 18),
    ("sum_axis1_parallel", [None, 2], AttributeError, None, 19),
    ("sum_axis1_parallel", [[[1.0]], 2], AttributeError, None, 19),
    ("sum_axis1_parallel", [NOT_2D, 2], ValueError, DIMS.format(2, 1), 21),
    ("sum_axis1_parallel", [_read_only(), 2], ValueError, None, 21),
    # more totals than rows while there are columns to read
    ("sum_axis1_cython_single_thread", ["T", np.ones((3, 4))], ValueError,
     "totals has 5 elements but multiples has 3 rows", 56),
    ("sum_axis1_cython", ["T", np.ones((3, 4)), 2], ValueError,
     "totals has 5 elements but multiples has 3 rows", 40),
    ("sum_axis1_pre_allocated", ["T", np.ones((3, 4))], ValueError,
     "totals has 5 elements but multiples has 3 rows", 30),
    ("sum_axis1_parallel_pre_allocated", ["T", np.ones((3, 4)), 2], ValueError,
     "totals has 5 elements but multiples has 3 rows", 12),
    ("sum_axis1_parallel", [np.ones((3, 4)).view(LyingShape), 2], ValueError,
     "totals has 5 elements but multiples has 3 rows", 22),
    # one of a kind is counted in the singular
    ("sum_axis1_cython", ["T", np.ones((1, 4)), 2], ValueError,
     "totals has 5 elements but multiples has 1 row", 40),
    ("sum_axis1_pre_allocated", [sentinel_array(1), np.ones((0, 4))], ValueError,
     "totals has 1 element but multiples has 0 rows", 30),
]


@pytest.mark.parametrize("name, args, exc, message, line", FAILURES)
def test_failure_sites(name, args, exc, message, line):
    totals = sentinel_array(5)
    args = [totals if isinstance(a, str) and a == "T" else a for a in args]
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    # no buffer export outlives the call
    with references_unchanged(arrays), pytest.raises(exc) as excinfo:
        getattr(flowkern, name)(*args)
    if message is not None:
        assert str(excinfo.value) == message
    assert module_entries(excinfo, f"flowkern.{name}") == [("flowkern", line)]
    assert is_sentinel(totals).all()


@pytest.fixture
def namespace_without_np():
    # Put back as it was, key order included: the import tests check the
    # namespace's order, and a key entered again would go last.
    namespace = vars(flowkern)
    saved = dict(namespace)
    del namespace["np"]
    yield
    namespace.clear()
    namespace.update(saved)


def test_sum_axis1_parallel_converts_cores_before_looking_up_np(namespace_without_np):
    with pytest.raises(TypeError, match="an integer is required") as excinfo:
        flowkern.sum_axis1_parallel(np.ones((3, 2)), "x")
    assert module_entries(excinfo, "flowkern.sum_axis1_parallel") == [("flowkern", 18)]
    with pytest.raises(NameError) as excinfo:
        flowkern.sum_axis1_parallel(np.ones((3, 2)), 2)
    assert str(excinfo.value) == "name 'np' is not defined"
    assert module_entries(excinfo, "flowkern.sum_axis1_parallel") == [("flowkern", 19)]


def test_entry_points_do_not_go_through_the_module_attributes(monkeypatch, data):
    m, expected = data

    def replaced(*args):
        raise AssertionError("called through the module namespace")

    monkeypatch.setattr(flowkern, "sum_axis1_cython", replaced)
    monkeypatch.setattr(flowkern, "sum_axis1_cython_single_thread", replaced)
    for name in ("sum_axis1_pre_allocated", "sum_axis1_parallel_pre_allocated",
                 "sum_axis1_parallel"):
        assert_identical_bits(ALL[name](sentinel_array(ROWS), m, 4), expected)


# ---------------------------------------------------------------- the lock


@pytest.mark.parametrize("cores", [1, 2])
@pytest.mark.parametrize("name", list(PARALLEL_INTO))
def test_parallel_row_sum_releases_the_lock(name, cores):
    rows, cols = 8_000, 50_000
    # a large logical matrix over a single element: real work, little memory
    m = np.lib.stride_tricks.as_strided(np.array([0.5]), (rows, cols), (0, 0),
                                        writeable=True)
    totals = sentinel_array(rows)
    partial = writes_seen_while_running(
        totals, lambda: PARALLEL_INTO[name](totals, m, cores))
    assert partial >= 1
    assert (totals == 0.5 * cols).all()


# ---------------------------------------------------------------- vector widths

# The row sums run one row per vector lane on AVX2 or AVX-512, from the
# kernel table chosen at import; glibc's hwcaps tunable switches the wider
# widths off (-AVX512F the AVX-512 table, -AVX2 or -FMA both vector tables).
# Each width, in a fresh interpreter, must give the bits of the
# one-column-at-a-time reference on C and Fortran layouts whose shapes leave
# remainders of every blocking. The matrices are made here and handed to the
# child as a file: making them calls the C library's pow through NumPy, and
# under another hwcaps mask glibc picks another pow with other last bits.
WIDTH_MASKS = [None, "glibc.cpu.hwcaps=-AVX512F", "glibc.cpu.hwcaps=-AVX2",
               "glibc.cpu.hwcaps=-AVX2,-FMA"]
WIDTH_SHAPES = [(9, 3), (11, 7), (131, 13), (2100, 19), (37, 1001)]

WIDTH_CHILD = """
import sys
import numpy as np
import flowkern
saved = np.load(sys.argv[1])
for k in range(len(saved.files)):
    m = saved[f"m{k}"]
    rows = m.shape[0]
    for layout in (m, np.asfortranarray(m)):
        for run in (lambda: flowkern.sum_axis1_parallel(layout, 4),
                    lambda: flowkern.sum_axis1_pre_allocated(totals, layout) or totals):
            totals = np.empty(rows)
            sys.stdout.write(run().view(np.uint64).tobytes().hex() + chr(10))
"""


@pytest.fixture(scope="module")
def width_matrices(tmp_path_factory):
    """The matrices of WIDTH_SHAPES, saved once for every child."""
    matrices = [make_multiples(rows, cols, seed=rows) for rows, cols in WIDTH_SHAPES]
    path = tmp_path_factory.mktemp("widths") / "matrices.npz"
    np.savez(path, **{f"m{k}": m for k, m in enumerate(matrices)})
    return path, matrices


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's hwcaps tunable")
@pytest.mark.parametrize("mask", WIDTH_MASKS, ids=["widest", "no-avx512", "no-avx2", "no-avx2-fma"])
def test_every_vector_width_gives_the_reference_bits(mask, width_matrices):
    path, matrices = width_matrices
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if mask is not None:
        env["GLIBC_TUNABLES"] = mask
    proc = subprocess.run([sys.executable, "-c", WIDTH_CHILD, str(path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = iter(proc.stdout.splitlines())
    for m in matrices:
        expected = rowsum_reference(m)
        for order in "CF":
            for entry in ("sum_axis1_parallel", "sum_axis1_pre_allocated"):
                got = np.frombuffer(bytes.fromhex(next(lines)), dtype=np.float64)
                assert_identical_bits(got, expected)
