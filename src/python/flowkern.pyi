# Type information for the flowkern extension module.
#
# Every parameter is required and may be passed by position or by keyword.
# Array parameters take any object exporting a writable buffer of native
# float64 items ("d"); NumPy arrays in practice, memoryview and array.array
# ("d") work too. Inputs are refused when read-only, like outputs, because the
# module asks every exporter for a writable buffer.

import array
from typing import Any, SupportsInt, TypeAlias, overload

import numpy as np
from numpy.typing import NDArray

# One- or two-dimensional float64 data (the dimension count is checked at run
# time). None is accepted for outputs, where it means "no elements" and the
# call does nothing, and for `multiples`, where it means "no columns".
_Float64Buffer: TypeAlias = NDArray[np.float64] | memoryview | array.array[float]
# Arrays whose length is read from their `shape` attribute.
_Float64Shaped: TypeAlias = NDArray[np.float64] | memoryview
_Float64Matrix: TypeAlias = NDArray[np.float64] | memoryview

@overload
def pure_python(link_flows: float, capacity: float, fftime: float, alpha: float, beta: int) -> float:
    """BPR travel times through Python's own arithmetic.

    fftime * (1 + alpha * (link_flows / capacity) ** beta) on any objects
    with the operators: floats, ints, NumPy arrays (with broadcasting, so
    ``alpha=0.15`` works here), ... Python numbers follow Python's rules: a
    zero capacity raises ZeroDivisionError, a negative ratio with a float
    exponent gives a complex number. For float64 arrays, bpr_new_array and
    bpr are faster and give the C library's bits.
    """
@overload
def pure_python(
    link_flows: NDArray[np.float64],
    capacity: NDArray[np.float64] | float,
    fftime: NDArray[np.float64] | float,
    alpha: NDArray[np.float64] | float,
    beta: NDArray[np.float64] | float,
) -> NDArray[np.float64]:
    """BPR travel times through Python's own arithmetic (see the first overload)."""
@overload
def pure_python(link_flows: Any, capacity: Any, fftime: Any, alpha: Any, beta: Any) -> Any:
    """BPR travel times through Python's own arithmetic (see the first overload)."""

def bpr_cython(
    congested_time: _Float64Buffer | None,
    link_flows: _Float64Buffer,
    capacity: _Float64Buffer,
    fftime: _Float64Buffer,
    alpha: _Float64Buffer,
    beta: _Float64Buffer,
    cores: SupportsInt,
) -> None:
    """BPR travel times into ``congested_time``; the same as bpr.

    Kept for existing callers: new code calls bpr (or bpr_new_array).
    """
def bpr(
    congested_times: _Float64Buffer | None,
    link_flows: _Float64Buffer,
    capacity: _Float64Buffer,
    fftime: _Float64Buffer,
    alpha: _Float64Buffer,
    beta: _Float64Buffer,
    cores: SupportsInt,
) -> None:
    """BPR link travel times, written into ``congested_times``.

    congested_times[i] = fftime[i] * (1 + alpha[i] * (link_flows[i] / capacity[i]) ** beta[i])
    with the C library's pow, bitwise the same for every ``cores``.

    Every argument is a writable 1-D float64 array (a NumPy array of any
    strides, memoryview, array.array("d")); inputs too, as the module asks
    each for a writable buffer. One alpha for all links:
    ``np.full(n, 0.15)``; a float gives "a bytes-like object is required,
    not 'float'", ``np.float64(0.15)`` "scalar buffer is readonly". Read-only
    arrays (pandas 3 columns) fail with "buffer source array is read-only",
    integer ones with "Buffer dtype mismatch, expected 'double' but got
    'long'", float32 with "... but got 'float'": convert once with
    ``np.array(column, dtype=np.float64)``.

    The output's length sets the work: only the first len(congested_times)
    elements of each input are read; a shorter input raises ValueError.
    ``cores`` <= 1 computes on the calling thread; >= 2 on up to that many
    threads with the interpreter lock released (fewer for small arrays).
    A zero capacity raises ZeroDivisionError "float division"; the links
    before it may have been written.
    """

def bpr_new_array(
    link_flows: _Float64Shaped,
    capacity: _Float64Buffer,
    fftime: _Float64Buffer,
    alpha: _Float64Buffer,
    beta: _Float64Buffer,
    cores: SupportsInt,
) -> NDArray[np.float64]:
    """BPR link travel times as a new float64 array of len(link_flows).

    The formula, inputs, ``cores`` and errors are those of bpr; in a loop,
    bpr into an array made once saves the allocation.
    """

def sum_axis1_cython_single_thread(totals: _Float64Buffer | None, multiples: _Float64Matrix | None) -> None:
    """Row sums of ``multiples`` into ``totals``, on the calling thread; the same as sum_axis1_pre_allocated."""
def sum_axis1_pre_allocated(totals: _Float64Buffer | None, multiples: _Float64Matrix | None) -> None:
    """Row sums of the 2-D float64 ``multiples`` into ``totals``, on the calling thread.

    totals[i] = ((+0.0 + multiples[i, 0]) + multiples[i, 1]) + ..., strictly
    left to right (not NumPy's pairwise order, so the last bits may differ
    from ``multiples.sum(axis=1)``). Fills len(totals) rows; ``multiples``
    may have more. Arrays as for bpr: writable float64, any strides.
    """

def sum_axis1_cython(totals: _Float64Buffer | None, multiples: _Float64Matrix | None, cores: SupportsInt) -> None:
    """Row sums into ``totals`` on up to ``cores`` threads; the same as sum_axis1_parallel_pre_allocated."""
def sum_axis1_parallel_pre_allocated(
    totals: _Float64Buffer | None, multiples: _Float64Matrix | None, cores: SupportsInt
) -> None:
    """Row sums of ``multiples`` into ``totals`` on up to ``cores`` threads.

    As sum_axis1_pre_allocated, with the interpreter lock released (also for
    ``cores`` = 1); the totals are bitwise the same for every ``cores``.
    """

def sum_axis1_parallel(multiples: _Float64Matrix, cores: SupportsInt) -> NDArray[np.float64]:
    """Row sums of the 2-D float64 ``multiples`` as a new array, on up to ``cores`` threads.

    As sum_axis1_parallel_pre_allocated, into a new array of len(multiples).
    """
