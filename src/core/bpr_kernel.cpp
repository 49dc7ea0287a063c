// The BPR volume-delay function: congested = fftime * (1 + alpha * (flows / capacity) ^ beta).
#include "bpr_kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "parallel_for.h"

namespace flowkern {

namespace {

// Fewest links worth a thread of their own. A link costs about 17 ns (libm
// pow dominates) and waking a team thread a few microseconds, so a thread
// pays off from a few hundred links on.
constexpr int64_t kMinLinksPerThread = 256;

// Links per chunk claimed by a team thread: enough chunks per thread (four)
// to even out threads of unequal speed, few enough that claiming one costs
// nothing next to its work, and a multiple of eight links so that threads
// share no cache line of the output.
int64_t links_per_chunk(int64_t n, int team)
{
    constexpr int64_t kChunksPerThread = 4;
    constexpr int64_t kMaxLinksPerChunk = 4096;
    int64_t chunk = n / (static_cast<int64_t>(team) * kChunksPerThread);
    chunk = std::clamp(chunk, kMinLinksPerThread, kMaxLinksPerChunk);
    return chunk & ~int64_t{7};
}

// One element. Every operation is rounded on its own, in this order; the
// build forbids contraction into fused multiply-adds. All inputs are read
// before the caller stores the result, so the output may be link_flows itself.
inline double travel_time(double flows, double capacity, double fftime, double alpha, double beta)
{
    double p = std::pow(flows / capacity, beta);
    p = p * alpha;
    p = p + 1.0;
    return p * fftime;
}

struct Pointers {
    char *out;
    const char *flows;
    const char *capacity;
    const char *fftime;
    const char *alpha;
    const char *beta;
};

bool is_contiguous(const StridedVector &v)
{
    return v.stride == sizeof(double) && reinterpret_cast<uintptr_t>(v.data) % alignof(double) == 0;
}

bool all_contiguous(const BprArrays &a)
{
    return is_contiguous(a.congested_time) && is_contiguous(a.link_flows) &&
           is_contiguous(a.capacity) && is_contiguous(a.fftime) && is_contiguous(a.alpha) &&
           is_contiguous(a.beta);
}

// Links [begin, end) in ascending order, aligned unit-stride arrays. Returns
// the first zero-capacity index met, or kNoZeroCapacity. `stop` is polled
// before every link so that another thread's failure ends this block early.
template <typename StopFlag>
int64_t run_contiguous(const BprArrays &a, int64_t begin, int64_t end, const StopFlag &stop)
{
    double *out = reinterpret_cast<double *>(a.congested_time.data);
    const double *flows = reinterpret_cast<const double *>(a.link_flows.data);
    const double *capacity = reinterpret_cast<const double *>(a.capacity.data);
    const double *fftime = reinterpret_cast<const double *>(a.fftime.data);
    const double *alpha = reinterpret_cast<const double *>(a.alpha.data);
    const double *beta = reinterpret_cast<const double *>(a.beta.data);
    for (int64_t i = begin; i < end; i++) {
        if (stop())
            return kNoZeroCapacity;
        double cap = capacity[i];
        if (cap == 0.0)
            return i;
        out[i] = travel_time(flows[i], cap, fftime[i], alpha[i], beta[i]);
    }
    return kNoZeroCapacity;
}

template <typename StopFlag>
int64_t run_strided(const BprArrays &a, int64_t begin, int64_t end, const StopFlag &stop)
{
    for (int64_t i = begin; i < end; i++) {
        if (stop())
            return kNoZeroCapacity;
        double cap = load_double(a.capacity.data + i * a.capacity.stride);
        if (cap == 0.0)
            return i;
        double value = travel_time(load_double(a.link_flows.data + i * a.link_flows.stride), cap,
                                   load_double(a.fftime.data + i * a.fftime.stride),
                                   load_double(a.alpha.data + i * a.alpha.stride),
                                   load_double(a.beta.data + i * a.beta.stride));
        store_double(a.congested_time.data + i * a.congested_time.stride, value);
    }
    return kNoZeroCapacity;
}

struct NeverStop {
    bool operator()() const { return false; }
};

// The team may only write concurrently when distinct links own distinct
// output bytes and no output byte is an input byte of another link. An
// input that is the output itself (same start, same stride) is fine: each
// link reads its own elements before writing.
bool needs_index_order(const BprArrays &a)
{
    const StridedVector &out = a.congested_time;
    if (std::llabs(out.stride) < static_cast<int64_t>(sizeof(double)))
        return true;
    ByteSpan out_span = byte_span(out);
    for (const StridedVector *in : {&a.link_flows, &a.capacity, &a.fftime, &a.alpha, &a.beta}) {
        if (in->data == out.data && in->stride == out.stride)
            continue;
        StridedVector first_n = {in->data, out.length, in->stride};
        if (spans_overlap(out_span, byte_span(first_n)))
            return true;
    }
    return false;
}

}  // namespace

int64_t bpr_serial(const BprArrays &arrays)
{
    int64_t n = arrays.congested_time.length;
    if (n <= 0)
        return kNoZeroCapacity;
    if (all_contiguous(arrays))
        return run_contiguous(arrays, 0, n, NeverStop{});
    return run_strided(arrays, 0, n, NeverStop{});
}

int64_t bpr_parallel(const BprArrays &arrays, int threads)
{
    int64_t n = arrays.congested_time.length;
    if (n <= 0)
        return kNoZeroCapacity;
    int team = team_size(n, threads, kMinLinksPerThread);
    if (team <= 1 || needs_index_order(arrays))
        return bpr_serial(arrays);

    // The stop flag only needs to become visible eventually: a link already
    // begun is finished, later ones are skipped. Relaxed accesses suffice,
    // and the first failure to claim first_zero is the one reported.
    std::atomic<int> stop{0};
    std::atomic<int64_t> first_zero{kNoZeroCapacity};
    auto stopped = [&stop] { return stop.load(std::memory_order_relaxed) != 0; };
    bool contiguous = all_contiguous(arrays);
    parallel_for_chunks(n, team, links_per_chunk(n, team), [&](int64_t begin, int64_t end) {
        int64_t zero = contiguous ? run_contiguous(arrays, begin, end, stopped)
                                  : run_strided(arrays, begin, end, stopped);
        if (zero == kNoZeroCapacity)
            return;
        int64_t expected = kNoZeroCapacity;
        first_zero.compare_exchange_strong(expected, zero, std::memory_order_relaxed);
        stop.store(1, std::memory_order_relaxed);
    });
    return first_zero.load(std::memory_order_relaxed);
}

}  // namespace flowkern
