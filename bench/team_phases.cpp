// Phases of one parallel call on the worker pool, per team size: how long
// after the call began the last block started (the helpers' wake-up), and
// how long after the last block ended the call returned (the caller's
// join). Between calls the calling thread busy-waits for GAP_US, standing in
// for what a program does between two kernel calls (allocating and zeroing
// an output, its own Python code).
//
//   g++ -O2 -std=c++20 -ffp-contract=off -Isrc/core bench/team_phases.cpp \
//       src/core/worker_pool.cpp src/core/parallel_for.cpp -o team_phases -pthread
//   ./team_phases [WORK_REPS=20000] [GAP_US=0]
//
// Output: one line per team size with the median and 90th percentile of the
// call, of the last block's start and of the join, in nanoseconds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "parallel_for.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::nano>(b - a).count();
}

// Dependent additions that the compiler must keep: one block's work.
void some_work(int reps)
{
    volatile double sink = 0.0;
    double x = 0.0;
    for (int i = 0; i < reps; i++)
        x += 1e-9 * i;
    sink = x;
    (void)sink;
}

void busy_wait(std::chrono::microseconds gap)
{
    const auto until = Clock::now() + gap;
    while (Clock::now() < until) {
    }
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? std::atoi(argv[1]) : 20000;
    const std::chrono::microseconds gap{argc > 2 ? std::atoi(argv[2]) : 0};
    const int p = flowkern::available_processors();
    std::vector<int> teams;
    for (int t : {1, 2, 4, 8, p - 1, p})
        if (t >= 1 && t <= p && std::find(teams.begin(), teams.end(), t) == teams.end())
            teams.push_back(t);
    constexpr int kCalls = 400;
    for (int t : teams) {
        std::vector<double> call, last_start, join;
        std::vector<double> started(t), ended(t);
        for (int c = 0; c < kCalls; c++) {
            const auto begin = Clock::now();
            flowkern::parallel_for_blocks(t, t, [&](int64_t block, int64_t) {
                started[block] = ns_between(begin, Clock::now());
                some_work(reps);
                ended[block] = ns_between(begin, Clock::now());
            });
            const double total = ns_between(begin, Clock::now());
            call.push_back(total);
            last_start.push_back(*std::max_element(started.begin(), started.end()));
            join.push_back(total - *std::max_element(ended.begin(), ended.end()));
            busy_wait(gap);
        }
        std::printf("threads %2d  call %8.0f %8.0f  last start %8.0f %8.0f  join %7.0f %7.0f\n", t,
                    quantile(call, 0.5), quantile(call, 0.9), quantile(last_start, 0.5),
                    quantile(last_start, 0.9), quantile(join, 0.5), quantile(join, 0.9));
    }
    return 0;
}
