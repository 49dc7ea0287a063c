#!/usr/bin/env python3
"""Cost of one typed-view acquisition and release, from C++.

Builds bench/view_probe.cpp with the module's own view code into a tiny
extension (under build/view_probe), then times, in one interleaved run on a
NumPy float64 array, the view's acquisition and release against NumPy's own
buffer export and release (PyObject_GetBuffer with PyBUF_RECORDS, then
PyBuffer_Release). Prints the medians and their ratio.
"""

from __future__ import annotations

import argparse
import importlib.util
import pathlib
import shlex
import statistics
import subprocess
import sys
import sysconfig

REPO = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ["bench/view_probe.cpp", "src/python/views.cpp", "src/python/errors.cpp",
           "src/python/function_table.cpp", "src/core/format_matcher.cpp"]
# The module's own flags: plain IEEE arithmetic, its optimisation level.
FLAGS = ["-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-shared", "-fvisibility=hidden",
         "-ffp-contract=off", "-fno-fast-math"]


def build(build_dir=REPO / "build" / "view_probe"):
    """The probe module, compiled if any source is newer than it."""
    build_dir.mkdir(parents=True, exist_ok=True)
    target = build_dir / ("flowkern_view_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    sources = [REPO / s for s in SOURCES]
    headers = list((REPO / "src").rglob("*.h"))
    if not target.exists() or max(p.stat().st_mtime for p in sources + headers) > \
            target.stat().st_mtime:
        command = [sysconfig.get_config_var("CXX").split()[0] if sysconfig.get_config_var("CXX")
                   else "g++", *FLAGS, "-I", sysconfig.get_paths()["include"],
                   "-I", str(REPO / "src" / "python"), "-I", str(REPO / "src" / "core"),
                   *map(str, sources), "-o", str(target)]
        print("[view_probe] " + shlex.join(command), file=sys.stderr)
        subprocess.run(command, check=True)
    spec = importlib.util.spec_from_file_location("flowkern_view_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def measure(calls=100_000, rounds=15):
    """Median ns per call of (NumPy's export and release, a view's acquisition and release)."""
    import numpy as np

    probe = build()
    array = np.zeros(10)
    probe.run(array, calls // 10, 2)  # warm up
    buffer_times, view_times = probe.run(array, calls, rounds)
    return statistics.median(buffer_times), statistics.median(view_times)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000, help="calls per sample")
    parser.add_argument("--rounds", type=int, default=15, help="interleaved samples of each")
    args = parser.parse_args(argv)
    buffer_ns, view_ns = measure(args.calls, args.rounds)
    print(f"NumPy's PyObject_GetBuffer(PyBUF_RECORDS) + PyBuffer_Release: {buffer_ns:.1f} ns")
    print(f"flowkern view acquisition + release:                      {view_ns:.1f} ns")
    print(f"ratio: {view_ns / buffer_ns:.2f}x (target <= 1.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
