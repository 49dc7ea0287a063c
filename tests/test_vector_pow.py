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

import flowkern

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


# Quiet NaNs with payloads of their own, one per input they come from.
NAN_FLOWS, NAN_ALPHA, NAN_FFTIME, NAN_BETA = (
    np.array([b], dtype=np.uint64).view(np.float64)[0]
    for b in (0x7FF8_0000_0000_0101, 0x7FF8_0000_0000_0202, 0xFFF8_0000_0000_0303,
              0x7FF8_0000_0000_0404))


def nan_payload_links(n):
    """Links whose result is a NaN coming from pow (flows or beta), alpha or
    fftime, every kind at every position modulo 16, among ordinary links;
    with the bits each result must have: the first NaN operand's, in the
    order fftime * (1 + alpha * pow(flows / capacity, beta))."""
    rng = np.random.default_rng(3)
    flows = rng.uniform(10.0, 900.0, n)
    capacity = np.full(n, 1000.0)
    fftime = rng.uniform(1.0, 5.0, n)
    alpha = np.full(n, 0.15)
    beta = np.full(n, 4.0)
    want = np.full(n, np.nan)
    kinds = [
        (dict(flows=NAN_FLOWS, alpha=NAN_ALPHA, fftime=NAN_FFTIME), NAN_FLOWS),
        (dict(beta=NAN_BETA, alpha=NAN_ALPHA, fftime=NAN_FFTIME), NAN_BETA),
        (dict(alpha=NAN_ALPHA, fftime=NAN_FFTIME), NAN_ALPHA),
        (dict(fftime=NAN_FFTIME), NAN_FFTIME),
    ]
    arrays = dict(flows=flows, capacity=capacity, fftime=fftime, alpha=alpha, beta=beta)
    marked = np.zeros(n, dtype=bool)
    for k, (values, result) in enumerate(kinds):
        at = np.arange(k * 17 % 16, n, 16 * len(kinds) + 3)
        for name, value in values.items():
            arrays[name][at] = value
        want[at] = result
        marked[at] = True
    return arrays, want, marked


@pytest.mark.parametrize("layout", ["contiguous", "strided"])
@pytest.mark.parametrize("cores", [1, 4])
def test_nan_results_carry_the_first_nan_operands_payload(layout, cores):
    n = 40_000
    arrays, want, marked = nan_payload_links(n)
    if layout == "strided":
        arrays = {k: np.repeat(v, 2)[::2] for k, v in arrays.items()}
    out = np.empty(2 * n)[::2] if layout == "strided" else np.empty(n)
    flowkern.bpr(out, arrays["flows"], arrays["capacity"], arrays["fftime"], arrays["alpha"],
                 arrays["beta"], cores)
    got = bits(np.ascontiguousarray(out))[marked]
    differ = np.flatnonzero(got != bits(want)[marked])
    assert differ.size == 0, (f"{differ.size} NaN results with another payload, first "
                              f"{got[differ[0]]:#x} for {bits(want)[marked][differ[0]]:#x}")


# With a floating-point trap unmasked before the import (so during the
# start-up self-check too), runs the C formula with the C library's pow
# (ctypes) or flowkern over the links given on the command line, and saves
# the results when nothing trapped.
TRAP_CHILD = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    libm = ctypes.CDLL("libm.so.6")
    libm.pow.restype = ctypes.c_double
    libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
    what, trap, links, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    data = np.load(links)
    f, c, t, a, b = (data[k] for k in ("flows", "capacity", "fftime", "alpha", "beta"))
    if libm.feenableexcept(trap) < 0:
        sys.exit(3)
    if what == "c":
        # The element step in C's order; Python float arithmetic is C's.
        result = np.array([ti * (1.0 + ai * libm.pow(fi / ci, bi)) for fi, ci, ti, ai, bi in
                           zip(f.tolist(), c.tolist(), t.tolist(), a.tolist(), b.tolist())])
    else:
        import flowkern
        result = flowkern.bpr_new_array(f, c, t, a, b, int(what))
    libm.fedisableexcept(trap)
    np.save(out, result)
""")

FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW = 0x01, 0x04, 0x08


def run_trap_child(tmp_path, what, trap, links):
    out = tmp_path / f"{what}-{trap}.npy"
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", TRAP_CHILD, what, str(trap), str(links),
                           str(out)], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode != 3, "feenableexcept is not available"
    return proc.returncode, (np.load(out) if proc.returncode == 0 else None)


def trap_links(n, special=None):
    links = bpr_like_links(n)
    links["alpha"] = np.full(n, 0.15)
    if special is not None:
        x, beta = special
        at = np.arange(5, n, 37)
        links["flows"][at] = x
        links["beta"][at] = beta
    return links


@pytest.mark.skipif(platform.machine() != "x86_64" or not platform.libc_ver()[0] == "glibc",
                    reason="feenableexcept is glibc's, the trap numbers x86-64's")
@pytest.mark.parametrize("trap", [FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW,
                                  FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW])
@pytest.mark.parametrize("special", [None, (1.0, np.inf), (0.0, -np.inf)],
                         ids=["ordinary", "x=1,beta=inf", "x=0,beta=-inf"])
def test_traps_fire_where_the_c_formula_traps(tmp_path, trap, special):
    links_path = tmp_path / "links.npz"
    np.savez(links_path, **trap_links(5000, special))
    c_status, c_result = run_trap_child(tmp_path, "c", trap, links_path)
    if special is None:
        assert c_status == 0, "the C formula itself trapped on ordinary links"
    status, result = run_trap_child(tmp_path, "1", trap, links_path)
    assert status == c_status, f"flowkern exited with {status}, the C formula with {c_status}"
    if status == 0:
        assert np.array_equal(bits(result), bits(c_result))


# A thread makes the process's first BPR calls (parallel ones, which run
# without the interpreter lock, so that the fork can happen during them)
# while the main thread forks; the child makes one serial BPR call of its
# own. Exits 0 when the child finished, 1 when it hung, 2 when it failed.
FORK_CHILD = textwrap.dedent("""
    import os, sys, threading, time
    import numpy as np
    import flowkern
    n = 65536
    inputs = [np.full(n, v) for v in (50.0, 100.0, 2.0, 0.15, 4.0)]
    out = np.empty(n)
    caller = threading.Thread(target=lambda: [flowkern.bpr(out, *inputs, 2) for _ in range(3)])
    caller.start()
    time.sleep(float(sys.argv[1]))
    pid = os.fork()
    if pid == 0:
        flowkern.bpr(np.empty(n), *inputs, 1)
        os._exit(0)
    caller.join()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            sys.exit(0 if os.waitstatus_to_exitcode(status) == 0 else 2)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    sys.exit(1)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_child_forked_during_the_first_bpr_call_finishes():
    for delay in (0.0, 0.0001, 0.0003, 0.0006, 0.001, 0.002, 0.004):
        proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                               FORK_CHILD, str(delay)], capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, (f"fork {delay * 1e6:.0f} us into the first call: "
                                      f"{'child hung' if proc.returncode == 1 else proc.stderr}")
