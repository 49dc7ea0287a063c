"""BPR with a whole-number beta (1 to 16 on every link of a run, as in the
standard BPR's beta = 4) gives the bits of the C formula with the C
library's pow, as every other beta does: serial and parallel, at every
power, on the inputs whose power lies next to a rounding midpoint (where
the library itself does not round correctly), and in every rounding mode
with and without flush-to-zero."""

import ctypes
import os
import pathlib
import platform
import re

import numpy as np
import pytest

import flowkern
from helpers import build_shared_library, run_python

PROCESSORS = len(os.sched_getaffinity(0))
WITNESSES = (pathlib.Path(__file__).resolve().parents[1] / "src" / "core" / "simd"
             / "whole_beta_witnesses.inc")

libm = ctypes.CDLL("libm.so.6")
c_pow = libm.pow
c_pow.restype = ctypes.c_double
c_pow.argtypes = [ctypes.c_double, ctypes.c_double]


def misroundings():
    """(n, x) where glibc's x^n lies within 0.01 ULP of a midpoint."""
    found = []
    for n, x in re.findall(r"\{(\d+), 0x([0-9a-f]{16})\}", WITNESSES.read_text()):
        found.append((int(n), np.array([int(x, 16)], dtype=np.uint64).view(np.float64)[0]))
    return found


def whole_beta_links(per_power=2100, seed=29):
    """Runs of links for n = 1..16 in turn, every link of a run with beta n:
    BPR-like links, and links with capacity 1 whose quotient is one of the
    misrounding witnesses or an edge case, alpha scaling their power to
    [2^60, 2^61) so that a power one ULP off shows in the result."""
    rng = np.random.default_rng(seed)
    witnesses = misroundings()
    edges = [0.0, -0.0, -1.5, -0.5, 2.0, 0.5, np.inf, np.nan, 5e-324, 1e-300, 1e300,
             np.nextafter(1.0, 0.0), np.nextafter(1.0, 2.0)]
    columns = {k: [] for k in ("flows", "capacity", "fftime", "alpha", "beta")}
    for n in range(1, 17):
        capacity = rng.uniform(500.0, 4000.0, per_power)
        flows = capacity * rng.uniform(0.0, 1.6, per_power)
        fftime = rng.uniform(0.5, 10.0, per_power)
        alpha = np.full(per_power, 0.15)
        special = [x for m, x in witnesses if m == n] + edges
        at = rng.choice(per_power, len(special), replace=False)
        flows[at] = special
        capacity[at] = 1.0
        fftime[at] = 1.0
        for i, x in zip(at, special):
            p = c_pow(x, float(n))
            if np.isfinite(p) and p != 0:
                alpha[i] = np.ldexp(1.0, int(np.clip(61 - np.frexp(p)[1], -1000, 1000)))
        for k, v in (("flows", flows), ("capacity", capacity), ("fftime", fftime),
                     ("alpha", alpha), ("beta", np.full(per_power, float(n)))):
            columns[k].append(v)
    return [np.concatenate(columns[k]) for k in ("flows", "capacity", "fftime", "alpha", "beta")]


def c_formula(flows, capacity, fftime, alpha, beta):
    return np.array([t * (1.0 + a * c_pow(f / c, b)) for f, c, t, a, b in
                     zip(flows.tolist(), capacity.tolist(), fftime.tolist(), alpha.tolist(),
                         beta.tolist())])


def bits(a):
    return a.view(np.uint64)


def test_whole_betas_have_the_c_formulas_bits_serial_and_parallel():
    links = whole_beta_links()
    want = c_formula(*links)
    for cores in (1, 4, PROCESSORS):
        got = flowkern.bpr_new_array(*links, cores)
        differ = np.flatnonzero(bits(got) != bits(want))
        assert differ.size == 0, f"cores={cores}: {differ.size} links differ, first {differ[:5]}"


def test_standard_beta_on_a_large_network_parallel_equals_serial_and_the_c_formula():
    # Past the sizes read from memory and written by streaming stores.
    n = 5_000_000
    rng = np.random.default_rng(4)
    capacity = rng.uniform(500.0, 4000.0, n)
    links = [capacity * rng.uniform(0.2, 1.5, n), capacity, rng.uniform(0.5, 10.0, n),
             np.full(n, 0.15), np.full(n, 4.0)]
    serial = flowkern.bpr_new_array(*links, 1)
    assert bits(flowkern.bpr_new_array(*links, PROCESSORS)).tolist() == bits(serial).tolist()
    sample = rng.choice(n, 20_000, replace=False)
    want = c_formula(*(a[sample] for a in links))
    assert (bits(serial[sample]) == bits(want)).all()


CSR_SOURCE = """
    #include <xmmintrin.h>
    unsigned get_csr(void) { return _mm_getcsr(); }
    void set_csr(unsigned csr) { _mm_setcsr(csr); }
"""


@pytest.mark.skipif(platform.machine() != "x86_64", reason="MXCSR is x86-64's")
def test_every_rounding_mode_and_flush_gives_the_c_formulas_bits(tmp_path):
    # In each rounding direction, with and without flush-to-zero and
    # denormals-are-zero, the C formula evaluated in that environment (the
    # child's own float arithmetic and the C library's pow) against serial
    # and parallel calls made in it.
    inputs = tmp_path / "links.npz"
    flows, capacity, fftime, alpha, beta = whole_beta_links(per_power=1100)
    tiny = np.arange(len(flows)) % 7 == 0
    fftime[tiny] *= 1e-310  # subnormal results: what flush-to-zero changes
    np.savez(inputs, flows=flows, capacity=capacity, fftime=fftime, alpha=alpha, beta=beta)
    proc = run_python(f"""
    import ctypes
    import numpy as np
    import flowkern

    libm = ctypes.CDLL("libm.so.6")
    c_pow = libm.pow
    c_pow.restype = ctypes.c_double
    c_pow.argtypes = [ctypes.c_double, ctypes.c_double]
    csr = ctypes.CDLL({str(build_shared_library(tmp_path, "csr", CSR_SOURCE))!r})
    csr.get_csr.restype = ctypes.c_uint
    csr.set_csr.argtypes = [ctypes.c_uint]
    FTZ, DAZ = 0x8000, 0x40
    roundings = {{"nearest": 0, "downward": 0x400, "upward": 0x800, "toward zero": 0xC00}}
    data = np.load({str(inputs)!r})
    links = [data[k] for k in ("flows", "capacity", "fftime", "alpha", "beta")]
    columns = [a.tolist() for a in links]

    default = csr.get_csr()
    wrong = []
    for name, rounding in roundings.items():
        for flush in (0, FTZ, DAZ, FTZ | DAZ):
            libm.fesetround(rounding)
            csr.set_csr(csr.get_csr() | flush)
            want = np.array([t * (1.0 + a * c_pow(f / c, b))
                             for f, c, t, a, b in zip(*columns)]).tobytes()
            for cores in (1, {min(4, PROCESSORS)}):
                if flowkern.bpr_new_array(*links, cores).tobytes() != want:
                    wrong.append(f"{{name}} flush={{flush:#x}} cores={{cores}}")
            csr.set_csr(default)
    print("wrong", wrong)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[:2] == ["wrong", "[]"], proc.stdout
