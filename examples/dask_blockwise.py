#!/usr/bin/env python3
"""Scaling flowkern out with Dask.

`bpr` applies flowkern.bpr_new_array to aligned one-dimensional chunks of the
five link arrays; `row_sums` applies flowkern.sum_axis1_parallel to row chunks
of a two-dimensional array whose chunks span all columns. Both return lazy
Dask arrays whose computed values are bitwise equal to one flowkern call on the
whole arrays: every travel time depends on its own link only, and every row
total on its own row only, summed left to right in one chunk.

Run as a script, it computes both on generated data with Dask's threaded
scheduler and on local distributed clusters (workers as threads of this
process, then as separate processes; loopback only) and checks each result
against one call on the whole arrays:

    python examples/dask_blockwise.py [--links N] [--chunk N] [--rows N] [--cols N]
"""

from __future__ import annotations

import argparse
import logging
import sys
import time

import dask
import dask.array as da
import numpy as np

import flowkern


def writable_float64(block):
    """The block itself, or a copy when flowkern cannot take it as it is.

    flowkern asks every array, inputs included, for a writable buffer of native
    float64. Dask hands tasks read-only blocks in places: broadcast constants
    (da.ones, da.full), arrays deserialised in a worker process, or slices of a
    read-only source.
    """
    if block.dtype == np.float64 and block.dtype.isnative and block.flags.writeable:
        return block
    return np.array(block, dtype=np.float64)


def _bpr_block(link_flows, capacity, fftime, alpha, beta, cores):
    blocks = [writable_float64(b) for b in (link_flows, capacity, fftime, alpha, beta)]
    return flowkern.bpr_new_array(*blocks, cores)


def _row_sums_block(multiples, cores):
    return flowkern.sum_axis1_parallel(writable_float64(multiples), cores)


def bpr(link_flows, capacity, fftime, alpha, beta, cores=1):
    """Congested travel times of every link, a lazy float64 Dask array chunked
    like link_flows. The inputs are NumPy or Dask arrays of equal length; they
    are rechunked to link_flows' chunks. `cores` is passed to every chunk's call:
    with Dask's threaded scheduler use cores >= 2 (a serial BPR call keeps the
    interpreter lock, so cores=1 chunks run one at a time), or leave the
    parallelism to the workers with cores=1 on a process-based cluster."""
    arrays = [da.asarray(a).astype(np.float64)
              for a in (link_flows, capacity, fftime, alpha, beta)]
    first = arrays[0]
    if first.ndim != 1:
        raise ValueError(f"link_flows must be one-dimensional, got {first.ndim} dimensions")
    for name, a in zip(("capacity", "fftime", "alpha", "beta"), arrays[1:]):
        if a.shape != first.shape:
            raise ValueError(f"{name} has shape {a.shape} but link_flows has {first.shape}")
    aligned = [first] + [a.rechunk(first.chunks) for a in arrays[1:]]
    return da.map_blocks(_bpr_block, *aligned, cores=cores, dtype=np.float64,
                         meta=np.empty(0, dtype=np.float64))


def row_sums(multiples, cores=1):
    """The sum of every row of a two-dimensional array, a lazy float64 Dask
    array chunked like the rows. Chunks are first merged along the columns, so
    that each block holds whole rows; choose row chunks that fit in memory
    with all their columns."""
    m = da.asarray(multiples).astype(np.float64)
    if m.ndim != 2:
        raise ValueError(f"multiples must be two-dimensional, got {m.ndim} dimensions")
    m = m.rechunk({1: -1})
    return da.map_blocks(_row_sums_block, m, cores=cores, drop_axis=1, dtype=np.float64,
                         meta=np.empty(0, dtype=np.float64))


def generated_inputs(links, chunk, rows, cols, row_chunk, seed):
    """Lazy inputs made chunk by chunk on the workers (the graph stays small):
    realistic link parameters, and a matrix chunked along both axes."""
    rng = da.random.default_rng(seed)
    capacity = rng.uniform(500.0, 4000.0, links, chunks=chunk)
    # Chunked differently on purpose: bpr() rechunks to link_flows' chunks.
    fftime = rng.uniform(0.5, 10.0, links, chunks=max(1, chunk * 2 // 3))
    flows = capacity * rng.uniform(0.2, 1.5, links, chunks=chunk)
    # Broadcast constants, the way da.full makes them: read-only blocks.
    alpha = da.full(links, 0.15, chunks=chunk)
    beta = da.full(links, 4.0, chunks=chunk)
    multiples = rng.random((rows, cols), chunks=(row_chunk, max(1, cols // 3)))
    return (flows, capacity, fftime, alpha, beta), multiples


def bitwise_equal(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--chunk", type=int, default=150_000, help="links per chunk")
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=40)
    parser.add_argument("--row-chunk", type=int, default=15_000, help="rows per chunk")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--threads-per-worker", type=int, default=1)
    parser.add_argument("--cores", type=int, default=2, help="flowkern's cores for each chunk")
    parser.add_argument("--no-processes", action="store_true",
                        help="skip the cluster of worker processes")
    args = parser.parse_args(argv)

    link_arrays, matrix = generated_inputs(args.links, args.chunk, args.rows, args.cols,
                                           args.row_chunk, seed=7)
    times = bpr(*link_arrays, cores=args.cores)
    totals = row_sums(matrix, cores=args.cores)

    # The reference: one flowkern call on each whole array.
    *whole_links, whole_matrix = dask.compute(*link_arrays, matrix, scheduler="threads")
    expected_times = flowkern.bpr_new_array(*whole_links, args.cores)
    expected_totals = flowkern.sum_axis1_parallel(whole_matrix, args.cores)

    ok = True

    def check(where, compute):
        nonlocal ok
        started = time.perf_counter()
        got_times, got_totals = compute()
        seconds = time.perf_counter() - started
        same = bitwise_equal(got_times, expected_times) and bitwise_equal(got_totals, expected_totals)
        ok = ok and same
        print(f"{where}: {times.numblocks[0]} BPR chunks, {totals.numblocks[0]} row chunks, "
              f"{seconds:.2f} s; bitwise equal to one call: {'yes' if same else 'NO'}")

    check("threaded scheduler",
          lambda: dask.compute(times, totals, scheduler="threads"))

    from distributed import Client, LocalCluster

    clusters = [False] if args.no_processes else [False, True]
    for processes in clusters:
        # Worker threads talk in-process; worker processes over TCP on loopback.
        # The scheduler's HTTP server takes any free port, not the default 8787.
        where = {"host": "127.0.0.1"} if processes else {}
        with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                          processes=processes, dashboard_address=":0",
                          silence_logs=logging.ERROR, **where) as cluster, Client(cluster) as client:
            kind = "processes" if processes else "threads of this process"
            check(f"LocalCluster, {args.workers} workers as {kind}",
                  lambda: client.compute([times, totals], sync=True))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
