"""Which vector path the module runs in this process. The module does not
report it, so the benchmark asks the same source the module asks: the C
library's list of CPU features that are usable here (glibc's
__x86_get_cpuid_feature_leaf, which CPU_FEATURE_ACTIVE reads, and which
GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,... masks), falling back on the
processor's flags in /proc/cpuinfo less the features GLIBC_TUNABLES masks.

The module's vector paths (one kernel table for BPR and the row sums) want
AVX-512 (AVX512F, with AVX2 and FMA), AVX2 with FMA, or neither; the vector
pow also passes a self-check against the C library's pow before its path is
used, which nothing outside can see."""

from __future__ import annotations

import ctypes
import os
import platform

# (leaf index of the C library's table, register index, bit) of each feature:
# leaf 0 is CPUID 1, leaf 1 is CPUID 7; registers eax, ebx, ecx, edx.
FEATURE_BITS = {"FMA": (0, 2, 12), "AVX2": (1, 1, 5), "AVX512F": (1, 1, 16)}
CPUINFO_FLAGS = {"FMA": "fma", "AVX2": "avx2", "AVX512F": "avx512f"}


def _from_glibc():
    if platform.machine() not in ("x86_64", "AMD64") or platform.libc_ver()[0] != "glibc":
        return None
    try:
        leaf = ctypes.CDLL(None).__x86_get_cpuid_feature_leaf  # glibc 2.33 and later
    except (OSError, AttributeError):
        return None
    # struct cpuid_feature { unsigned cpuid_array[4]; unsigned active_array[4]; }
    leaf.restype = ctypes.POINTER(ctypes.c_uint * 8)
    leaf.argtypes = [ctypes.c_uint]
    active = {}
    for name, (index, register, bit) in FEATURE_BITS.items():
        words = leaf(index).contents
        active[name] = bool(words[4 + register] >> bit & 1)
    return active


def _from_cpuinfo():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            flags = next((line.split(":", 1)[1].split() for line in cpuinfo
                          if line.startswith("flags")), [])
    except OSError:
        return None
    masked = set()
    for tunable in os.environ.get("GLIBC_TUNABLES", "").split(":"):
        if tunable.startswith("glibc.cpu.hwcaps="):
            masked |= {f[1:] for f in tunable.split("=", 1)[1].split(",") if f.startswith("-")}
    return {name: flag in flags and name not in masked for name, flag in CPUINFO_FLAGS.items()}


def active_features():
    """({feature: usable}, where the answer came from)."""
    active = _from_glibc()
    if active is not None:
        return active, "the C library's list of usable CPU features"
    active = _from_cpuinfo()
    if active is not None:
        return active, "/proc/cpuinfo and GLIBC_TUNABLES"
    return {name: False for name in FEATURE_BITS}, "nothing (not x86-64 Linux)"


def vector_path():
    """(name, sentence): the widest vector path this process allows, and how
    that was found."""
    active, source = active_features()
    if active["AVX2"] and active["FMA"] and active["AVX512F"]:
        name = "AVX-512"
    elif active["AVX2"] and active["FMA"]:
        name = "AVX2"
    else:
        name = "scalar"
    listed = ", ".join(f"{n} {'on' if on else 'off'}" for n, on in active.items())
    return name, (f"{name} (inferred from {source}: {listed}; the module does not report "
                  "its choice)")
