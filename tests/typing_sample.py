"""Calls of flowkern checked by mypy against the installed type stub.

tests/test_stubs.py runs mypy on this file with --strict --warn-unused-ignores:
every call in correct_calls() must type-check with the revealed result types,
and every call in wrong_calls() must be rejected with exactly the error code in
its ignore comment (an ignore that is no longer needed is itself an error).
The test also runs both functions, so the stub is held to what the module
really accepts and refuses.
"""

from __future__ import annotations

import array
from collections.abc import Callable
from typing import Any, assert_type

import numpy as np
from numpy.typing import NDArray

import flowkern


def correct_calls() -> None:
    n = 4
    flows = np.linspace(100.0, 900.0, n)
    capacity: NDArray[np.float64] = np.full(n, 500.0)
    fftime: NDArray[np.float64] = np.full(n, 2.0)
    alpha: NDArray[np.float64] = np.full(n, 0.15)
    beta: NDArray[np.float64] = np.full(n, 4.0)
    out = np.empty(n)

    assert_type(flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 2), NDArray[np.float64])
    assert_type(flowkern.bpr(out, flows, capacity, fftime, alpha, beta, 1), None)
    assert_type(flowkern.bpr_cython(out, flows, capacity, fftime, alpha, beta, cores=4), None)
    flowkern.bpr(
        congested_times=out, link_flows=flows, capacity=capacity,
        fftime=fftime, alpha=alpha, beta=beta, cores=np.int64(2),
    )
    # A float is truncated towards zero; memoryview and array.array("d") are buffers too.
    flowkern.bpr(out.data, flows, capacity, fftime, alpha, beta, 2.9)
    doubles = array.array("d", [1.0, 2.0])
    flowkern.bpr(doubles, doubles, doubles, doubles, doubles, doubles, True)
    flowkern.bpr(None, flows, capacity, fftime, alpha, beta, 1)

    assert_type(flowkern.pure_python(100.0, 200.0, 10.0, 0.15, 4), float)
    assert_type(flowkern.pure_python(flows, capacity, 2.0, 0.15, 4.0), NDArray[np.float64])
    assert_type(flowkern.pure_python(100.0, 200.0, 10.0, 0.15, 4.0), Any)

    multiples = np.ones((n, 3))
    totals = np.empty(n)
    assert_type(flowkern.sum_axis1_parallel(multiples, 2), NDArray[np.float64])
    assert_type(flowkern.sum_axis1_parallel_pre_allocated(totals, multiples, 2), None)
    assert_type(flowkern.sum_axis1_pre_allocated(totals, multiples), None)
    assert_type(flowkern.sum_axis1_cython(totals, np.asfortranarray(multiples), cores=1), None)
    assert_type(flowkern.sum_axis1_cython_single_thread(totals=totals, multiples=multiples), None)
    flowkern.sum_axis1_pre_allocated(totals, None)


def wrong_calls() -> list[Callable[[], object]]:
    """Calls the stub must reject; each also fails when run."""
    n = 4
    x = np.ones(n)
    singles = np.ones(n, dtype=np.float32)
    ints = np.ones(n, dtype=np.int64)
    multiples = np.ones((n, 3))
    multiples_singles = np.ones((n, 3), dtype=np.float32)
    return [
        lambda: flowkern.bpr(x, x, x, x, x, x, "2"),  # type: ignore[arg-type]
        lambda: flowkern.bpr(x, x, x, x, x, x, None),  # type: ignore[arg-type]
        lambda: flowkern.bpr(x, singles, x, x, x, x, 1),  # type: ignore[arg-type]
        lambda: flowkern.bpr_cython(x, x, ints, x, x, x, 1),  # type: ignore[arg-type]
        lambda: flowkern.bpr(x, x, x, x, x, x),  # type: ignore[call-arg]
        lambda: flowkern.bpr(x, x, x, x, x, x, 1, 1),  # type: ignore[call-arg]
        lambda: flowkern.bpr(congested_time=x, link_flows=x, capacity=x,  # type: ignore[call-arg]
                             fftime=x, alpha=x, beta=x, cores=1),
        lambda: flowkern.bpr_new_array([1.0, 2.0], x, x, x, x, 1),  # type: ignore[arg-type]
        lambda: flowkern.bpr_new_array(x, None, x, x, x, 1),  # type: ignore[arg-type]
        lambda: flowkern.sum_axis1_parallel(multiples),  # type: ignore[call-arg]
        lambda: flowkern.sum_axis1_parallel(None, 2),  # type: ignore[arg-type]
        lambda: flowkern.sum_axis1_parallel(multiples, cores="all"),  # type: ignore[arg-type]
        lambda: flowkern.sum_axis1_pre_allocated(x, multiples, 2),  # type: ignore[call-arg]
        lambda: flowkern.sum_axis1_cython(x, multiples_singles, 2),  # type: ignore[arg-type]
        lambda: flowkern.pure_python(1.0, 2.0, 3.0, 4.0),  # type: ignore[call-overload]
    ]
