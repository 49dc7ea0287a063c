// The process's one pool of worker threads, shared by every parallel loop of
// every calling thread. Pure C++ and POSIX threads; no interpreter calls.
//
// A call is a job of numbered pieces. The calling thread always works on its
// own job; idle workers join running jobs and claim pieces from the job's
// counter until none is left. The pool has at most P - 1 workers, P the
// processors available to the process, whatever the number of callers; it is
// made on the first call that wants helpers and grows up to what calls ask
// for. A worker that cannot be created is simply absent: the pieces are then
// run by the workers that exist, down to the calling thread alone; the pool
// then ends its three newest workers, so that the program can still start
// threads (one right after joining another included), and grows no more.
// Workers run each piece in the floating-point control (rounding,
// flush-to-zero, trap masks) of the thread that posted the job.
#pragma once

#include <cstdint>

namespace flowkern {

// Runs run(context, k) once for every k in [0, pieces), on the calling thread
// and on at most threads - 1 workers of the pool. Returns when every piece has
// finished, and everything the pieces wrote is then visible to the caller.
void run_on_pool(int64_t pieces, int threads, void (*run)(void *context, int64_t piece),
                 void *context);

// Workers that the pool has now (0 before the first parallel call, and in a
// forked child before its first parallel call).
int pool_workers();

// Registers the fork handlers once: the pool's lock is held across fork(),
// and the child starts without workers (the parent's do not exist there) and
// without a processor count, making both anew on its first parallel call.
void install_pool_fork_handlers();

}  // namespace flowkern
