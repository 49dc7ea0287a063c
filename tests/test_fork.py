"""Kernels in processes forked after their parent ran parallel calls.

A forked child has none of its parent's threads.  The module's pool must
notice, make workers of its own on the child's first parallel call and give
the parent's results, also when another library in the process ran an OpenMP
region before the fork (GCC's OpenMP runtime hangs a child that uses it after
that), when the fork came in the middle of the process's very first parallel
call, and with as many workers as the child's own processors allow.  Every
check runs in a fresh interpreter under a time limit, so a hang fails the
test instead of stopping the suite.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from helpers import POOL_WORKERS_SOURCE, build_shared_library

PROCESSORS = len(os.sched_getaffinity(0))

SCRIPT = POOL_WORKERS_SOURCE + textwrap.dedent("""
    import ctypes
    import multiprocessing
    import os
    import sys

    import numpy as np

    import flowkern




    def compute():
        rng = np.random.default_rng(2024)
        n = 200_000
        flows = rng.uniform(0.0, 2e4, n)
        capacity = rng.uniform(1e3, 1e4, n)
        fftime = rng.uniform(0.5, 5.0, n)
        alpha = np.full(n, 0.15)
        beta = rng.uniform(1.0, 5.0, n)
        multiples = rng.standard_normal((2000, 100))

        by_kernel = np.empty(n)
        flowkern.bpr_cython(by_kernel, flows, capacity, fftime, alpha, beta, 4)
        by_bpr = np.empty(n)
        flowkern.bpr(by_bpr, flows, capacity, fftime, alpha, beta, 4)
        by_new = flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 4)
        totals = np.empty(2000)
        flowkern.sum_axis1_cython(totals, multiples, 4)
        totals_new = flowkern.sum_axis1_parallel(multiples, 4)
        totals_pre = np.empty(2000)
        flowkern.sum_axis1_parallel_pre_allocated(totals_pre, multiples, 4)
        return [a.tobytes() for a in
                (by_kernel, by_bpr, by_new, totals, totals_new, totals_pre)]


    def in_child(_):
        # twice: a child's second call must not hang either
        first = compute()
        second = compute()
        assert first == second
        return first, pool_workers_now()


    def main(foreign):
        # Before the fork: either the module's own calls (the child inherits a
        # pool whose workers it lacks), or only another library's OpenMP
        # region (the child inherits that runtime's state, and no pool).
        if foreign:
            region = ctypes.CDLL(foreign).foreign_region
            region.restype = ctypes.c_int
            assert region() > 0
        else:
            parent = compute()
        pool = multiprocessing.get_context("fork").Pool(2)
        try:
            children = pool.map_async(in_child, range(4)).get(timeout=45)
        except multiprocessing.TimeoutError:
            pool.terminate()
            print("children did not finish")
            return 1
        pool.close()
        pool.join()
        if foreign:
            parent = compute()
        for results, _ in children:
            for got, want in zip(results, parent):
                if got != want:
                    print("a child's results differ from the parent's")
                    return 1
        # the fewest workers a child had after its calls
        print("OK", min(threads for _, threads in children))
        return 0


    if __name__ == "__main__":
        sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else None))
    """)

# A library of its own that uses GCC's OpenMP runtime, as any other
# extension in the process might.
FOREIGN_SOURCE = """
    #include <omp.h>
    int foreign_region(void)
    {
        int threads = 0;
    #pragma omp parallel num_threads(4)
        {
    #pragma omp atomic
            threads++;
        }
        return threads;
    }
