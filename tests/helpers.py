"""Helpers shared by the flowkern test files, imported by name:
`from helpers import ...`."""

import contextlib
import gc
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time
import traceback

import numpy as np
import pytest


CORE_DIR = pathlib.Path(__file__).resolve().parent.parent / "src" / "core"


def core_constant(header, name):
    """The value of `inline constexpr int64_t name = value;` in src/core/header:
    the thresholds that decide team sizes, so that tests needing a real team
    size their arrays from the kernel's own figures."""
    text = (CORE_DIR / header).read_text()
    match = re.search(rf"inline constexpr int64_t {name} = (\d+);", text)
    assert match, f"{name} not found in {header}"
    return int(match.group(1))


MIN_LINKS_PER_THREAD = core_constant("bpr_kernel.h", "kMinLinksPerThread")
MIN_ELEMENTS_PER_THREAD = core_constant("rowsum_kernel.h", "kMinElementsPerThread")


@contextlib.contextmanager
def references_unchanged(objects):
    """Asserts that the block leaves every object's reference count as it
    found it: a buffer export left behind holds a reference. Only the block
    may change the counts: earlier tests leave shared arrays in reference
    cycles with their tracebacks, so garbage is collected first and
    collection is held off until the counts are taken again."""
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        before = [sys.getrefcount(o) for o in objects]
        yield
        after = [sys.getrefcount(o) for o in objects]
    finally:
        if was_enabled:
            gc.enable()
    assert after == before


def tb_entries(exc):
    """The traceback of exc as (filename, lineno, name) triples, outermost first."""
    return [(e.filename, e.lineno, e.name)
            for e in traceback.extract_tb(exc.__traceback__)]


def call_failing(func, *args, **kwargs):
    """Call func, which must raise; return (exception, entries).

    entries are the traceback entries added below this helper's own frame,
    outermost first: for a module function called directly, exactly the
    entries that the module added to the exception.
    """
    try:
        func(*args, **kwargs)
    except Exception as exc:
        return exc, tb_entries(exc)[1:]
    pytest.fail(f"{func!r} did not raise")


def run_python(code, *interpreter_args, env=None):
    """Run code in a fresh interpreter that sees the same modules as this one,
    with the variables of `env` added to its environment."""
    return subprocess.run(
        [sys.executable, *interpreter_args, "-c", textwrap.dedent(code)],
        env=dict(os.environ, **(env or {})), capture_output=True, text=True, timeout=120)


def build_shared_library(folder, stem, source, *flags, suffix=".so", skip_on_failure=False):
    """Compiles the C `source` into folder/<stem><suffix> with the compiler
    Python was built with (else gcc or cc) and returns its path. Skips the
    test where there is no compiler, and where the build fails if
    `skip_on_failure` (a feature the machine may lack); fails it otherwise."""
    compiler = (sysconfig.get_config_var("CC") or "").split()
    if not compiler or shutil.which(compiler[0]) is None:
        compiler = [shutil.which("gcc") or shutil.which("cc") or ""]
    if not compiler[0]:
        pytest.skip(f"no C compiler for {stem}")
    c_file = folder / f"{stem}.c"
    c_file.write_text(textwrap.dedent(source))
    library = folder / f"{stem}{suffix}"
    built = subprocess.run([*compiler, "-shared", "-fPIC", *flags, str(c_file), "-o", str(library)],
                           capture_output=True, text=True)
    if built.returncode != 0:
        (pytest.skip if skip_on_failure else pytest.fail)(
            f"cannot build {library.name}: {built.stderr.strip()}")
    return library


# Reads and sets MXCSR, the control of SSE arithmetic (flush-to-zero and
# denormals-are-zero have no C library call of their own), for ctypes.
CSR_SOURCE = """
    #include <xmmintrin.h>
    unsigned get_csr(void) { return _mm_getcsr(); }
    void set_csr(unsigned csr) { _mm_setcsr(csr); }
"""
MXCSR_FTZ, MXCSR_DAZ = 0x8000, 0x40


def csr_library(folder):
    """The path of a library with get_csr() and set_csr(csr), built in folder."""
    return str(build_shared_library(folder, "csr", CSR_SOURCE))


