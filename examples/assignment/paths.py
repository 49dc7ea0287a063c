"""Shortest paths by scipy.sparse.csgraph, and all-or-nothing loading.

The loading sends each origin's demand down its shortest-path tree: a node
passes its load (its own demand and all it received from its children) to
its parent once every child has passed on its own, starting from the leaves.
That order needs only the tree, not the distances, so links of zero cost
(TNTP's connectors) need no care. The loop is compiled by Numba when Numba
is installed; without it the same loop runs as Python, which is fine up to
a few thousand links but some seconds an iteration at city size.
"""

from __future__ import annotations

import concurrent.futures

import numpy as np
import scipy.sparse
from scipy.sparse.csgraph import dijkstra

from .costs import affinity_processors, dot

try:
    import numba
except ImportError:
    numba = None

MAX_LOADING_THREADS = 8  # the loading is memory-bound: more threads gain little
CHUNK_NODES = 1 << 20  # origins x nodes of a chunk of the loading (8 MB of loads)


def loading_threads():
    return min(MAX_LOADING_THREADS, affinity_processors())


def _load_trees(predecessor, demand, indptr, indices, edges):
    """Edge flows of the trees of `predecessor` (origins x nodes, < 0 at the
    root and unreached nodes) loaded with `demand` (origins x zones, the
    zones being nodes 0 .. zones-1). Edge e of the graph runs from row u of
    the CSR arrays (indptr, indices) to indices[e]."""
    origins, size = predecessor.shape
    zones = demand.shape[1]
    flows = np.zeros(edges)
    children = np.empty(size, np.int32)  # children that have not passed their load yet
    load = np.empty(size)
    ready = np.empty(size, np.int32)  # a stack of nodes whose children are all done
    for o in range(origins):
        parent = predecessor[o]
        children[:] = 0
        for v in range(size):
            if parent[v] >= 0:
                children[parent[v]] += 1
        load[:] = 0.0
        load[:zones] = demand[o]
        top = 0
        for v in range(size):
            if children[v] == 0 and parent[v] >= 0:
                ready[top] = v
                top += 1
        while top > 0:
            top -= 1
            v = ready[top]
            u = parent[v]
            if load[v] != 0.0:
                e = indptr[u]
                while indices[e] != v:
                    e += 1
                flows[e] += load[v]
                load[u] += load[v]
            children[u] -= 1
            if children[u] == 0 and parent[u] >= 0:
                ready[top] = u
                top += 1
    return flows


COMPILED = numba is not None
if COMPILED:
    _load_trees = numba.njit(nogil=True, cache=True)(_load_trees)


def compile_loading():
    """Compile the loading (or load it from Numba's cache) before any timing."""
    _load_trees(np.full((1, 1), -1, np.int32), np.zeros((1, 1)), np.zeros(2, np.int32),
                np.zeros(0, np.int32), 0)


class Graph:
    """The links as a sparse matrix for scipy's shortest paths.

    A zone below the first through node may start or end paths but not lie
    on one: its out-links leave from a copy of it (node `nodes + zone`) that
    has no in-links, so paths from it start at the copy and the zone itself,
    which keeps only its in-links, ends them. Parallel links become one edge
    with the cost of the cheaper link, which then takes the load.
    """

    def __init__(self, problem, threads=1):
        self.size = problem.nodes + problem.first_thru
        tail = problem.init.copy()
        tail[tail < problem.first_thru] += problem.nodes
        key = tail * self.size + problem.term
        self.order = np.argsort(key, kind="stable")
        sorted_key = key[self.order]
        first = np.r_[True, sorted_key[1:] != sorted_key[:-1]]
        self.edge_key = sorted_key[first]
        self.edge_start = np.flatnonzero(first)
        self.edge_of_sorted = np.cumsum(first) - 1
        self.parallel = not first.all()
        self.edge_link = self.order[self.edge_start]
        rows = self.edge_key // self.size
        indptr = np.searchsorted(rows, np.arange(self.size + 1))
        self.matrix = scipy.sparse.csr_matrix(
            (np.zeros(len(self.edge_key)), (self.edge_key % self.size).astype(np.int32), indptr),
            shape=(self.size, self.size))
        zones = np.arange(problem.zones)
        self.origins = np.flatnonzero(problem.demand.sum(axis=1) > 0)
        self.sources = np.where(zones < problem.first_thru, zones + problem.nodes, zones)[self.origins]
        self.demand = problem.demand[self.origins].copy()
        self.demand[np.arange(len(self.origins)), self.origins] = 0.0  # intrazonal trips stay
        self.links = problem.links
        self.threads = max(1, threads)
        self.pool = concurrent.futures.ThreadPoolExecutor(self.threads)
        step = max(1, CHUNK_NODES // self.size)
        self.chunks = [(a, min(a + step, len(self.origins)))
                       for a in range(0, len(self.origins), step)]

    def set_costs(self, costs):
        if not self.parallel:
            self.matrix.data[:] = costs[self.edge_link]
            return
        ordered = costs[self.order]
        cheapest = np.minimum.reduceat(ordered, self.edge_start)
        best = np.flatnonzero(ordered == cheapest[self.edge_of_sorted])
        best_edge = self.edge_of_sorted[best]
        self.edge_link = self.order[best[np.r_[True, best_edge[1:] != best_edge[:-1]]]]
        self.matrix.data[:] = cheapest

    def shortest_paths(self):
        """(distance, predecessor), origins x graph nodes."""
        return dijkstra(self.matrix, directed=True, indices=self.sources, return_predecessors=True)

    def load(self, distance, predecessor):
        """All-or-nothing link flows on the trees, and SPTT (the total travel
        time on the shortest paths). Chunks of origins run on the graph's
        threads (the compiled loop releases the interpreter lock); their
        flows are added in chunk order, the same sums for any thread count."""
        reached = distance[:, :self.demand.shape[1]]
        wanted = self.demand > 0
        if not np.isfinite(reached[wanted]).all():
            o, d = np.argwhere(wanted & ~np.isfinite(reached))[0]
            raise ValueError(f"zone {d + 1} cannot be reached from zone {self.origins[o] + 1}")
        sptt = dot(self.demand[wanted], reached[wanted])

        m = self.matrix

        def chunk_flows(chunk):
            a, b = chunk
            return _load_trees(predecessor[a:b], self.demand[a:b], m.indptr, m.indices, m.nnz)

        run = map if len(self.chunks) == 1 or self.threads == 1 else self.pool.map
        edge_flows = np.zeros(m.nnz)
        for part in run(chunk_flows, self.chunks):
            edge_flows += part
        flows = np.zeros(self.links)
        flows[self.edge_link] = edge_flows
        return flows, sptt

    def close(self):
        self.pool.shutdown()
