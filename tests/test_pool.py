"""The worker pool as a Python caller sees it: a bounded number of threads,
whatever the number of callers; correct results when threads cannot be
created, with room left for the program's own threads and memory; and the
caller's floating-point environment in every worker.  Each check runs in a
fresh interpreter, so that the pool starts empty and a resource limit or a
floating-point mode stays there.  The pool's workers are counted by their
name, never as the process's thread count, which still includes threads
that have just been joined.
"""

import os
import platform
import textwrap

import pytest

from helpers import POOL_WORKERS_SOURCE, csr_library, run_python

PROCESSORS = len(os.sched_getaffinity(0))

# Shared by the scripts below: inputs, the serial reference, and the parallel
# calls of every kernel with a given `cores`.
PRELUDE = """
    import os
    import numpy as np
    import flowkern

    rng = np.random.default_rng(7)
    n = 100_000
    inputs = (rng.uniform(0.0, 3e3, n), rng.uniform(5e2, 3e3, n), rng.uniform(0.5, 9.0, n),
              np.full(n, 0.15), rng.uniform(1.0, 5.0, n))
    multiples = rng.standard_normal((1000, 200))
    serial_totals = np.empty(1000)
    flowkern.sum_axis1_pre_allocated(serial_totals, multiples)
    reference = (flowkern.bpr_new_array(*inputs, 1).tobytes(), serial_totals.tobytes())

    def parallel(cores):
        times = flowkern.bpr_new_array(*inputs, cores)
        return times.tobytes(), flowkern.sum_axis1_parallel(multiples, cores).tobytes()

"""


def run_checked(body):
    proc = run_python(POOL_WORKERS_SOURCE + textwrap.dedent(PRELUDE + body))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def test_sixteen_callers_share_at_most_p_minus_1_workers():
    proc = run_checked(f"""
    import threading

    callers = 16
    start = threading.Barrier(callers + 1)
    wrong = []

    def call():
        start.wait()
        for _ in range(20):
            if parallel({PROCESSORS}) != reference:
                wrong.append(1)

    workers = [threading.Thread(target=call) for _ in range(callers)]
    for t in workers:
        t.start()
    start.wait()
    most = 0
    while any(t.is_alive() for t in workers):
        most = max(most, pool_workers_now())
    for t in workers:
        t.join()
    assert not wrong, "a concurrent call's results differ from the serial ones"
    # The workers stay after the calls.
    print("most", most, "after", pool_workers_now())
    """)
    most = int(proc.stdout.split()[1])
    remaining = int(proc.stdout.split()[3])
    assert most <= PROCESSORS - 1
    assert remaining <= PROCESSORS - 1
    if PROCESSORS >= 2:
        assert remaining >= 1, "no worker was ever created"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any limit allows")
def test_a_full_pool_leaves_room_under_an_address_space_limit():
    # 40 MB of address space above what the interpreter already maps: a full
    # pool must fit in a small part of it, leaving the program room for its
    # next arrays.
    proc = run_checked(f"""
    import resource

    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status
                      if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 40 * 2**20, resource.RLIM_INFINITY))
    for cores in (2, {PROCESSORS}, 64):
        assert parallel(cores) == reference, f"cores={{cores}}"
    room = [np.ones(2**20) for _ in range(3)]  # three 8 MB arrays
    print("workers", pool_workers_now())
    """)
    assert proc.stderr == ""
    assert int(proc.stdout.split()[1]) == PROCESSORS - 1


@pytest.mark.skipif(os.geteuid() != 0,
                    reason="needs root, to run as an otherwise idle user under RLIMIT_NPROC")
