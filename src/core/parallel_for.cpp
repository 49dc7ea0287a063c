// Team sizing and the fork guard behind the parallel kernels.
#include "parallel_for.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>

#include <omp.h>

namespace flowkern {

namespace {

// Set once this process has opened a parallel region. GCC's OpenMP runtime
// does not survive fork() after that point: the child's first region never
// returns. So a child forked after a team existed runs everything on the
// calling thread.
std::atomic<bool> team_started{false};
std::atomic<bool> single_thread_only{false};

void after_fork_in_child()
{
    if (team_started.load(std::memory_order_relaxed))
        single_thread_only.store(true, std::memory_order_relaxed);
}

int count_available_processors()
{
    int count = 0;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0)
        count = CPU_COUNT(&mask);
    if (count <= 0)
        count = omp_get_num_procs();
    // A team the runtime refuses to create can end the process, so respect
    // its own thread limit too (OMP_THREAD_LIMIT).
    count = std::min(count, omp_get_thread_limit());
    return std::max(count, 1);
}

}  // namespace

int available_processors()
{
    static const int count = count_available_processors();
    return count;
}

int team_size(int64_t n, int requested, int64_t min_per_thread)
{
    if (n <= 1 || requested <= 1)
        return 1;
    if (single_thread_only.load(std::memory_order_relaxed))
        return 1;
    int64_t threads = std::min<int64_t>(requested, available_processors());
    threads = std::min(threads, n);
    if (min_per_thread > 1)
        threads = std::min(threads, n / min_per_thread);
    return static_cast<int>(std::max<int64_t>(threads, 1));
}

void install_fork_guard()
{
    static const bool installed = [] {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        return true;
    }();
    (void)installed;
}

namespace detail {

void note_team_started()
{
    if (team_started.load(std::memory_order_relaxed))
        return;
    // Registering here as well keeps the guard effective for callers that
    // never went through module initialisation (the native tests, say).
    install_fork_guard();
    team_started.store(true, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace flowkern
