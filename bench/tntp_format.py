"""Readers for road networks in the TNTP text format.

A network file (`NAME_net.tntp`) has a metadata header of `<KEY> value` lines
ending with `<END OF METADATA>`, then one link per line: init_node, term_node,
capacity, length, free_flow_time, b (the BPR alpha), power (the BPR beta),
speed, toll, link_type, ended by `;`. Lines starting with `~` are comments.

A flow file (`NAME_flow.tntp`) has a header line, then init node, term node,
equilibrium volume and the link's travel time (cost) at that volume.
"""

from __future__ import annotations

import collections
import dataclasses
import pathlib

import numpy as np


@dataclasses.dataclass
class Network:
    name: str
    init_node: np.ndarray
    term_node: np.ndarray
    capacity: np.ndarray
    fftime: np.ndarray
    alpha: np.ndarray
    beta: np.ndarray

    @property
    def links(self) -> int:
        return len(self.capacity)


@dataclasses.dataclass
class Flows:
    """Published equilibrium volumes and costs, in the network's link order."""
    volume: np.ndarray
    cost: np.ndarray


def _data_lines(lines):
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text.startswith("~"):
            continue
        yield number, text.rstrip(";").split()


def read_network(path: pathlib.Path) -> Network:
    text = path.read_text().splitlines()
    for index, line in enumerate(text):
        if line.strip().upper().startswith("<END OF METADATA>"):
            body = text[index + 1:]
            first_line = index + 2
            break
    else:
        raise ValueError(f"{path}: no <END OF METADATA> line")
    rows = []
    for number, fields in _data_lines(body):
        if len(fields) < 7:
            raise ValueError(f"{path}:{number + first_line - 1}: expected at least 7 fields, "
                             f"got {len(fields)}")
        rows.append(fields[:7])
    if not rows:
        raise ValueError(f"{path}: no links")
    table = np.array(rows, dtype=np.float64)
    name = path.name.removesuffix(".tntp").removesuffix("_net")
    return Network(
        name=name,
        init_node=table[:, 0].astype(np.int64),
        term_node=table[:, 1].astype(np.int64),
        capacity=np.ascontiguousarray(table[:, 2]),
        fftime=np.ascontiguousarray(table[:, 4]),
        alpha=np.ascontiguousarray(table[:, 5]),
        beta=np.ascontiguousarray(table[:, 6]),
    )


def read_flows(path: pathlib.Path, network: Network) -> Flows:
    """Volumes and costs of `path`, matched to the links of `network` by
    (init node, term node); parallel links match in order of appearance."""
    published = collections.defaultdict(collections.deque)
    for number, line in enumerate(path.read_text().splitlines(), 1):
        fields = line.split()
        if len(fields) < 4:
            continue
        try:
            init, term = int(fields[0]), int(fields[1])
            volume, cost = float(fields[2]), float(fields[3])
        except ValueError:
            continue  # the header line
        published[init, term].append((volume, cost))
    volume = np.empty(network.links)
    cost = np.empty(network.links)
    for link, key in enumerate(zip(network.init_node.tolist(), network.term_node.tolist())):
        if not published[key]:
            raise ValueError(f"{path}: no flow for link {key[0]} -> {key[1]}")
        volume[link], cost[link] = published[key].popleft()
    return Flows(volume=volume, cost=cost)


def find_networks(folder: pathlib.Path):
    """(network file, flow file or None) for every *_net.tntp in folder, sorted."""
    for net in sorted(folder.glob("*_net.tntp")):
        flow = net.with_name(net.name.removesuffix("_net.tntp") + "_flow.tntp")
        yield net, (flow if flow.is_file() else None)
