// Team sizing and the static-block parallel loop shared by the parallel kernels.
// Pure C++ (OpenMP only); releasing the interpreter lock is the caller's business.
#pragma once

#include <cstdint>

namespace flowkern {

// Number of processors this process may run on, read once.
int available_processors();

// Threads to use for n indices when `requested` were asked for: never more than
// the processors available, than n, or than n / min_per_thread; at least 1.
// Always 1 in a process forked after its parent had started a team.
int team_size(int64_t n, int requested, int64_t min_per_thread);

// Registers the fork handler once (called at module initialisation).
void install_fork_guard();

// Runs body(begin, end) over contiguous blocks covering [0, n), one block per
// thread, on `threads` threads (team_size already applied). With one thread,
// or none needed, runs on the calling thread without opening a region.
template <typename Body>
void parallel_for_blocks(int64_t n, int threads, Body &&body);

// Runs body(begin, end) over contiguous chunks of `chunk` indices (the last
// may be shorter) that the threads of the team claim in turn, so that a thread
// slowed by another program, or by a busier sibling of its core, does less of
// the work instead of holding up the whole call. With one thread, runs on the
// calling thread without opening a region.
template <typename Body>
void parallel_for_chunks(int64_t n, int threads, int64_t chunk, Body &&body);

}  // namespace flowkern

#include "parallel_for_impl.h"
