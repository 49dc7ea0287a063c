"""BPR travel times of real road networks against their published costs.

The folder named by FLOWKERN_TNTP_DIR holds networks in the TNTP text
format: for each network a `<name>_net.tntp` (links with capacity, free-flow
time, b = alpha and power = beta) and a `<name>_flow.tntp` (the equilibrium
flow of every link and its travel time at that flow).  The published travel
times agree with the BPR formula to within 4e-16 relative error.
"""

import os
import pathlib
import sys

import numpy as np
import pytest

import flowkern

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import tntp  # noqa: E402

TNTP_DIR = os.environ.get("FLOWKERN_TNTP_DIR")
MAX_RELATIVE_ERROR = 1e-15


def networks():
    if not TNTP_DIR:
        return [pytest.param(None, marks=pytest.mark.skip(
            reason="FLOWKERN_TNTP_DIR is not set"))]
    found = [pytest.param(files, id=files.name)
             for files in tntp.find_networks(pathlib.Path(TNTP_DIR)) if files.flow is not None]
    # an empty folder is a broken setup, not a reason to pass
    return found or [pytest.param(None, id="no-networks")]


@pytest.mark.parametrize("files", networks())
def test_published_travel_times(files):
    assert files is not None, f"no *_net.tntp with its *_flow.tntp in {TNTP_DIR}"
    network = tntp.read_network(files.net)
    assert network.links == int(network.metadata["NUMBER OF LINKS"])
    keys = list(zip(network.init_node.tolist(), network.term_node.tolist()))
    assert len(set(keys)) == len(keys), "parallel links"
    # every link has its published flow, and no flow is left over
    published = tntp.read_flows(files.flow, network)
    volume, cost = published.volume, published.cost

    args = (volume, network.capacity, network.fftime, network.alpha, network.beta)
    serial = flowkern.bpr_new_array(*args, 1)
    parallel = flowkern.bpr_new_array(*args, 4)
    assert serial.tobytes() == parallel.tobytes()

    nonzero = cost != 0
    assert nonzero.any()
    assert (serial[~nonzero] == 0).all()
    relative = np.abs(serial[nonzero] - cost[nonzero]) / np.abs(cost[nonzero])
    worst = int(np.argmax(relative))
    assert relative[worst] <= MAX_RELATIVE_ERROR, (
        f"link {keys[np.flatnonzero(nonzero)[worst]]}: {serial[nonzero][worst]!r} "
        f"vs published {cost[nonzero][worst]!r}")
