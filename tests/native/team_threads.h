// How many distinct threads take part in one parallel loop, for the tests
// that must see the pool's workers join a caller's job.
#pragma once

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "parallel_for.h"

// Runs a loop of `threads` pieces on `threads` threads, each piece waiting
// (at most two seconds, so that a lone caller still finishes) until a second
// piece has begun, and returns the number of distinct threads that ran them.
inline int threads_in_a_team(int threads)
{
    std::atomic<int> arrived{0};
    std::vector<std::thread::id> ran_on(threads);
    flowkern::parallel_for_blocks(threads, threads, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++) {
            ran_on[i] = std::this_thread::get_id();
            arrived++;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (arrived.load() < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        }
    });
    return static_cast<int>(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size());
}
