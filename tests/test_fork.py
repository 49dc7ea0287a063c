"""Kernels in processes forked after their parent ran parallel calls.

A forked child has none of its parent's threads.  The module's pool must
notice, make workers of its own on the child's first parallel call and give
the parent's results, also when another library in the process ran an OpenMP
region before the fork (GCC's OpenMP runtime hangs a child that uses it after
that).  The check runs in a fresh interpreter under a time limit, so a hang
fails the test instead of stopping the suite.
"""

import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

PROCESSORS = len(os.sched_getaffinity(0))

SCRIPT = textwrap.dedent("""
    import ctypes
    import multiprocessing
    import os
    import sys

    import numpy as np

    import flowkern


    def threads_now():
        return len(os.listdir("/proc/self/task"))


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
        return first, threads_now()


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
        # the fewest threads a child had after its calls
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
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler for the OpenMP library")
    source = folder / "foreign.c"
    source.write_text(textwrap.dedent(FOREIGN_SOURCE))
    library = folder / "libforeign.so"
    built = subprocess.run([compiler, "-shared", "-fPIC", "-fopenmp", str(source), "-o",
                            str(library)], capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"cannot build an OpenMP library: {built.stderr.strip()}")
    return str(library)


@pytest.mark.parametrize("foreign", [False, True],
                         ids=["after-own-calls", "after-foreign-openmp-region"])
def test_kernels_in_forked_children(tmp_path, foreign):
    script = tmp_path / "fork_check.py"
    script.write_text(SCRIPT)
    arguments = [foreign_openmp_library(tmp_path)] if foreign else []
    proc = subprocess.Popen([sys.executable, str(script), *arguments], env=os.environ.copy(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        # the script and its pool workers share the session started above
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError("the fork check hung")
    assert proc.returncode == 0, out + err
    words = out.split()
    assert words[-2:-1] == ["OK"], out + err
    if PROCESSORS >= 2:
        assert int(words[-1]) >= 2, "a forked child ran its parallel calls without workers"
