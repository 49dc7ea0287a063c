"""BPR results are the bits of the process's own pow, whichever pow variant the
C library picked for the process: each run in a fresh interpreter, once as it
comes and once with GLIBC_TUNABLES masking AVX2 and FMA (glibc then takes
its SSE2 variant of pow, whose bits differ from the FMA variant's on a few
inputs in ten thousand, while the CPU still reports AVX2 and FMA)."""

import os
import platform
import subprocess
import sys
import textwrap

import numpy as np
import pytest

MASK_AVX2_FMA = "glibc.cpu.hwcaps=-AVX2,-FMA"

# Computes every link's travel time with flowkern (serial and with a team)
# and with math.pow, which is the C library's pow; saves all three.
CHILD = textwrap.dedent("""
    import math, sys
    import numpy as np
    import flowkern
    data = np.load(sys.argv[1])
    flows, capacity, fftime, alpha, beta = (data[k] for k in
                                            ("flows", "capacity", "fftime", "alpha", "beta"))
    reference = np.array([f * (1.0 + a * math.pow(x / c, b)) for x, c, f, a, b in
                          zip(flows.tolist(), capacity.tolist(), fftime.tolist(),
                              alpha.tolist(), beta.tolist())])
    serial = flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 1)
    team = flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 4)
    np.savez(sys.argv[2], reference=reference, serial=serial, team=team)
""")


def bpr_like_links(n, seed=12):
    """Links whose flows / capacity is x exactly (capacity 1): x in [0, 10],
    log-uniform over 2^-20..2^20 or zero; beta 4, an integer 1-8 or a real in
    [0.5, 10]; alpha 1 and fftime 1 so that a pow difference shows."""
    rng = np.random.default_rng(seed)
    kind = rng.integers(0, 3, n)
    x = np.where(kind == 0, rng.uniform(0.0, 10.0, n), np.exp2(rng.uniform(-20.0, 20.0, n)))
    x[rng.integers(0, n, n // 64)] = 0.0
    pick = rng.integers(0, 3, n)
    beta = np.select([pick == 0, pick == 1],
                     [np.full(n, 4.0), rng.integers(1, 9, n).astype(float)],
                     rng.uniform(0.5, 10.0, n))
    ones = np.ones(n)
    return dict(flows=x, capacity=ones, fftime=ones.copy(), alpha=ones.copy(), beta=beta)


def run_child(tmp_path, inputs, tunables):
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if tunables is not None:
        env["GLIBC_TUNABLES"] = tunables
    out = tmp_path / f"out-{tunables is not None}.npz"
    proc = subprocess.run([sys.executable, "-c", CHILD, str(inputs), str(out)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return np.load(out)


def bits(a):
    return a.view(np.uint64)


@pytest.mark.skipif(platform.machine() != "x86_64" or not platform.libc_ver()[0] == "glibc",
                    reason="the pow variants selected by glibc.cpu.hwcaps exist on x86-64 glibc")
def test_bpr_is_the_process_pow_with_and_without_avx2_fma(tmp_path):
    inputs = tmp_path / "links.npz"
    np.savez(inputs, **bpr_like_links(300_000))
    as_is = run_child(tmp_path, inputs, None)
    masked = run_child(tmp_path, inputs, MASK_AVX2_FMA)

    for name, result in (("as is", as_is), ("AVX2 and FMA masked", masked)):
        for mode in ("serial", "team"):
            differ = np.flatnonzero(bits(result[mode]) != bits(result["reference"]))
            assert differ.size == 0, f"{name}, {mode}: {differ.size} links differ, first {differ[:5]}"

    # The test only shows something if the two processes' pow differ here.
    separating = np.count_nonzero(bits(as_is["reference"]) != bits(masked["reference"]))
    if separating == 0:
        pytest.skip("the C library ignored the tunable: both processes have the same pow")
