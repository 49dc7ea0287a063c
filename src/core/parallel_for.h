// Team sizing and the parallel loops shared by the parallel kernels, run on
// the process's worker pool. Pure C++; releasing the interpreter lock is the
// caller's business.
#pragma once

#include <cstdint>

namespace flowkern {

// Number of processors this process may run on: its CPU affinity mask,
// lowered to the cgroup CPU quota (rounded up) where one is set. Counted by
// prime_parallel_loops, and again on the first parallel call of a forked
// child; never while holding a lock that fork() waits for.
int available_processors();

// Counts the processors now (what available_processors keeps).
int count_available_processors();

// Prepares the parallel loops before any thread may run one: counts the
// processors and registers the worker pool's fork handlers. Called at module
// initialisation, with the interpreter lock held; later calls count again.
void prime_parallel_loops();

// The tightest CPU quota, in processors (rounded up), of the cgroups that
// hold the process, 0 when none is set, as the files under `root` tell it:
// root + "/proc/self/cgroup" names the process's cgroups; their controllers
// are read under root + "/sys/fs/cgroup": cgroup v2's cpu.max there or, on a
// hybrid host, under "unified"; cgroup v1's cpu.cfs_quota_us and
// cpu.cfs_period_us under the cpu controller's directory. Each ancestor's
// quota limits the process too. The running system's root is "".
int cgroup_processor_limit(const char *root);

// Processors granted by a CPU quota of `quota` per `period` (any unit),
// rounded up; 0 when there is no quota (negative or zero values).
int processors_for_quota(int64_t quota, int64_t period);

// The same for the text of a cgroup v2 cpu.max file ("max 100000",
// "150000 100000"); 0 when it sets no limit or cannot be read.
int processors_for_cpu_max(const char *text);

// Threads to use for n indices when `requested` were asked for: never more than
// the processors available, than n, or than n / min_per_thread; at least 1.
int team_size(int64_t n, int requested, int64_t min_per_thread);

// Runs body(begin, end) over contiguous blocks covering [0, n), one block per
// thread, on the calling thread and at most threads - 1 workers of the pool
// (team_size already applied); a block not yet begun by a worker goes to
// whichever thread is free first. With one thread, runs on the calling
// thread alone.
template <typename Body>
void parallel_for_blocks(int64_t n, int threads, Body &&body);

// Runs body(begin, end) over contiguous chunks of `chunk` indices (the last
// may be shorter) that the threads claim in turn, so that a thread slowed by
// another program, or by a busier sibling of its core, does less of the work
// instead of holding up the whole call. With one thread, runs on the calling
// thread alone.
template <typename Body>
void parallel_for_chunks(int64_t n, int threads, int64_t chunk, Body &&body);

}  // namespace flowkern

#include "parallel_for_impl.h"
