"""Readers for road networks in the TNTP text format.

A network file (`NAME_net.tntp`) has a metadata header of `<KEY> value` lines
ending with `<END OF METADATA>`, then one link per line: init_node, term_node,
capacity, length, free_flow_time, b (the BPR alpha), power (the BPR beta),
speed, toll, link_type, ended by `;`. Lines starting with `~` are comments.
Nodes are numbered from 1; the nodes below `<FIRST THRU NODE>` are zones that
paths may start or end at but must not pass through.

A trips file (`NAME_trips.tntp`) has a metadata header too, then one block per
origin zone: a line `Origin k`, then entries `dest : demand;`, several to a
line. Zones are the nodes 1 .. `<NUMBER OF ZONES>`.

A flow file (`NAME_flow.tntp`) has a header line, then init node, term node,
equilibrium volume and the link's travel time (cost) at that volume.

Used by the assignment example, the benchmark and the tests (which import it
by path from this folder).
"""

from __future__ import annotations

import collections
import dataclasses
import pathlib
import re

import numpy as np

_END_OF_METADATA = "<END OF METADATA>"
_METADATA_LINE = re.compile(r"<([^>]+)>(.*)")
_TRIP_ENTRY = re.compile(r"(\S+)\s*:\s*([^;\s]+)\s*;?")


@dataclasses.dataclass
class Network:
    name: str
    metadata: dict[str, str]
    init_node: np.ndarray
    term_node: np.ndarray
    capacity: np.ndarray
    fftime: np.ndarray
    alpha: np.ndarray
    beta: np.ndarray

    @property
    def links(self) -> int:
        return len(self.capacity)

    @property
    def nodes(self) -> int:
        """The declared node count, or the highest node number in the links."""
        declared = self.metadata.get("NUMBER OF NODES")
        highest = int(max(self.init_node.max(), self.term_node.max()))
        return max(int(declared), highest) if declared else highest

    @property
    def zones(self) -> int:
        return int(self.metadata["NUMBER OF ZONES"])

    @property
    def first_thru_node(self) -> int:
        """Nodes below this one are zones that no path passes through."""
        return int(self.metadata.get("FIRST THRU NODE", "1"))


@dataclasses.dataclass
class Flows:
    """Published equilibrium volumes and costs, in the network's link order."""
    volume: np.ndarray
    cost: np.ndarray


@dataclasses.dataclass
class Trips:
    """Demand from origin zone o to destination zone d at [o - 1, d - 1]."""
    demand: np.ndarray
    metadata: dict[str, str]

    @property
    def zones(self) -> int:
        return self.demand.shape[0]


@dataclasses.dataclass
class NetworkFiles:
    name: str
    net: pathlib.Path
    flow: pathlib.Path | None
    trips: pathlib.Path | None


def _split_metadata(path: pathlib.Path):
    """({KEY: value} of the header, the lines after it, line number of the first)."""
    lines = path.read_text().splitlines()
    metadata = {}
    for index, line in enumerate(lines):
        text = line.strip()
        if text.upper().startswith(_END_OF_METADATA):
            return metadata, lines[index + 1:], index + 2
        match = _METADATA_LINE.match(text)
        if match:
            metadata[match.group(1).strip().upper()] = match.group(2).strip()
    raise ValueError(f"{path}: no {_END_OF_METADATA} line")


def _data_lines(lines, first_line):
    for number, line in enumerate(lines, first_line):
        text = line.strip()
        if not text or text.startswith("~"):
            continue
        yield number, text


def read_network(path: pathlib.Path) -> Network:
    metadata, body, first_line = _split_metadata(path)
    rows = []
    for number, text in _data_lines(body, first_line):
        fields = text.rstrip(";").split()
        if len(fields) < 7:
            raise ValueError(f"{path}:{number}: expected at least 7 fields, got {len(fields)}")
        rows.append(fields[:7])
    if not rows:
        raise ValueError(f"{path}: no links")
    table = np.array(rows, dtype=np.float64)
    name = path.name.removesuffix(".tntp").removesuffix("_net")
    return Network(
        name=name,
        metadata=metadata,
        init_node=table[:, 0].astype(np.int64),
        term_node=table[:, 1].astype(np.int64),
        capacity=np.ascontiguousarray(table[:, 2]),
        fftime=np.ascontiguousarray(table[:, 4]),
        alpha=np.ascontiguousarray(table[:, 5]),
        beta=np.ascontiguousarray(table[:, 6]),
    )


def read_trips(path: pathlib.Path) -> Trips:
    metadata, body, first_line = _split_metadata(path)
    try:
        zones = int(metadata["NUMBER OF ZONES"])
    except (KeyError, ValueError):
        raise ValueError(f"{path}: no <NUMBER OF ZONES> in the metadata") from None
    demand = np.zeros((zones, zones))
    seen = np.zeros((zones, zones), dtype=bool)
    origin = None
    for number, text in _data_lines(body, first_line):
        if text.upper().startswith("ORIGIN"):
            try:
                origin = int(text.split()[1])
            except (IndexError, ValueError):
                raise ValueError(f"{path}:{number}: expected 'Origin <zone>'") from None
            if not 1 <= origin <= zones:
                raise ValueError(f"{path}:{number}: origin {origin} is not a zone (1..{zones})")
            continue
        entries = _TRIP_ENTRY.findall(text)
        if not entries or _TRIP_ENTRY.sub("", text).strip():
            raise ValueError(f"{path}:{number}: expected 'dest : demand;' entries, got {text!r}")
        if origin is None:
            raise ValueError(f"{path}:{number}: demand before the first 'Origin' line")
        for dest_text, value_text in entries:
            try:
                dest, value = int(dest_text), float(value_text)
            except ValueError:
                raise ValueError(f"{path}:{number}: expected 'dest : demand;', "
                                 f"got {dest_text} : {value_text}") from None
            if not 1 <= dest <= zones:
                raise ValueError(f"{path}:{number}: destination {dest} is not a zone (1..{zones})")
            if seen[origin - 1, dest - 1]:
                raise ValueError(f"{path}:{number}: second demand from {origin} to {dest}")
            seen[origin - 1, dest - 1] = True
            demand[origin - 1, dest - 1] = value
    return Trips(demand=demand, metadata=metadata)


def read_flows(path: pathlib.Path, network: Network) -> Flows:
    """Volumes and costs of `path`, matched to the links of `network` by
    (init node, term node); parallel links match in order of appearance."""
    published = collections.defaultdict(collections.deque)
    for line in path.read_text().splitlines():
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
    left = sum(len(rest) for rest in published.values())
    if left:
        raise ValueError(f"{path}: {left} flows for links that {network.name} does not have")
    return Flows(volume=volume, cost=cost)


def find_networks(folder: pathlib.Path):
    """The files of every *_net.tntp network in folder, sorted by name; flow
    and trips are None where the folder lacks them."""
    for net in sorted(folder.glob("*_net.tntp")):
        name = net.name.removesuffix("_net.tntp")
        flow = net.with_name(f"{name}_flow.tntp")
        trips = net.with_name(f"{name}_trips.tntp")
        yield NetworkFiles(name=name, net=net, flow=flow if flow.is_file() else None,
                           trips=trips if trips.is_file() else None)
