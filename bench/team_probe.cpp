// Cost of starting and joining a team on an empty body: the module's worker
// pool (parallel_for_blocks with one block per thread) against GCC's OpenMP
// `parallel for` with the same number of threads. Built by bench/bench.py
// (g++ -fopenmp, with the pool's sources compiled in); the module itself
// links no OpenMP runtime.
//
// Output: one line per thread count and body, "threads BODY POOL_NS
// OPENMP_NS", each the median over interleaved rounds of the mean time of one
// start and join. BODY is "empty" (the calling thread may well finish every
// block before a helper arrives) or "work" (each block a few us of
// arithmetic, so every thread takes part).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "parallel_for.h"

namespace {

using Clock = std::chrono::steady_clock;

// An empty body that the compiler cannot drop.
inline void touch()
{
    asm volatile("" ::: "memory");
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A few microseconds of dependent additions that the compiler must keep.
void some_work()
{
    volatile double sink = 0.0;
    double x = 0.0;
    for (int i = 0; i < 2000; i++)
        x += 1e-9 * i;
    sink = x;
    (void)sink;
}

template <bool work>
double pool_ns(int threads, int calls)
{
    const auto start = Clock::now();
    for (int c = 0; c < calls; c++)
        flowkern::parallel_for_blocks(threads, threads, [](int64_t, int64_t) {
            if (work)
                some_work();
            touch();
        });
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

template <bool work>
double openmp_ns(int threads, int calls)
{
    const auto start = Clock::now();
    for (int c = 0; c < calls; c++) {
#pragma omp parallel for num_threads(threads)
        for (int i = 0; i < threads; i++) {
            if (work)
                some_work();
            touch();
        }
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

template <bool work>
void measure(const std::vector<int> &counts, int rounds, int calls)
{
    // Warm up both: thread creation is not what is measured.
    for (int t : counts) {
        pool_ns<work>(t, calls);
        openmp_ns<work>(t, calls);
    }
    std::vector<std::vector<double>> pool(counts.size()), openmp(counts.size());
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < counts.size(); k++) {
            // Alternate which goes first, so neither always follows the other.
            if (r % 2 == 0) {
                pool[k].push_back(pool_ns<work>(counts[k], calls));
                openmp[k].push_back(openmp_ns<work>(counts[k], calls));
            } else {
                openmp[k].push_back(openmp_ns<work>(counts[k], calls));
                pool[k].push_back(pool_ns<work>(counts[k], calls));
            }
        }
    }
    for (size_t k = 0; k < counts.size(); k++)
        std::printf("%d %s %.1f %.1f\n", counts[k], work ? "work" : "empty", median(pool[k]),
                    median(openmp[k]));
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    std::vector<int> counts;
    for (int t : {2, 4, 8})
        if (t <= flowkern::available_processors())
            counts.push_back(t);
    measure<false>(counts, rounds, calls);
    measure<true>(counts, rounds, calls);
    return 0;
}
