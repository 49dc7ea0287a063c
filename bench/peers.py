"""Numba as a peer: the BPR expression as an njit(parallel=True) loop over
numba.prange, the way a Numba user would write it, allocating its output
(like bpr_new_array) or into the caller's array (like bpr).

Numba compiles x ** y on float64 to the C library's pow, so its BPR results
are bitwise those of flowkern (the benchmark checks). load() returns None
when Numba is not installed."""

from __future__ import annotations

import numpy as np

from timing import progress


class Numba:
    """The compiled loops and Numba's thread count, or None from load()."""

    def __init__(self, numba):
        self.version = numba.__version__
        self.max_threads = numba.config.NUMBA_NUM_THREADS
        self._set_threads = numba.set_num_threads
        prange = numba.prange

        # error_model="numpy": division by zero gives inf, as in NumPy, with
        # no check per element.
        @numba.njit(parallel=True, error_model="numpy")
        def bpr_new(flows, capacity, fftime, alpha, beta):
            out = np.empty(flows.shape[0])
            for i in prange(flows.shape[0]):
                out[i] = fftime[i] * (1.0 + alpha[i] * (flows[i] / capacity[i]) ** beta[i])
            return out

        @numba.njit(parallel=True, error_model="numpy")
        def bpr_into(out, flows, capacity, fftime, alpha, beta):
            for i in prange(out.shape[0]):
                out[i] = fftime[i] * (1.0 + alpha[i] * (flows[i] / capacity[i]) ** beta[i])

        self.bpr_new = bpr_new
        self.bpr_into = bpr_into

    def threads(self, t):
        """Sets Numba's team to t threads (at most its pool's size); returns
        the count it runs with."""
        t = max(1, min(t, self.max_threads))
        self._set_threads(t)
        return t

    def compile(self):
        """Compiles the loops once on small arrays, so no timing sees it."""
        a = np.ones(16)
        self.bpr_new(a, a, a, a, a)
        self.bpr_into(np.empty(16), a, a, a, a, a)


def load():
    try:
        import numba
    except ImportError:
        progress("Numba is not installed: no Numba column")
        return None
    progress(f"compiling the Numba loops (Numba {numba.__version__})")
    peer = Numba(numba)
    peer.compile()
    return peer
