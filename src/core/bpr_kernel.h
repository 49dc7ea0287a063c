// The BPR volume-delay kernel over strided float64 arrays. Pure C++.
#pragma once

#include <cstdint>

#include "strided.h"

namespace flowkern {

struct BprArrays {
    StridedVector congested_time;  // written; its length is the number of links n
    StridedVector link_flows;      // inputs: each holds at least n elements
    StridedVector capacity;
    StridedVector fftime;
    StridedVector alpha;
    StridedVector beta;
};

inline constexpr int64_t kNoZeroCapacity = -1;

// Links per block: a block's inputs are gathered into local arrays (three
// of 2 KiB, well inside L1), its powers computed together, by the vector pow
// where it is active, then its results written.
inline constexpr int64_t kBprBlockLinks = 256;

// Fewest links worth a thread of the team of bpr_parallel. A link costs
// about 5.5 ns with the vector pow and waking a team thread a few
// microseconds: measured with bench/vector_pow_bench.cpp, two threads tie
// with one at 512 links each and win clearly from about 1,000 on.
inline constexpr int64_t kMinLinksPerThread = 1024;

// Calls of at least this many links (6 MiB over the six arrays) outgrow
// what the processor's own prefetchers keep ahead of: the contiguous path
// then prefetches its inputs some blocks ahead of the links it computes.
// Below it those prefetches only cost (measured on Zen 5: 0.9 of the time
// without them at 10^4 links, 1.5 times the time with them at 3x10^5).
inline constexpr int64_t kFromMemoryLinks = int64_t{1} << 17;

// Outputs of at least this many links (32 MiB) go past the caches by
// non-temporal stores when no input shares their memory: the cache lines
// of the output are then never read in, and the five input streams keep
// the caches to themselves. Smaller outputs stay in cache for the caller.
inline constexpr int64_t kStreamingLinks = int64_t{1} << 22;

// Threads that bpr_parallel runs n links on when `threads` are asked for
// (before the check for overlapping layouts).
int bpr_team_size(int64_t n, int threads);

// Ascending index order on the calling thread, block by block. Stops at the
// first zero capacity, leaving it and every later element untouched, and
// returns its index; kNoZeroCapacity when every element was written. An
// output that overlaps an input other than itself is computed one link at a
// time, each written before the next is read.
int64_t bpr_serial(const BprArrays &arrays);

// Over a team of at most `threads` threads (team sizing applied inside).
// A zero capacity stops the team: its element is never written, every other
// element is either computed or untouched. Returns the index of the first
// zero capacity recorded, or kNoZeroCapacity.
int64_t bpr_parallel(const BprArrays &arrays, int threads);

}  // namespace flowkern
