// The shared worker pool: jobs posted into slots, workers that spin briefly
// and then sleep on a futex, fork handlers that give a child a fresh pool.
//
// Synchronisation, all through atomics (the futex calls only put threads to
// sleep and wake them; no decision depends on them):
// - A slot's state word holds the helper places still open on its job
//   (tickets, high half) and the workers that hold one (users, low half).
//   A caller stores its job, then opens `threads - 1` places (release) and
//   bumps the pool's epoch. A worker takes a place and registers in one
//   compare-and-swap (acquire), so it sees the job, and deregisters
//   (release) after its last piece.
// - Once every piece has been claimed the caller closes the remaining
//   places and waits (acquire) until no worker is registered: no worker
//   touches the job, which lives on the caller's stack, after the caller
//   returns, and every piece's writes happen before the return.
// - A worker reads the epoch before it scans the slots and sleeps only while
//   the epoch is still the one it read, so a job posted after its scan
//   always wakes or keeps it.
// Store-then-load pairs on two threads (a sleeper count and the value it
// guards) are sequentially consistent on both sides.
#include "worker_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <new>

#include "parallel_for.h"

namespace flowkern {

namespace {

// Concurrent jobs the pool can hold; a caller that finds every slot taken
// runs its job alone (the workers are busy with the others anyway).
constexpr int kSlots = 32;

// How long an idle worker, or a caller waiting for its helpers, spins before
// it sleeps. Back-to-back calls of an assignment loop come well within it;
// an idle pool sleeps after it and costs no processor time. Waking a sleeping
// worker takes tens of microseconds on a virtual machine, which is the scale
// this matches.
constexpr std::chrono::microseconds kSpin{50};

// Polls between two looks at the clock while spinning.
constexpr int kPollsPerClockRead = 32;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "futex words are plain 32-bit integers");

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

uint32_t *futex_word(std::atomic<uint32_t> &word)
{
    return reinterpret_cast<uint32_t *>(&word);
}

// Sleeps while `word` holds `expected` (or until a wake or a signal).
void futex_wait(std::atomic<uint32_t> &word, uint32_t expected)
{
    syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> &word, int count)
{
    syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins until `ready()` holds or kSpin has passed; returns whether it held.
template <typename Ready>
bool spin_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int i = 0; i < kPollsPerClockRead; i++) {
            if (ready())
                return true;
            cpu_relax();
        }
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

struct Job {
    void (*run)(void *context, int64_t piece);
    void *context;
    int64_t pieces;
    alignas(64) std::atomic<int64_t> next{0};
};

// The state word of a slot: open places above, registered workers below.
constexpr uint32_t kTicket = 1u << 16;
constexpr uint32_t kUsersMask = kTicket - 1;
constexpr int kMostHelpers = static_cast<int>(kUsersMask >> 1);

struct alignas(64) Slot {
    std::atomic<uint32_t> state{0};          // tickets and users (futex word)
    std::atomic<uint32_t> caller_asleep{0};  // the caller sleeps on `state`
    std::atomic<Job *> job{nullptr};
    std::atomic<bool> taken{false};  // a caller owns the slot
};

struct Pool {
    Slot slots[kSlots];
    alignas(64) std::atomic<uint32_t> epoch{0};  // bumped on every post (futex word)
    std::atomic<uint32_t> sleepers{0};           // workers asleep on `epoch`
    alignas(64) std::atomic<int> workers{0};
    std::atomic<bool> growth_stopped{false};  // a worker could not be created
    std::atomic<int> next_index{0};
};

// Created under pool_lock, read without it. A forked child drops the
// parent's pool (its workers do not exist there) and leaks it: a few
// kilobytes, once per fork.
std::atomic<Pool *> current_pool{nullptr};
std::mutex pool_lock;

// Runs pieces of the job until none is left; returns whether it ran any.
bool work_on(Job &job)
{
    bool ran = false;
    for (;;) {
        const int64_t piece = job.next.fetch_add(1, std::memory_order_relaxed);
        if (piece >= job.pieces)
            return ran;
        job.run(job.context, piece);
        ran = true;
    }
}

// Takes one open place on the slot's job and registers, or returns false.
bool take_place(Slot &slot)
{
    uint32_t state = slot.state.load(std::memory_order_relaxed);
    while (state >= kTicket) {
        if (slot.state.compare_exchange_weak(state, state - kTicket + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            return true;
    }
    return false;
}

void leave(Slot &slot)
{
    const uint32_t state = slot.state.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if ((state & kUsersMask) == 0 && slot.caller_asleep.load(std::memory_order_seq_cst) != 0)
        futex_wake(slot.state, 1);
}

// One pass over the slots, helping every job with an open place; returns
// whether any piece was run.
bool help_running_jobs(Pool &pool, int first)
{
    bool helped = false;
    for (int n = 0; n < kSlots; n++) {
        Slot &slot = pool.slots[(first + n) % kSlots];
        if (!take_place(slot))
            continue;
        helped = work_on(*slot.job.load(std::memory_order_relaxed)) || helped;
        leave(slot);
    }
    return helped;
}

void *worker_main(void *argument)
{
    Pool &pool = *static_cast<Pool *>(argument);
    const int first = pool.next_index.fetch_add(1, std::memory_order_relaxed) % kSlots;
    for (;;) {
        const uint32_t seen = pool.epoch.load(std::memory_order_seq_cst);
        if (help_running_jobs(pool, first))
            continue;
        if (spin_until([&] { return pool.epoch.load(std::memory_order_relaxed) != seen; }))
            continue;
        pool.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (pool.epoch.load(std::memory_order_seq_cst) == seen)
            futex_wait(pool.epoch, seen);
        pool.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    return nullptr;
}

// Starts one detached worker with every signal blocked, so that signals go
// to the interpreter's threads; false if the system refuses a thread.
bool start_worker(Pool &pool)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, worker_main, &pool);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return error == 0;
}

// The pool with at least min(wanted, P - 1) workers if they can be made;
// null when it has none at all.
Pool *pool_with_helpers(int wanted)
{
    wanted = std::min(wanted, available_processors() - 1);
    if (wanted <= 0)
        return nullptr;
    Pool *pool = current_pool.load(std::memory_order_acquire);
    if (pool != nullptr && (pool->workers.load(std::memory_order_relaxed) >= wanted ||
                            pool->growth_stopped.load(std::memory_order_relaxed)))
        return pool->workers.load(std::memory_order_relaxed) > 0 ? pool : nullptr;

    install_pool_fork_handlers();
    std::lock_guard<std::mutex> guard(pool_lock);
    pool = current_pool.load(std::memory_order_relaxed);
    if (pool == nullptr) {
        pool = new (std::nothrow) Pool;
        if (pool == nullptr)
            return nullptr;
        current_pool.store(pool, std::memory_order_release);
    }
    while (!pool->growth_stopped.load(std::memory_order_relaxed) &&
           pool->workers.load(std::memory_order_relaxed) < wanted) {
        if (!start_worker(*pool)) {
            pool->growth_stopped.store(true, std::memory_order_relaxed);
            break;
        }
        pool->workers.fetch_add(1, std::memory_order_relaxed);
    }
    return pool->workers.load(std::memory_order_relaxed) > 0 ? pool : nullptr;
}

int take_slot(Pool &pool)
{
    for (int i = 0; i < kSlots; i++) {
        bool free = false;
        if (!pool.slots[i].taken.load(std::memory_order_relaxed) &&
            pool.slots[i].taken.compare_exchange_strong(free, true, std::memory_order_acquire))
            return i;
    }
    return -1;
}

// Waits until no worker is registered on the slot: spinning first, as the
// last helpers usually finish within microseconds, then asleep.
void wait_for_helpers(Slot &slot)
{
    if (spin_until([&] { return (slot.state.load(std::memory_order_acquire) & kUsersMask) == 0; }))
        return;
    slot.caller_asleep.store(1, std::memory_order_seq_cst);
    for (uint32_t state; ((state = slot.state.load(std::memory_order_seq_cst)) & kUsersMask) != 0;)
        futex_wait(slot.state, state);
    slot.caller_asleep.store(0, std::memory_order_relaxed);
}

void run_alone(int64_t pieces, void (*run)(void *, int64_t), void *context)
{
    for (int64_t piece = 0; piece < pieces; piece++)
        run(context, piece);
}

void before_fork()
{
    pool_lock.lock();
}

void after_fork_in_parent()
{
    pool_lock.unlock();
}

void after_fork_in_child()
{
    current_pool.store(nullptr, std::memory_order_relaxed);
    pool_lock.unlock();
}

}  // namespace

void run_on_pool(int64_t pieces, int threads, void (*run)(void *context, int64_t piece),
                 void *context)
{
    if (pieces <= 0)
        return;
    const int64_t wanted = std::min<int64_t>(threads - int64_t{1}, pieces - 1);
    const int helpers = static_cast<int>(std::min<int64_t>(wanted, kMostHelpers));
    Pool *pool = helpers > 0 ? pool_with_helpers(helpers) : nullptr;
    const int index = pool != nullptr ? take_slot(*pool) : -1;
    if (index < 0) {
        run_alone(pieces, run, context);
        return;
    }
    Slot &slot = pool->slots[index];
    Job job;
    job.run = run;
    job.context = context;
    job.pieces = pieces;
    // No worker is registered on a free slot: the places are all there is.
    slot.job.store(&job, std::memory_order_relaxed);
    slot.state.store(static_cast<uint32_t>(helpers) * kTicket, std::memory_order_seq_cst);
    pool->epoch.fetch_add(1, std::memory_order_seq_cst);
    if (pool->sleepers.load(std::memory_order_seq_cst) != 0)
        futex_wake(pool->epoch, helpers);

    work_on(job);

    // Every piece is claimed: close the places no worker took.
    slot.state.fetch_and(kUsersMask, std::memory_order_seq_cst);
    wait_for_helpers(slot);
    slot.taken.store(false, std::memory_order_release);
}

int pool_workers()
{
    Pool *pool = current_pool.load(std::memory_order_acquire);
    return pool != nullptr ? pool->workers.load(std::memory_order_relaxed) : 0;
}

void install_pool_fork_handlers()
{
    static const bool installed =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)installed;
}

}  // namespace flowkern
