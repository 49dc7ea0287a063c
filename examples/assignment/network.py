"""The networks the example assigns: TNTP files, or generated ones.

A Problem holds a network's links (0-based nodes), their BPR parameters and
the demand between its zones, with the published equilibrium flows where a
flow file gives them.
"""

from __future__ import annotations

import dataclasses

import numpy as np
import scipy.sparse
from scipy.sparse.csgraph import minimum_spanning_tree

import tntp


@dataclasses.dataclass
class Problem:
    """A network with its demand. Nodes are numbered from 0 here; zones are
    the nodes 0 .. zones-1, and those below first_thru (0-based) are never
    passed through."""
    name: str
    nodes: int
    zones: int
    first_thru: int
    init: np.ndarray
    term: np.ndarray
    capacity: np.ndarray
    fftime: np.ndarray
    alpha: np.ndarray
    beta: np.ndarray
    demand: np.ndarray  # zones x zones
    published: np.ndarray | None = None  # equilibrium link flows, where known

    @property
    def links(self):
        return len(self.init)

    def describe(self):
        through = ("every node may be passed through" if self.first_thru == 0 else
                   f"zones 1-{self.first_thru} are not passed through")
        return (f"{self.name}: {self.links:,} links, {self.nodes:,} nodes, {self.zones} zones "
                f"({through}), {self.demand.sum():,.0f} trips")


def problem_from_files(files: tntp.NetworkFiles) -> Problem:
    network = tntp.read_network(files.net)
    trips = tntp.read_trips(files.trips)
    if trips.zones != network.zones:
        raise ValueError(f"{files.trips}: {trips.zones} zones, {files.net}: {network.zones}")
    published = None
    if files.flow is not None:
        published = tntp.read_flows(files.flow, network).volume
    return Problem(name=network.name, nodes=network.nodes, zones=network.zones,
                   first_thru=network.first_thru_node - 1,
                   init=network.init_node - 1, term=network.term_node - 1,
                   capacity=network.capacity, fftime=network.fftime,
                   alpha=network.alpha, beta=network.beta,
                   demand=trips.demand, published=published)


def generated_problem(side=12, zones=24, trips_per_pair=60.0, seed=7) -> Problem:
    """A side x side grid of two-way streets, with `zones` centroids each
    joined to one grid node by a connector in each direction. Connectors have
    alpha 0 and capacity 1: a constant travel time, never a zero capacity."""
    rng = np.random.default_rng(seed)
    grid = np.arange(side * side).reshape(side, side) + zones
    pairs = np.concatenate([np.stack([grid[:, :-1].ravel(), grid[:, 1:].ravel()], axis=1),
                            np.stack([grid[:-1, :].ravel(), grid[1:, :].ravel()], axis=1)])
    streets = np.concatenate([pairs, pairs[:, ::-1]])
    attached = rng.choice(grid.ravel(), size=zones, replace=False)
    centroids = np.arange(zones)
    connectors = np.concatenate([np.stack([centroids, attached], axis=1),
                                 np.stack([attached, centroids], axis=1)])
    s, c = len(streets), len(connectors)
    demand = rng.uniform(0.0, 2.0 * trips_per_pair, (zones, zones))
    np.fill_diagonal(demand, 0.0)
    return Problem(
        name="generated", nodes=zones + side * side, zones=zones, first_thru=zones,
        init=np.concatenate([streets[:, 0], connectors[:, 0]]),
        term=np.concatenate([streets[:, 1], connectors[:, 1]]),
        capacity=np.concatenate([rng.uniform(400.0, 1200.0, s), np.ones(c)]),
        fftime=np.concatenate([rng.uniform(0.5, 2.0, s), np.full(c, 0.25)]),
        alpha=np.concatenate([np.full(s, 0.15), np.zeros(c)]),
        beta=np.full(s + c, 4.0), demand=demand)


def generated_city(links=28_376, zones=865, trips_per_pair=0.1, seed=11) -> Problem:
    """A network of the size of TNTP's Berlin-Center (28,376 links, 865
    zones, about 13,000 nodes): a square grid thinned to about two links per
    node and direction, as in real street networks. A random spanning tree
    of the grid keeps it connected; random further street pairs bring it to
    `links`. Each zone has a connector pair to one street node and trips to
    about half of the other zones."""
    rng = np.random.default_rng(seed)
    streets_wanted = (links - 2 * zones) // 2  # two-way: a pair of links each
    side = int(np.ceil(np.sqrt(streets_wanted / 1.1)))
    grid = np.arange(side * side).reshape(side, side)
    pairs = np.concatenate([np.stack([grid[:, :-1].ravel(), grid[:, 1:].ravel()], axis=1),
                            np.stack([grid[:-1, :].ravel(), grid[1:, :].ravel()], axis=1)])
    if streets_wanted > len(pairs) or streets_wanted < side * side - 1:
        raise ValueError(f"{links:,} links and {zones} zones do not make a thinned grid")
    n = side * side
    spanning = minimum_spanning_tree(scipy.sparse.coo_array(
        (rng.uniform(1.0, 2.0, len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(n, n))).tocoo()
    tree_keys = np.minimum(spanning.row, spanning.col) * n + np.maximum(spanning.row, spanning.col)
    in_tree = np.isin(pairs[:, 0] * n + pairs[:, 1], tree_keys)
    extra = rng.choice(np.flatnonzero(~in_tree), size=streets_wanted - in_tree.sum(), replace=False)
    pairs = pairs[np.concatenate([np.flatnonzero(in_tree), extra])] + zones
    streets = np.concatenate([pairs, pairs[:, ::-1]])
    attached = rng.choice(n, size=zones, replace=False) + zones
    centroids = np.arange(zones)
    connectors = np.concatenate([np.stack([centroids, attached], axis=1),
                                 np.stack([attached, centroids], axis=1)])
    s, c = len(streets), len(connectors)
    demand = rng.uniform(0.0, 2.0 * trips_per_pair, (zones, zones)) * (rng.random((zones, zones)) < 0.5)
    np.fill_diagonal(demand, 0.0)
    return Problem(
        name=f"generated city ({links:,} links, {zones} zones)", nodes=zones + n, zones=zones,
        first_thru=zones,
        init=np.concatenate([streets[:, 0], connectors[:, 0]]),
        term=np.concatenate([streets[:, 1], connectors[:, 1]]),
        capacity=np.concatenate([rng.uniform(400.0, 1200.0, s), np.ones(c)]),
        fftime=np.concatenate([rng.uniform(0.2, 1.0, s), np.full(c, 0.5)]),
        alpha=np.concatenate([np.full(s, 0.15), np.zeros(c)]),
        beta=np.full(s + c, 4.0), demand=demand)


GENERATED = {"small": generated_problem, "city": generated_city}
