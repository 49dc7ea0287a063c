"""The links every section of the benchmark times: generated_network() draws
them with realistic BPR parameters from a fixed seed, and BPR_EXPRESSION is
the same travel-time formula as the NumPy and numexpr references compute it."""

from __future__ import annotations

import numpy as np

BPR_EXPRESSION = "fftime * (1 + alpha * (link_flows / capacity) ** beta)"
SEED = 20240601


def generated_network(links, seed=SEED):
    """Links with realistic BPR parameters: capacities 500-4000 veh/h, free-flow
    times 0.5-10 min, alpha 0.15, beta 4, flows 0.2-1.5 times capacity."""
    rng = np.random.default_rng(seed)
    capacity = rng.uniform(500.0, 4000.0, links)
    fftime = rng.uniform(0.5, 10.0, links)
    alpha = np.full(links, 0.15)
    beta = np.full(links, 4.0)
    flows = capacity * rng.uniform(0.2, 1.5, links)
    return flows, capacity, fftime, alpha, beta
