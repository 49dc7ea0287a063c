// Template body of parallel_for_blocks; included from parallel_for.h only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <omp.h>

namespace flowkern {

namespace detail {

// Records that this process has opened a parallel region (for the fork guard).
void note_team_started();

}  // namespace detail

template <typename Body>
void parallel_for_blocks(int64_t n, int threads, Body &&body)
{
    if (n <= 0)
        return;
    if (threads <= 1) {
        body(int64_t{0}, n);
        return;
    }
    detail::note_team_started();
#pragma omp parallel num_threads(threads)
    {
        // The runtime may grant fewer threads than asked: split by the team
        // actually formed, so every index is still covered exactly once.
        const int64_t team = omp_get_num_threads();
        const int64_t rank = omp_get_thread_num();
        const int64_t base = n / team;
        const int64_t extra = n % team;
        const int64_t begin = rank * base + std::min(rank, extra);
        const int64_t end = begin + base + (rank < extra ? 1 : 0);
        if (begin < end)
            body(begin, end);
    }
}

template <typename Body>
void parallel_for_chunks(int64_t n, int threads, int64_t chunk, Body &&body)
{
    if (n <= 0)
        return;
    if (threads <= 1) {
        body(int64_t{0}, n);
        return;
    }
    detail::note_team_started();
    std::atomic<int64_t> next{0};
#pragma omp parallel num_threads(threads)
    {
        for (;;) {
            const int64_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= n)
                break;
            body(begin, std::min(begin + chunk, n));
        }
    }
}

}  // namespace flowkern
