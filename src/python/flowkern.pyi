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

# BPR travel times through Python's own arithmetic: floats, ints, NumPy arrays
# (with broadcasting) or any objects with the operators. An integer exponent
# on Python numbers gives a float; a float exponent may give a complex number
# (a negative flow ratio), hence Any.
@overload
def pure_python(link_flows: float, capacity: float, fftime: float, alpha: float, beta: int) -> float: ...
@overload
def pure_python(
    link_flows: NDArray[np.float64],
    capacity: NDArray[np.float64] | float,
    fftime: NDArray[np.float64] | float,
    alpha: NDArray[np.float64] | float,
    beta: NDArray[np.float64] | float,
) -> NDArray[np.float64]: ...
@overload
def pure_python(link_flows: Any, capacity: Any, fftime: Any, alpha: Any, beta: Any) -> Any: ...

# congested_time[i] = fftime[i] * (1 + alpha[i] * (link_flows[i] / capacity[i]) ** beta[i])
# for every element of the output; cores <= 1 runs serially, cores >= 2 on a
# thread team with the interpreter lock released.
def bpr_cython(
    congested_time: _Float64Buffer | None,
    link_flows: _Float64Buffer,
    capacity: _Float64Buffer,
    fftime: _Float64Buffer,
    alpha: _Float64Buffer,
    beta: _Float64Buffer,
    cores: SupportsInt,
) -> None: ...
def bpr(
    congested_times: _Float64Buffer | None,
    link_flows: _Float64Buffer,
    capacity: _Float64Buffer,
    fftime: _Float64Buffer,
    alpha: _Float64Buffer,
    beta: _Float64Buffer,
    cores: SupportsInt,
) -> None: ...

# As bpr, into a new float64 array of length link_flows.shape[0].
def bpr_new_array(
    link_flows: _Float64Shaped,
    capacity: _Float64Buffer,
    fftime: _Float64Buffer,
    alpha: _Float64Buffer,
    beta: _Float64Buffer,
    cores: SupportsInt,
) -> NDArray[np.float64]: ...

# totals[i] = sum of row i of multiples, added left to right from +0.0.
# Serial, interpreter lock held:
def sum_axis1_cython_single_thread(totals: _Float64Buffer | None, multiples: _Float64Matrix | None) -> None: ...
def sum_axis1_pre_allocated(totals: _Float64Buffer | None, multiples: _Float64Matrix | None) -> None: ...

# Thread team of up to `cores` threads (one for cores <= 1), interpreter lock released:
def sum_axis1_cython(totals: _Float64Buffer | None, multiples: _Float64Matrix | None, cores: SupportsInt) -> None: ...
def sum_axis1_parallel_pre_allocated(
    totals: _Float64Buffer | None, multiples: _Float64Matrix | None, cores: SupportsInt
) -> None: ...

# As sum_axis1_parallel_pre_allocated, into a new float64 array of length multiples.shape[0].
def sum_axis1_parallel(multiples: _Float64Matrix, cores: SupportsInt) -> NDArray[np.float64]: ...
