// The memory-limit probe of the BPR kernel's access pattern: one fused pass
// that reads five float64 arrays and writes one, with next to no arithmetic,
// on the module's own worker pool in contiguous blocks, one per thread. No
// kernel that reads and writes those streams can run faster on the same
// threads. Two forms: ordinary stores, and streaming stores that write
// around the caches (no read of the output's lines first), which is faster
// for outputs larger than the caches; the benchmark takes the faster of the
// two as the limit. Loaded by bench/fused_probe.py through ctypes.
#include <emmintrin.h>

#include <cstdint>

#include "parallel_for.h"

namespace {

// Elements per thread below which a team does not pay (as in the kernels).
constexpr int64_t kMinPerThread = 32768;

struct Streams {
    double *out;
    const double *in[5];
};

inline double fused(const Streams &s, int64_t i)
{
    return s.in[0][i] + s.in[1][i] + s.in[2][i] + s.in[3][i] + s.in[4][i];
}

void plain(const Streams &s, int64_t begin, int64_t end)
{
    for (int64_t i = begin; i < end; i++)
        s.out[i] = fused(s, i);
}

void streaming(const Streams &s, int64_t begin, int64_t end)
{
    int64_t i = begin;
    for (; i < end && reinterpret_cast<uintptr_t>(s.out + i) % 16 != 0; i++)
        s.out[i] = fused(s, i);
    for (; end - i >= 2; i += 2)
        _mm_stream_pd(s.out + i, _mm_set_pd(fused(s, i + 1), fused(s, i)));
    for (; i < end; i++)
        s.out[i] = fused(s, i);
    _mm_sfence();  // the streamed lines are in memory before the join
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void
fused_probe(double *out, const double *a, const double *b, const double *c, const double *d,
            const double *e, int64_t n, int threads, int use_streaming)
{
    const Streams s = {out, {a, b, c, d, e}};
    const int team = flowkern::team_size(n, threads, kMinPerThread);
    flowkern::parallel_for_blocks(n, team, [&](int64_t begin, int64_t end) {
        if (use_streaming)
            streaming(s, begin, end);
        else
            plain(s, begin, end);
    });
}
