"""flowkern.bpr against NumPy's expression: their speed on the network at
the final flows, and whether each gives the bits of the C formula with the
C library's pow."""

from __future__ import annotations

import time

import numpy as np

from .costs import LinkCosts, NumpyCosts


def link_cost_timing(problem, flows, cores, repeats=7, min_sample=0.005):
    """Median seconds per call of the link-cost step at `flows` by flowkern
    and by NumPy, timed interleaved, and both results."""
    contenders = [LinkCosts(problem, cores), NumpyCosts(problem)]
    outs = [np.empty(problem.links) for _ in contenders]
    for costs, out in zip(contenders, outs):
        costs(flows, out)
    number = 1
    while True:  # calls per sample: the slower one lasts at least min_sample
        start = time.perf_counter()
        for costs, out in zip(contenders, outs):
            for _ in range(number):
                costs(flows, out)
        if time.perf_counter() - start >= 2 * min_sample or number >= 100_000:
            break
        number *= 2
    samples = [[], []]
    for repeat in range(repeats):
        for index in ((0, 1) if repeat % 2 == 0 else (1, 0)):
            costs, out = contenders[index], outs[index]
            start = time.perf_counter()
            for _ in range(number):
                costs(flows, out)
            samples[index].append((time.perf_counter() - start) / number)
    return float(np.median(samples[0])), float(np.median(samples[1])), outs[0], outs[1]


def c_library_pow():
    """The C library's pow through ctypes: the exact reference of the BPR
    power term (Python's math.pow raises where C returns NaN or infinity,
    and NumPy's np.power may be a SIMD routine of its own)."""
    import ctypes
    import ctypes.util
    libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
    libm.pow.argtypes = (ctypes.c_double, ctypes.c_double)
    libm.pow.restype = ctypes.c_double
    return libm.pow


def c_library_costs(problem, flows):
    """fftime * (1 + alpha * pow(flows / capacity, beta)), each operation
    rounded as C rounds it, with the C library's pow: the reference for the
    bits of flowkern.bpr. Also returns the powers."""
    pow_ = c_library_pow()
    ratio = flows / problem.capacity
    powers = np.array([pow_(x, b) for x, b in zip(ratio.tolist(), problem.beta.tolist())])
    return problem.fftime * (1 + problem.alpha * powers), powers, ratio


def ulps(a, b):
    """The largest distance in units in the last place between finite a and b."""
    finite = np.isfinite(a) & np.isfinite(b)
    if not finite.any():
        return 0
    ia, ib = (np.asarray(x[finite], dtype=np.float64).view(np.int64) for x in (a, b))
    return int(np.abs(ia - ib).max())  # same sign: the positive costs and powers here


def numpy_simd_features():
    """NumPy's SIMD extensions in use on this processor, such as AVX512F."""
    try:
        from numpy._core._multiarray_umath import __cpu_features__ as features
    except ImportError:
        try:
            from numpy.core._multiarray_umath import __cpu_features__ as features
        except ImportError:
            return set()
    return {name for name, active in features.items() if active}


def bits_report(problem, flows, module_times, numpy_times):
    """One sentence on whether flowkern.bpr and NumPy's expression give the
    C library formula's bits, and why NumPy's may not."""
    reference, c_powers, ratio = c_library_costs(problem, flows)
    bits = lambda a: a.view(np.uint64)  # noqa: E731
    links = problem.links
    module_off = int((bits(module_times) != bits(reference)).sum())
    numpy_off = int((bits(numpy_times) != bits(reference)).sum())
    if module_off:
        module = (f"flowkern.bpr DIFFERS from the C library formula on {module_off:,} of "
                  f"{links:,} links (up to {ulps(module_times, reference)} ulp): please report this")
    else:
        module = f"flowkern.bpr equals the C library formula bit for bit on all {links:,} links"
    if not numpy_off:
        return module + ", as NumPy's expression does"
    powers_off = int((bits(np.power(ratio, problem.beta)) != bits(c_powers)).sum())
    why = ""
    if powers_off:
        why = (f": NumPy's np.power is not the C library's pow here ({powers_off:,} of the "
               f"powers differ, by up to {ulps(np.power(ratio, problem.beta), c_powers)} ulp)")
        if "AVX512F" in numpy_simd_features():
            why += ", since on AVX-512 processors NumPy computes it with its own SIMD routine"
    return (f"{module}; NumPy's expression differs on {numpy_off:,} link{'s' * (numpy_off != 1)} "
            f"(up to {ulps(numpy_times, reference)} ulp){why}")
