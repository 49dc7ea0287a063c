// The width-specific parts of the row sums for AVX2: four rows' chains in
// the lanes of one __m256d (the interface is rowsum_body.h's). Included only
// by kernels_avx2.cpp, inside its anonymous namespace.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace flowkern::simd {

namespace {

struct RowSumLanesAvx2 {
    using V = __m256d;
    static constexpr int64_t kLanes = 4;
    // Two groups of four rows, eight chains in flight: 1.3x one group's
    // speed on 1000 x 1000; four groups spill.
    static constexpr int64_t kGroups = 2;

    static V zero() { return _mm256_setzero_pd(); }
    // a + b with a's NaN in a lane where both are NaN: the running total
    // goes first. vaddpd keeps its first source operand's NaN, and the
    // compiler may swap the operands of an addition it sees, so it does not
    // see this one; b may stay in memory, folded into the instruction.
    static V add(V a, V b)
    {
        V r;
        __asm__("vaddpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
        return r;
    }
    static V load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, V v) { _mm256_storeu_pd(p, v); }
    static V load_first(const double *p, int64_t count)
    {
        // Lanes whose mask is clear are not read (and cannot fault).
        const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
        const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), lane);
        return _mm256_maskload_pd(p, mask);
    }

    // 4 x 4 transpose: pairs within 128-bit halves, then halves.
    static void transpose(V v[4])
    {
        const V t0 = _mm256_unpacklo_pd(v[0], v[1]);  // r0c0 r1c0 | r0c2 r1c2
        const V t1 = _mm256_unpackhi_pd(v[0], v[1]);  // r0c1 r1c1 | r0c3 r1c3
        const V t2 = _mm256_unpacklo_pd(v[2], v[3]);
        const V t3 = _mm256_unpackhi_pd(v[2], v[3]);
        v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
};

}  // namespace

}  // namespace flowkern::simd