"""


def foreign_openmp_library(folder):
    return str(build_shared_library(folder, "foreign", FOREIGN_SOURCE, "-fopenmp",
                                    skip_on_failure=True))


@pytest.mark.parametrize("foreign", [False, True],
                         ids=["after-own-calls", "after-foreign-openmp-region"])
def test_kernels_in_forked_children(tmp_path, foreign):
    script = tmp_path / "fork_check.py"
    script.write_text(SCRIPT)
    arguments = [foreign_openmp_library(tmp_path)] if foreign else []
    out, err, returncode = run_bounded(start(script, *arguments), 60)
    assert returncode == 0, out + err
    words = out.split()
    assert words[-2:-1] == ["OK"], out + err
    if PROCESSORS >= 2:
        assert int(words[-1]) >= 1, "a forked child ran its parallel calls without workers"


def start(script, *arguments):
    # A session of its own, so that a hung script and its workers can be
    # killed together.
    return subprocess.Popen([sys.executable, str(script), *arguments], env=os.environ.copy(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)


def run_bounded(proc, seconds):
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"the fork check hung: {out}{err}")
    return out, err, proc.returncode


# The parent forks `delay` microseconds after another thread began the
# process's first parallel call; the child makes a parallel call of its own.
# The parent waits for the child a bounded time: a hung child fails the check.
FORK_DURING_FIRST_CALL = textwrap.dedent("""
    import os
    import signal
    import sys
    import threading
    import time
    import warnings

    import numpy as np

    import flowkern

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    delay = int(sys.argv[1]) * 1e-6
    multiples = np.random.default_rng(3).standard_normal((4000, 250))
    cores = len(os.sched_getaffinity(0))
    began = threading.Event()

    def first_parallel_call():
        began.set()
        flowkern.sum_axis1_parallel(multiples, cores)

    caller = threading.Thread(target=first_parallel_call)
    caller.start()
    began.wait()
    until = time.perf_counter() + delay
    while time.perf_counter() < until:
        pass
    child = os.fork()
    if child == 0:
        serial = np.empty(len(multiples))
        flowkern.sum_axis1_pre_allocated(serial, multiples)
        same = flowkern.sum_axis1_parallel(multiples, cores).tobytes() == serial.tobytes()
        os._exit(0 if same else 3)
    caller.join()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            sys.exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.01)
    os.kill(child, signal.SIGKILL)
    print("the child hung")
    sys.exit(4)
    """)


def test_a_fork_during_the_first_parallel_call_leaves_the_child_working(tmp_path):
    script = tmp_path / "fork_during_first_call.py"
    script.write_text(FORK_DURING_FIRST_CALL)
    delays = [0, 0, 10, 20, 30, 50, 75, 100, 150, 200, 300, 500, 1000, 2000]
    failed = []
    for batch in range(0, len(delays), 4):
        procs = [(delay, start(script, str(delay))) for delay in delays[batch:batch + 4]]
        for delay, proc in procs:
            out, err, returncode = run_bounded(proc, 60)
            if returncode != 0:
                failed.append(f"{delay} us: status {returncode} {out}{err}")
    assert not failed, "\n".join(failed)


PINNED_CHILD = POOL_WORKERS_SOURCE + textwrap.dedent("""
    import os
    import warnings

    import numpy as np

    import flowkern

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with workers running
    multiples = np.random.default_rng(3).standard_normal((4000, 250))
    cores = len(os.sched_getaffinity(0))
    expected = flowkern.sum_axis1_parallel(multiples, cores).tobytes()


    child = os.fork()
    if child == 0:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        same = flowkern.sum_axis1_parallel(multiples, cores).tobytes() == expected
        os.write(1, f"child {int(same)} {pool_workers_now()}\\n".encode())
        os._exit(0)
    _, status = os.waitpid(child, 0)
    print("parent", pool_workers_now(), "status", status)
    """)


@pytest.mark.skipif(PROCESSORS < 2, reason="one processor: no workers either way")
def test_a_child_pinned_to_one_processor_makes_no_workers(tmp_path):
    script = tmp_path / "pinned_child.py"
    script.write_text(PINNED_CHILD)
    out, err, returncode = run_bounded(start(script), 60)
    assert returncode == 0, out + err
    words = out.split()
    assert words[:3] == ["child", "1", "0"], out + err
    assert int(words[4]) >= 1, out + err
