"""Kernels in a process forked after its parent ran a thread team.

An OpenMP runtime may leave a forked child unable to start a team of its own;
the parallel kernels must still finish there, with the same results.  The
check runs in a fresh interpreter under a time limit, so a hang fails the
test instead of stopping the suite.
"""

import os
import signal
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import multiprocessing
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
        # twice: a child's second team must not hang either
        first = compute()
        second = compute()
        assert first == second
        return first


    def main():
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
        for child in children:
            for got, want in zip(child, parent):
                if got != want:
                    print("a child's results differ from the parent's")
                    return 1
        print("OK")
        return 0


    if __name__ == "__main__":
        sys.exit(main())
    """)


def test_kernels_in_forked_children(tmp_path):
    script = tmp_path / "fork_check.py"
    script.write_text(SCRIPT)
    proc = subprocess.Popen([sys.executable, str(script)], env=os.environ.copy(),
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
    assert out.split()[-1:] == ["OK"]