@pytest.mark.skipif(PROCESSORS < 6, reason="too few processors to run out of threads first")
def test_a_thread_limit_leaves_the_program_three_threads_of_its_own():
    # RLIMIT_NPROC counts every thread of the user, and root is exempt: the
    # check runs as a user that no account is, numbered after the child's
    # process id so that suites running at the same time do not share it,
    # whose threads (these, unless some account has that number) it counts,
    # and allows four more, fewer than the workers the pool asks for. The
    # program must still be able to run three threads of its own at once,
    # which a start right after a join needs on a busy machine: a joined
    # thread keeps its place in the kernel's count for a while after the
    # join returns (on 3.11 and 3.12). The threads stay alive until all have started, so the
    # verdict does not depend on how soon the kernel lets a thread go.
    proc = run_checked(f"""
    import resource
    import threading

    uid = gid = 40_000 + os.getpid() % 20_000
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)

    def threads_of_the_user():
        count = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{{pid}}/status") as status:
                    fields = dict(line.split(":", 1) for line in status)
                if int(fields["Uid"].split()[0]) == uid:
                    count += int(fields["Threads"])
            except (OSError, KeyError, ValueError):
                pass
        return count

    limit = threads_of_the_user() + 4
    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    for cores in ({PROCESSORS}, 64):
        assert parallel(cores) == reference, f"cores={{cores}}"
    workers = pool_workers_now()
    release = threading.Event()
    own = [threading.Thread(target=release.wait) for _ in range(3)]
    started = []
    try:
        for thread in own:
            thread.start()
            started.append(thread)
    except RuntimeError as error:
        print("cannot start:", error)
    finally:
        release.set()
        for thread in started:
            thread.join()
    print("workers", workers, "started", len(started))
    """)
    words = proc.stdout.split()
    assert words[-2:] == ["started", "3"], proc.stdout + proc.stderr
    assert 1 <= int(words[-3]) <= 2, "the thread limit stopped no worker"


def test_an_idle_pool_uses_no_processor_time():
    # CPU time of the whole process (every thread) over half a second without
    # calls, after the workers have had time to stop spinning.
    proc = run_checked(f"""
    import time

    for cores in (2, {PROCESSORS}):
        assert parallel(cores) == reference
    time.sleep(0.1)  # workers stop spinning within a millisecond
    before = os.times()
    time.sleep(0.5)
    after = os.times()
    print("cpu", (after.user - before.user) + (after.system - before.system))
    """)
    assert float(proc.stdout.split()[1]) < 0.05


@pytest.mark.skipif(platform.machine() != "x86_64", reason="MXCSR is x86-64's")
@pytest.mark.skipif(PROCESSORS < 2, reason="one processor: no workers")
def test_workers_compute_in_the_callers_floating_point_environment(tmp_path):
    # The pool is made while the caller rounds upward with overflow trapping,
    # then the caller goes back to the default. In every mode after that
    # (each rounding direction, with and without flush-to-zero and
    # denormals-are-zero), parallel results equal the serial ones bit for
    # bit; row sums that overflow give infinity without a trap.
    proc = run_checked(f"""
    import ctypes

    libm = ctypes.CDLL("libm.so.6")
    csr = ctypes.CDLL({csr_library(tmp_path)!r})
    csr.get_csr.restype = ctypes.c_uint
    csr.set_csr.argtypes = [ctypes.c_uint]
    FE_OVERFLOW, FTZ, DAZ = 0x08, 0x8000, 0x40
    roundings = {{"nearest": 0, "downward": 0x400, "upward": 0x800, "toward zero": 0xC00}}

    # Subnormal free-flow times and rows: what flush-to-zero changes.
    tiny = np.arange(n) % 3 == 0
    inputs[2][tiny] *= 1e-310
    multiples[::3] *= 1e-310

    def serial():
        totals = np.empty(len(multiples))
        flowkern.sum_axis1_pre_allocated(totals, multiples)
        return flowkern.bpr_new_array(*inputs, 1).tobytes(), totals.tobytes()

    default = csr.get_csr()
    libm.fesetround(roundings["upward"])
    libm.feenableexcept(FE_OVERFLOW)
    flowkern.sum_axis1_parallel(multiples, {PROCESSORS})
    csr.set_csr(default)
    assert pool_workers_now() >= 1

    wrong = []
    for name, rounding in roundings.items():
        for flush in (0, FTZ | DAZ):
            libm.fesetround(rounding)
            csr.set_csr(csr.get_csr() | flush)
            expected = serial()
            for cores in (2, {PROCESSORS}):
                if parallel(cores) != expected:
                    wrong.append(f"{{name}} flush={{flush:#x}} cores={{cores}}")
            csr.set_csr(default)
    huge = np.full((1000, 100), 1e307)
    assert np.isinf(flowkern.sum_axis1_parallel(huge, {PROCESSORS})).all()
    print("wrong", wrong)
    """)
    assert proc.stdout.split()[:2] == ["wrong", "[]"], proc.stdout
