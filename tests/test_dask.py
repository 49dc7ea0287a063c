"""The Dask recipe in examples/dask_blockwise.py: chunked results bitwise equal
to one flowkern call on the whole arrays, on Dask's threaded scheduler and on
local distributed clusters."""

import importlib
import logging
import pathlib
import subprocess
import sys

import numpy as np
import pytest

try:
    import dask.array as da
    import distributed
except ImportError as exc:
    pytest.skip(f"dask[array] and distributed are not installed ({exc})", allow_module_level=True)

import flowkern

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "dask_blockwise.py"


@pytest.fixture(scope="module")
def recipe():
    if str(EXAMPLE.parent) not in sys.path:
        sys.path.insert(0, str(EXAMPLE.parent))
    return importlib.import_module(EXAMPLE.stem)


def links(n, seed=3):
    rng = np.random.default_rng(seed)
    capacity = rng.uniform(500.0, 4000.0, n)
    fftime = rng.uniform(0.5, 10.0, n)
    alpha = rng.uniform(0.1, 1.0, n)
    beta = rng.choice([0.0, 1.0, 4.0, 4.5], n)
    flows = capacity * rng.uniform(0.0, 2.0, n)
    flows[::7] = 0.0
    flows[5::11] = np.nan
    return flows, capacity, fftime, alpha, beta


def bitwise(a):
    return np.ascontiguousarray(a).view(np.uint64)


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# (chunks of each of the five inputs, cores): aligned, uneven, misaligned, one chunk.
BPR_CHUNKINGS = [
    pytest.param([1000] * 5, 1, id="aligned-serial"),
    pytest.param([1000] * 5, 3, id="aligned-parallel"),
    pytest.param([(700, 1, 2299, 1000)] * 5, 2, id="uneven"),
    pytest.param([999, 1000, 10000, 333, 4000], 4, id="misaligned"),
    pytest.param([4000] * 5, 2, id="one-chunk"),
]


@pytest.mark.parametrize("chunks, cores", BPR_CHUNKINGS)
def test_bpr_chunks_equal_one_call(recipe, chunks, cores):
    arrays = links(4000)
    expected = flowkern.bpr_new_array(*arrays, 1)
    lazy = recipe.bpr(*(da.from_array(a, chunks=c) for a, c in zip(arrays, chunks)), cores=cores)
    assert lazy.chunks == da.from_array(arrays[0], chunks=chunks[0]).chunks
    got = lazy.compute(scheduler="threads")
    assert got.dtype == np.float64
    np.testing.assert_array_equal(bitwise(got), bitwise(expected))


def test_bpr_takes_blocks_flowkern_would_refuse(recipe):
    flows, capacity, fftime, alpha, beta = links(3000)
    # Read-only sources, broadcast constants, big-endian and float32 data.
    inputs = [da.from_array(read_only(flows), chunks=500),
              da.from_array(capacity.astype(">f8"), chunks=700),
              da.from_array(fftime.astype(np.float32), chunks=500),
              da.full(3000, 0.15, chunks=500),
              da.full(3000, 4.0, chunks=1000)]
    got = recipe.bpr(*inputs, cores=2).compute(scheduler="threads")
    expected = flowkern.bpr_new_array(flows, capacity, fftime.astype(np.float32).astype(np.float64),
                                      np.full(3000, 0.15), np.full(3000, 4.0), 1)
    np.testing.assert_array_equal(bitwise(got), bitwise(expected))


def matrices():
    base = np.random.default_rng(4).normal(size=(3001, 37))
    base[::13, 5] = -0.0
    return {
        "C": base,
        "F": np.asfortranarray(base),
        "strided": base[::-1, ::2],
        "read-only": read_only(base),
    }


@pytest.mark.parametrize("layout", ["C", "F", "strided", "read-only"])
@pytest.mark.parametrize("chunks, cores", [
    pytest.param((500, -1), 1, id="rows"),
    pytest.param((333, 10), 3, id="rows-and-columns"),
    pytest.param(((1, 2000, 1000), 7), 2, id="uneven"),
])
def test_row_sums_chunks_equal_one_call(recipe, layout, chunks, cores):
    multiples = matrices()[layout]
    expected = flowkern.sum_axis1_parallel(np.array(multiples), 1)
    lazy = recipe.row_sums(da.from_array(multiples, chunks=chunks), cores=cores)
    assert lazy.ndim == 1 and lazy.shape == (multiples.shape[0],)
    got = lazy.compute(scheduler="threads")
    np.testing.assert_array_equal(bitwise(got), bitwise(expected))


@pytest.mark.parametrize("call, message", [
    (lambda r: r.bpr(np.ones(5), np.ones(4), np.ones(5), np.ones(5), np.ones(5)),
     "capacity has shape"),
    (lambda r: r.bpr(np.ones((2, 2)), *[np.ones((2, 2))] * 4), "one-dimensional"),
    (lambda r: r.row_sums(np.ones(5)), "two-dimensional"),
])
def test_shape_mismatches_are_refused_before_computing(recipe, call, message):
    with pytest.raises(ValueError, match=message):
        call(recipe)


def test_local_cluster_of_worker_threads(recipe):
    arrays = links(20_000, seed=9)
    multiples = matrices()["F"]
    times = recipe.bpr(*(da.from_array(a, chunks=3000) for a in arrays), cores=2)
    totals = recipe.row_sums(da.from_array(multiples, chunks=(400, 20)), cores=2)
    # The scheduler serves HTTP even without a dashboard: on any free port, as
    # another program may hold the default 8787.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=False,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        got_times, got_totals = client.compute([times, totals], sync=True)
    np.testing.assert_array_equal(bitwise(got_times), bitwise(flowkern.bpr_new_array(*arrays, 1)))
    np.testing.assert_array_equal(bitwise(got_totals),
                                  bitwise(flowkern.sum_axis1_parallel(multiples, 1)))


def test_example_script_checks_every_scheduler_including_worker_processes():
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--links", "60000", "--chunk", "7000", "--rows", "9000",
         "--cols", "11", "--row-chunk", "1000", "--workers", "2", "--cores", "2"],
        capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [line for line in result.stdout.splitlines() if "bitwise equal" in line]
    assert len(lines) == 3, result.stdout
    assert all(line.endswith("bitwise equal to one call: yes") for line in lines), result.stdout
    assert "processes" in lines[-1]