# pool_workers_now() for the child interpreters of the pool and fork tests:
# the pool's workers counted by their thread name, so that a caller's thread
# still exiting after its join is never counted.
POOL_WORKERS_SOURCE = """\
import os


def pool_workers_now():
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read() == "flowkern-worker\\n"
        except OSError:  # a thread that has just ended
            pass
    return count
"""


# A quiet NaN with a payload that no arithmetic produces: marks elements
# that must not be written.
SENTINEL_BITS = 0x7FF8_DEAD_BEEF_0001


def sentinel_array(n):
    bits = np.empty(n, dtype=np.int64)
    bits.fill(SENTINEL_BITS)
    return bits.view(np.float64)


def is_sentinel(x):
    return np.asarray(x).view(np.int64) == SENTINEL_BITS


def writes_seen_while_running(out, call):
    """Runs call() while another Python thread keeps sampling `out`; returns
    how many samples showed it partly written, which a thread can only see
    while the call runs without the interpreter lock."""
    probe = np.linspace(0, len(out) - 1, 257).astype(np.intp)
    state = {"samples": 0, "partial": 0}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            written = np.count_nonzero(~is_sentinel(out[probe]))
            if 0 < written < probe.size:
                state["partial"] += 1
            state["samples"] += 1

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        while state["samples"] == 0:
            time.sleep(0.001)
        call()
    finally:
        stop.set()
        watcher.join()
    assert not is_sentinel(out).any()
    return state["partial"]


def assert_same_bits(actual, expected):
    """Bitwise on every non-NaN element (signed zeros included); a NaN must
    meet a NaN.  IEEE leaves the payload and sign of a produced NaN open:
    for results whose NaN bits are part of the contract (the row sums), use
    assert_identical_bits."""
    actual = np.ascontiguousarray(actual, dtype=np.float64)
    expected = np.ascontiguousarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    nan_a, nan_e = np.isnan(actual), np.isnan(expected)
    same = np.where(nan_e, nan_a,
                    actual.view(np.int64) == expected.view(np.int64))
    bad = np.flatnonzero(~same)
    assert bad.size == 0, (
        f"{bad.size} elements differ, first at {bad[0]}: "
        f"{actual[bad[0]]!r} != {expected[bad[0]]!r}")


def assert_identical_bits(actual, expected):
    """Every bit of every element, the sign and payload of NaNs included."""
    actual = np.ascontiguousarray(actual, dtype=np.float64).view(np.uint64)
    expected = np.ascontiguousarray(expected, dtype=np.float64).view(np.uint64)
    assert actual.shape == expected.shape
    bad = np.flatnonzero(actual != expected)
    assert bad.size == 0, (
        f"{bad.size} elements differ, first at {bad[0]}: "
        f"{int(actual[bad[0]]):#018x} != {int(expected[bad[0]]):#018x}")


def module_entries(excinfo, label):
    """(file, line) of every traceback entry carrying `label`."""
    return [(fr.filename, fr.lineno)
            for fr in traceback.extract_tb(excinfo.tb) if fr.name == label]


class IntRaises:
    """A `cores` whose int conversion raises."""

    def __int__(self):
        raise RuntimeError("no int here")


class IntReturnsFloat:
    """A `cores` whose int conversion returns a float."""

    def __int__(self):
        return 2.5


# Every module function with its parameters, in order.
MODULE_SIGNATURES = {
    "pure_python": ["link_flows", "capacity", "fftime", "alpha", "beta"],
    "bpr_cython": ["congested_time", "link_flows", "capacity", "fftime", "alpha", "beta", "cores"],
    "bpr": ["congested_times", "link_flows", "capacity", "fftime", "alpha", "beta", "cores"],
    "bpr_new_array": ["link_flows", "capacity", "fftime", "alpha", "beta", "cores"],
    "sum_axis1_cython_single_thread": ["totals", "multiples"],
    "sum_axis1_cython": ["totals", "multiples", "cores"],
    "sum_axis1_pre_allocated": ["totals", "multiples"],
    "sum_axis1_parallel": ["multiples", "cores"],
    "sum_axis1_parallel_pre_allocated": ["totals", "multiples", "cores"],
}
