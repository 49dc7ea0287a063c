// The BPR volume-delay function: congested = fftime * (1 + alpha * (flows / capacity) ^ beta).
#include "bpr_kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "parallel_for.h"
#include "simd/dispatch.h"
#include "simd/element_step.h"

namespace flowkern {

namespace {

using simd::BprRun;
using simd::finish;
using simd::KernelTable;

// Links per chunk claimed by a team thread: enough chunks per thread (four)
// to even out threads of unequal speed, few enough that claiming one costs
// nothing next to its work (8192 links are some 45 microseconds), and whole
// blocks, so that threads share no cache line of the output and no block
// is split at a chunk's end.
int64_t links_per_chunk(int64_t n, int team)
{
    constexpr int64_t kChunksPerThread = 4;
    constexpr int64_t kMaxLinksPerChunk = 8192;
    // Arrays past the caches are read from memory: long chunks keep each
    // thread's six streams sequential for longer (512 KiB each).
    constexpr int64_t kMaxLinksPerLongChunk = 65536;
    static_assert(kMinLinksPerThread % kBprBlockLinks == 0);
    int64_t chunk = n / (static_cast<int64_t>(team) * kChunksPerThread);
    chunk = std::clamp(chunk, kMinLinksPerThread,
                       n >= kStreamingLinks ? kMaxLinksPerLongChunk : kMaxLinksPerChunk);
    return chunk - chunk % kBprBlockLinks;
}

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

// Links [0, n) one at a time in ascending order, each written before the
// next is read: the path for an output that overlaps an input other than
// itself, whose results depend on that order. Returns the first
// zero-capacity index, or kNoZeroCapacity.
int64_t run_index_order(const BprArrays &a, int64_t n)
{
    for (int64_t i = 0; i < n; i++) {
        double cap = load_double(a.capacity.data + i * a.capacity.stride);
        if (cap == 0.0)
            return i;
        double flows = load_double(a.link_flows.data + i * a.link_flows.stride);
        double power = std::pow(flows / cap, load_double(a.beta.data + i * a.beta.stride));
        double value = finish(power, load_double(a.alpha.data + i * a.alpha.stride),
                              load_double(a.fftime.data + i * a.fftime.stride));
        store_double(a.congested_time.data + i * a.congested_time.stride, value);
    }
    return kNoZeroCapacity;
}

// How the contiguous path meets memory, chosen from the length of the whole
// call (a team thread sees only its chunks).
enum class MemoryPath { cached, from_memory, streaming };

// Whether the first out.length elements of `in`, the ones the kernel reads,
// share a byte with `out`.
bool reads_from_output(const StridedVector &out, const StridedVector &in)
{
    StridedVector first_n = {in.data, out.length, in.stride};
    return spans_overlap(byte_span(out), byte_span(first_n));
}

MemoryPath memory_path(const BprArrays &a)
{
    const int64_t n = a.congested_time.length;
    if (n < kFromMemoryLinks)
        return MemoryPath::cached;
    if (n < kStreamingLinks)
        return MemoryPath::from_memory;
    for (const StridedVector *in : {&a.link_flows, &a.capacity, &a.fftime, &a.alpha, &a.beta}) {
        if (reads_from_output(a.congested_time, *in))
            return MemoryPath::from_memory;
    }
    return MemoryPath::streaming;
}

// Links [start, start + count) of aligned unit-stride arrays in one pass
// of the table's BPR kernel for `path`. Returns the number of links
// written: count, or the offset of the first zero capacity.
int64_t contiguous_block(const KernelTable &k, const BprArrays &a, int64_t start, int64_t count,
                         MemoryPath path)
{
    auto in = [start](const StridedVector &v) {
        return reinterpret_cast<const double *>(v.data) + start;
    };
    BprRun run{reinterpret_cast<double *>(a.congested_time.data) + start,
               in(a.link_flows),
               in(a.capacity),
               in(a.fftime),
               in(a.alpha),
               in(a.beta)};
    if (path == MemoryPath::cached)
        return k.bpr(run, count, simd::libm_pow);
    if (path == MemoryPath::from_memory)
        return k.bpr_from_memory(run, count, simd::libm_pow);
    // Streaming stores want an aligned output: the links before the first
    // vector boundary are written plainly.
    const uintptr_t vector_bytes = static_cast<uintptr_t>(k.lanes) * sizeof(double);
    const uintptr_t misaligned = reinterpret_cast<uintptr_t>(run.out) % vector_bytes;
    int64_t head =
        misaligned == 0 ? 0 : static_cast<int64_t>((vector_bytes - misaligned) / sizeof(double));
    head = std::min(head, count);
    int64_t written = k.bpr_from_memory(run, head, simd::libm_pow);
    if (written < head || head == count)
        return written;
    BprRun rest{run.out + head,    run.flows + head, run.capacity + head,
                run.fftime + head, run.alpha + head, run.beta + head};
    return head + k.bpr_streaming(rest, count - head, simd::libm_pow);
}

// The same for arrays of any strides and alignment: the inputs of the block
// are gathered into ratio and beta, the results scattered back.
int64_t strided_block(const KernelTable &k, const BprArrays &a, int64_t start, int64_t count,
                      double *ratio, double *beta, double *power)
{
    int64_t computed = count;
    for (int64_t j = 0; j < count; j++) {
        int64_t i = start + j;
        double cap = load_double(a.capacity.data + i * a.capacity.stride);
        if (cap == 0.0) {
            computed = j;
            break;
        }
        ratio[j] = load_double(a.link_flows.data + i * a.link_flows.stride) / cap;
        beta[j] = load_double(a.beta.data + i * a.beta.stride);
    }
    k.pow(ratio, beta, power, computed, simd::libm_pow);
    for (int64_t j = 0; j < computed; j++) {
        int64_t i = start + j;
        double value = finish(power[j], load_double(a.alpha.data + i * a.alpha.stride),
                              load_double(a.fftime.data + i * a.fftime.stride));
        store_double(a.congested_time.data + i * a.congested_time.stride, value);
    }
    return computed;
}

// The block path over links [begin, end), in blocks of ascending order. A
// block first finds its first zero capacity; the links before it are
// computed and written, it and every later link are not. Returns that index,
// or kNoZeroCapacity. `stop` is polled before every block. Each link's
// inputs are all read before its output is written, so an output that is
// an input itself (same start, same stride) is fine; other overlaps must
// take the index-order path.
template <typename StopFlag>
int64_t run_blocks(const KernelTable &k, const BprArrays &a, int64_t begin, int64_t end,
                   const StopFlag &stop)
{
    if (all_contiguous(a)) {
        // No gathering: the table's kernel reads the arrays in place, a
        // few blocks between polls of the stop flag.
        constexpr int64_t kLinksPerPoll = 4 * kBprBlockLinks;
        const MemoryPath path = memory_path(a);
        for (int64_t start = begin; start < end; start += kLinksPerPoll) {
            if (stop())
                return kNoZeroCapacity;
            int64_t count = std::min(kLinksPerPoll, end - start);
            int64_t written = contiguous_block(k, a, start, count, path);
            if (written < count)
                return start + written;
        }
        return kNoZeroCapacity;
    }
    alignas(64) double ratio[kBprBlockLinks];
    alignas(64) double beta[kBprBlockLinks];
    alignas(64) double power[kBprBlockLinks];
    for (int64_t start = begin; start < end; start += kBprBlockLinks) {
        if (stop())
            return kNoZeroCapacity;
        int64_t count = std::min(kBprBlockLinks, end - start);
        int64_t written = strided_block(k, a, start, count, ratio, beta, power);
        if (written < count)
            return start + written;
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
    const uintptr_t out_start = reinterpret_cast<uintptr_t>(out.data);
    const uintptr_t unit_bytes = static_cast<uintptr_t>(out.length) * sizeof(double);
    for (const StridedVector *in : {&a.link_flows, &a.capacity, &a.fftime, &a.alpha, &a.beta}) {
        if (in->data == out.data && in->stride == out.stride)
            continue;
        if (in->stride == sizeof(double) && out.stride == sizeof(double)) {
            // Two runs of n adjacent doubles (the common case, and what small
            // calls pay for on every call): they share a byte exactly when
            // their starts are less than n doubles apart.
            const uintptr_t in_start = reinterpret_cast<uintptr_t>(in->data);
            const uintptr_t distance =
                in_start > out_start ? in_start - out_start : out_start - in_start;
            if (distance < unit_bytes)
                return true;
            continue;
        }
        if (reads_from_output(out, *in))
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
    if (needs_index_order(arrays))
        return run_index_order(arrays, n);
    return run_blocks(simd::kernels_for_call(), arrays, 0, n, NeverStop{});
}

int bpr_team_size(int64_t n, int threads)
{
    return team_size(n, threads, kMinLinksPerThread);
}

int64_t bpr_parallel(const BprArrays &arrays, int threads)
{
    int64_t n = arrays.congested_time.length;
    if (n <= 0)
        return kNoZeroCapacity;
    int team = bpr_team_size(n, threads);
    if (team <= 1 || needs_index_order(arrays))
        return bpr_serial(arrays);

    // One table for the whole team, read here in the caller's environment.
    const KernelTable &k = simd::kernels_for_call();
    // The stop flag only needs to become visible eventually: a block already
    // begun is finished, later ones are skipped. Relaxed accesses suffice,
    // and the first failure to claim first_zero is the one reported.
    std::atomic<int> stop{0};
    std::atomic<int64_t> first_zero{kNoZeroCapacity};
    auto stopped = [&stop] { return stop.load(std::memory_order_relaxed) != 0; };
    parallel_for_chunks(n, team, links_per_chunk(n, team), [&](int64_t begin, int64_t end) {
        int64_t zero = run_blocks(k, arrays, begin, end, stopped);
        if (zero == kNoZeroCapacity)
            return;
        int64_t expected = kNoZeroCapacity;
        first_zero.compare_exchange_strong(expected, zero, std::memory_order_relaxed);
        stop.store(1, std::memory_order_relaxed);
    });
    return first_zero.load(std::memory_order_relaxed);
}

}  // namespace flowkern
