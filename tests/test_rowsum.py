"""Row sums: the two kernels and the three entry points.

Every total is a chain of binary64 additions from +0.0 in ascending column
order; the reference performs exactly those additions, one column at a time
over all rows.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

import flowkern
from helpers import (assert_same_bits, is_sentinel, module_entries, sentinel_array,
                      writes_seen_while_running)

CORES = [1, 2, 4, 16, 0, -3, 2**31 - 1]

ROWS, COLS = 20_011, 67  # large enough for a real thread team


def rowsum_reference(m):
    total = np.zeros(m.shape[0])
    with np.errstate(all="ignore"):  # overflow and inf - inf are wanted here
        for j in range(m.shape[1]):
            total = total + m[:, j]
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
    assert_same_bits(totals, expected)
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
    assert_same_bits(ALL[name](sentinel_array(ROWS), view, cores), expected)


@pytest.mark.parametrize("step", [3, -1, -2])
@pytest.mark.parametrize("name", list(INTO))
def test_strided_totals(name, step, data):
    m, expected = data
    buf = sentinel_array(ROWS * abs(step))
    totals = buf[::step]
    INTO[name](totals, m, 4)
    assert_same_bits(totals, expected)
    gaps = np.ones(buf.size, dtype=bool)
    gaps[np.arange(buf.size)[::step]] = False
    assert is_sentinel(buf[gaps]).all()


@pytest.mark.parametrize("name", list(INTO))
def test_shorter_totals_sum_the_first_rows(name, data):
    m, expected = data
    n = ROWS - 1234
    totals = INTO[name](sentinel_array(n), m, 4)
    assert_same_bits(totals, expected[:n])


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
    assert_same_bits(totals, expected)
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
    assert_same_bits(m.ravel(), expected.ravel())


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
    assert_same_bits(cell, rowsum_reference(m[-1:]))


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
    refcounts = [sys.getrefcount(a) for a in arrays]
    with pytest.raises(exc) as excinfo:
        getattr(flowkern, name)(*args)
    if message is not None:
        assert str(excinfo.value) == message
    assert module_entries(excinfo, f"flowkern.{name}") == [("flowkern", line)]
    assert is_sentinel(totals).all()
    # no buffer export outlives the call
    assert [sys.getrefcount(a) for a in arrays] == refcounts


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
        assert_same_bits(ALL[name](sentinel_array(ROWS), m, 4), expected)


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
# remainders of every blocking.
WIDTH_MASKS = [None, "glibc.cpu.hwcaps=-AVX512F", "glibc.cpu.hwcaps=-AVX2",
               "glibc.cpu.hwcaps=-AVX2,-FMA"]
WIDTH_SHAPES = [(9, 3), (11, 7), (131, 13), (2100, 19), (37, 1001)]

# The matrices are made once, here, and handed to the child: made with
# NumPy's power under another GLIBC_TUNABLES they could differ (glibc's pow
# variant follows the tunable on AVX2-only processors).
WIDTH_CHILD = """
import sys
import numpy as np
import flowkern
matrices = np.load({data!r})
for i in range(len(matrices.files)):
    m = matrices[f"m{{i}}"]
    rows = m.shape[0]
    for layout in (m, np.asfortranarray(m)):
        for run in (lambda: flowkern.sum_axis1_parallel(layout, 4),
                    lambda: flowkern.sum_axis1_pre_allocated(totals, layout) or totals):
            totals = np.empty(rows)
            sys.stdout.write(run().view(np.uint64).tobytes().hex() + chr(10))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's hwcaps tunable")
@pytest.mark.parametrize("mask", WIDTH_MASKS, ids=["widest", "no-avx512", "no-avx2", "no-avx2-fma"])
def test_every_vector_width_gives_the_reference_bits(mask, tmp_path):
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if mask is not None:
        env["GLIBC_TUNABLES"] = mask
    data = tmp_path / "matrices.npz"
    np.savez(data, **{f"m{i}": make_multiples(rows, cols, seed=rows)
                      for i, (rows, cols) in enumerate(WIDTH_SHAPES)})
    code = WIDTH_CHILD.format(data=str(data))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = iter(proc.stdout.splitlines())
    for rows, cols in WIDTH_SHAPES:
        expected = rowsum_reference(make_multiples(rows, cols, seed=rows))
        for order in "CF":
            for entry in ("sum_axis1_parallel", "sum_axis1_pre_allocated"):
                got = np.frombuffer(bytes.fromhex(next(lines)), dtype=np.float64)
                assert_same_bits(got, expected)
