"""BPR travel times of real road networks against their published costs.

The folder named by FLOWKERN_TNTP_DIR holds networks in the TNTP text
format: for each network a `<name>_net.tntp` (links with capacity, free-flow
time, b = alpha and power = beta) and a `<name>_flow.tntp` (the equilibrium
flow of every link and its travel time at that flow).  The published travel
times agree with the BPR formula to within 4e-16 relative error.
"""

import os
import pathlib

import numpy as np
import pytest

import flowkern

TNTP_DIR = os.environ.get("FLOWKERN_TNTP_DIR")
MAX_RELATIVE_ERROR = 1e-15


def network_names():
    if not TNTP_DIR:
        return [pytest.param(None, marks=pytest.mark.skip(
            reason="FLOWKERN_TNTP_DIR is not set"))]
    folder = pathlib.Path(TNTP_DIR)
    names = sorted(p.name[:-len("_net.tntp")] for p in folder.glob("*_net.tntp")
                   if (folder / p.name.replace("_net.tntp", "_flow.tntp")).exists())
    # an empty folder is a broken setup, not a reason to pass
    return names or [pytest.param(None, id="no-networks")]


def read_links(path):
    """{(init, term): (capacity, free_flow_time, b, power)} and the link count
    stated in the metadata."""
    declared = None
    links = {}
    lines = iter(path.read_text().splitlines())
    for line in lines:
        text = line.strip()
        if text.startswith("<NUMBER OF LINKS>"):
            declared = int(text[len("<NUMBER OF LINKS>"):].split()[0])
        if text.startswith("<END OF METADATA>"):
            break
    for line in lines:
        text = line.strip()
        if not text or text.startswith("~"):
            continue
        fields = text.rstrip(";").split()
        init, term = int(fields[0]), int(fields[1])
        capacity, _length, fftime, b, power = map(float, fields[2:7])
        assert (init, term) not in links, f"duplicate link {init}->{term}"
        links[(init, term)] = (capacity, fftime, b, power)
    return links, declared


def read_flows(path):
    """{(init, term): (volume, cost)}."""
    lines = path.read_text().splitlines()
    assert lines[0].split() == ["From", "To", "Volume", "Cost"]
    flows = {}
    for line in lines[1:]:
        fields = line.split()
        if not fields:
            continue
        flows[(int(fields[0]), int(fields[1]))] = (float(fields[2]), float(fields[3]))
    return flows


@pytest.mark.parametrize("network", network_names())
def test_published_travel_times(network):
    assert network is not None, f"no *_net.tntp with its *_flow.tntp in {TNTP_DIR}"
    folder = pathlib.Path(TNTP_DIR)
    links, declared = read_links(folder / f"{network}_net.tntp")
    flows = read_flows(folder / f"{network}_flow.tntp")
    assert len(links) == declared
    assert set(flows) == set(links)

    keys = sorted(links)
    capacity, fftime, alpha, beta = (np.array(col) for col in
                                     zip(*(links[k] for k in keys)))
    volume, cost = (np.array(col) for col in zip(*(flows[k] for k in keys)))

    serial = flowkern.bpr_new_array(volume, capacity, fftime, alpha, beta, 1)
    parallel = flowkern.bpr_new_array(volume, capacity, fftime, alpha, beta, 4)
    assert serial.tobytes() == parallel.tobytes()

    nonzero = cost != 0
    assert nonzero.any()
    assert (serial[~nonzero] == 0).all()
    relative = np.abs(serial[nonzero] - cost[nonzero]) / np.abs(cost[nonzero])
    worst = int(np.argmax(relative))
    assert relative[worst] <= MAX_RELATIVE_ERROR, (
        f"link {keys[np.flatnonzero(nonzero)[worst]]}: {serial[nonzero][worst]!r} "
        f"vs published {cost[nonzero][worst]!r}")
