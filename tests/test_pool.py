"""The worker pool as a Python caller sees it: a bounded number of threads,
whatever the number of callers, and correct results when threads cannot be
created.  Each check runs in a fresh interpreter, so that the thread count
starts from a known pool (none) and a resource limit stays there.
"""

import os

import pytest

from helpers import run_python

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

    def threads_now():
        return len(os.listdir("/proc/self/task"))
"""


def run_checked(body):
    proc = run_python(PRELUDE + body)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def test_sixteen_callers_share_at_most_p_minus_1_workers():
    proc = run_checked(f"""
    import threading

    callers = 16
    before = threads_now()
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
    most = before
    while any(t.is_alive() for t in workers):
        most = max(most, threads_now())
    for t in workers:
        t.join()
    assert not wrong, "a concurrent call's results differ from the serial ones"
    # Besides the callers, only the pool's workers: they stay after the calls.
    extra = max(most, threads_now()) - before - callers
    print("extra", extra, "after", threads_now() - before)
    """)
    extra = int(proc.stdout.split()[1])
    remaining = int(proc.stdout.split()[3])
    assert extra <= PROCESSORS - 1
    assert remaining <= PROCESSORS - 1
    if PROCESSORS >= 2:
        assert remaining >= 1, "no worker was ever created"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any limit allows")
def test_threads_that_cannot_be_created_leave_the_results_alone():
    # 40 MB of address space above what the interpreter already maps: room for
    # a few thread stacks at most, so the pool gets fewer workers than asked.
    proc = run_checked(f"""
    import resource

    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status
                      if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 40 * 2**20, resource.RLIM_INFINITY))
    before = threads_now()
    for cores in (2, {PROCESSORS}, 64):
        assert parallel(cores) == reference, f"cores={{cores}}"
    print("workers", threads_now() - before)
    """)
    assert proc.stderr == ""
    workers = int(proc.stdout.split()[1])
    assert workers <= PROCESSORS - 1
    if PROCESSORS > 8:
        assert workers < PROCESSORS - 1, "the address-space limit stopped no thread"


def test_an_idle_pool_uses_no_processor_time():
    # CPU time of the whole process (every thread) over half a second without
    # calls, after the workers have had time to stop spinning.
    proc = run_checked(f"""
    import time

    for cores in (2, {PROCESSORS}):
        assert parallel(cores) == reference
    time.sleep(0.1)
    before = os.times()
    time.sleep(0.5)
    after = os.times()
    print("cpu", (after.user - before.user) + (after.system - before.system))
    """)
    assert float(proc.stdout.split()[1]) < 0.05


@pytest.mark.skipif(PROCESSORS < 2, reason="one processor: no workers to keep awake")
def test_workers_stay_awake_across_the_gap_between_calls():
    # An assignment loop does some work of its own between two parallel
    # calls (here a busy wait about as long as allocating and zeroing the
    # output of 100,000 links). The workers must still be awake for the next
    # call: a worker that went to sleep costs a voluntary context switch at
    # every call, which the process's rusage counts over all its threads.
    cores = min(PROCESSORS, 4)
    proc = run_checked(f"""
    import resource
    import time

    inputs = tuple(a[:20_000] for a in inputs)
    expected = flowkern.bpr_new_array(*inputs, 1).tobytes()
    out = np.empty(20_000)

    def busy(seconds):
        until = time.perf_counter() + seconds
        while time.perf_counter() < until:
            pass

    calls = 300
    for _ in range(20):
        flowkern.bpr(out, *inputs, {cores})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    for _ in range(calls):
        flowkern.bpr(out, *inputs, {cores})
        busy(80e-6)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    assert out.tobytes() == expected
    print("switches", (after - before) / calls)
    """)
    switches = float(proc.stdout.split()[1])
    # Asleep at every call would be cores - 1 switches a call.
    assert switches < (cores - 1) / 3, f"{switches:.2f} voluntary context switches per call"
