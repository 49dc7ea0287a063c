"""The memory-limit probe (bench/fused_probe.cpp), built with the module's
worker-pool sources into a small shared library under build/fused_probe
and called through ctypes (which releases the interpreter lock for the call).
probe() returns None when there is no C++ compiler."""

from __future__ import annotations

import ctypes
import os
import pathlib
import shutil
import subprocess

from timing import progress

REPO = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ["bench/fused_probe.cpp", "src/core/worker_pool.cpp", "src/core/parallel_for.cpp"]
FLAGS = ["-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-shared", "-fvisibility=hidden",
         "-ffp-contract=off", "-fno-fast-math", "-pthread"]


def build(build_dir=REPO / "build" / "fused_probe"):
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    if compiler is None:
        progress("no C++ compiler: no memory-limit probe")
        return None
    build_dir.mkdir(parents=True, exist_ok=True)
    target = build_dir / "libfused_probe.so"
    sources = [REPO / s for s in SOURCES]
    headers = list((REPO / "src" / "core").glob("*.h"))
    if not target.exists() or max(p.stat().st_mtime for p in sources + headers) > \
            target.stat().st_mtime:
        command = [compiler, *FLAGS, "-I", str(REPO / "src" / "core"), *map(str, sources),
                   "-o", str(target)]
        built = subprocess.run(command, capture_output=True, text=True)
        if built.returncode != 0:
            progress(f"cannot build the memory-limit probe: {built.stderr.strip()[:300]}")
            return None
    library = ctypes.CDLL(str(target))
    function = library.fused_probe
    pointer = ctypes.c_void_p
    function.argtypes = [pointer] * 6 + [ctypes.c_int64, ctypes.c_int, ctypes.c_int]
    function.restype = None
    return function


def probe():
    """run(out, flows, capacity, fftime, alpha, beta, threads, streaming), or None."""
    function = build()
    if function is None:
        return None

    def run(out, flows, capacity, fftime, alpha, beta, threads, streaming):
        arrays = (out, flows, capacity, fftime, alpha, beta)
        for a in arrays:
            assert a.dtype == "float64" and a.flags.c_contiguous and a.size == out.size
        function(*(a.ctypes.data for a in arrays), out.size, threads, int(streaming))

    return run
