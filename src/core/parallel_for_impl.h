// Template bodies of parallel_for_blocks and parallel_for_chunks; included
// from parallel_for.h only. Each turns its range into numbered pieces for
// the worker pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "worker_pool.h"

namespace flowkern {

template <typename Body>
void parallel_for_blocks(int64_t n, int threads, Body &&body)
{
    if (n <= 0)
        return;
    if (threads <= 1 || n == 1) {
        body(int64_t{0}, n);
        return;
    }
    // Block k of `count` nearly equal blocks: the first n % count blocks are
    // one index longer.
    struct Blocks {
        int64_t base;
        int64_t extra;
        std::remove_reference_t<Body> *body;
    };
    const int64_t count = std::min<int64_t>(threads, n);
    Blocks blocks{n / count, n % count, &body};
    run_on_pool(
        count, threads,
        [](void *context, int64_t k) {
            const Blocks &b = *static_cast<const Blocks *>(context);
            const int64_t begin = k * b.base + std::min(k, b.extra);
            (*b.body)(begin, begin + b.base + (k < b.extra ? 1 : 0));
        },
        &blocks);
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
    struct Chunks {
        int64_t n;
        int64_t chunk;
        std::remove_reference_t<Body> *body;
    };
    chunk = std::max<int64_t>(chunk, 1);
    Chunks chunks{n, chunk, &body};
    run_on_pool((n - 1) / chunk + 1, threads,
                [](void *context, int64_t k) {
                    const Chunks &c = *static_cast<const Chunks *>(context);
                    const int64_t begin = k * c.chunk;
                    (*c.body)(begin, std::min(begin + c.chunk, c.n));
                },
                &chunks);
}

}  // namespace flowkern
