// The width-specific parts of the row sums for AVX-512: eight rows' chains
// in the lanes of one __m512d (the interface is rowsum_body.h's). Included
// only by kernels_avx512.cpp, inside its anonymous namespace.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace flowkern::simd {

namespace {

struct RowSumLanesAvx512 {
    using V = __m512d;
    static constexpr int64_t kLanes = 8;
    // One group of eight rows: more groups ran slower (their transposes
    // compete for the shuffle unit and their row pointers spill).
    static constexpr int64_t kGroups = 1;

    static V zero() { return _mm512_setzero_pd(); }
    // a + b with a's NaN in a lane where both are NaN (see RowSumLanesAvx2::add).
    static V add(V a, V b)
    {
        V r;
        __asm__("vaddpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
        return r;
    }
    static V load(const double *p) { return _mm512_loadu_pd(p); }
    static void store(double *p, V v) { _mm512_storeu_pd(p, v); }
    static V load_first(const double *p, int64_t count)
    {
        // Masked-off lanes are not read, so nothing past p + count is touched.
        return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << count) - 1), p);
    }

    // 8 x 8 transpose in three rounds of shuffles: pairs within 128-bit
    // chunks, then chunks pairwise, then halves.
    static void transpose(V v[8])
    {
        V t[8];
        for (int k = 0; k < 8; k += 2) {
            t[k] = _mm512_unpacklo_pd(v[k], v[k + 1]);
            t[k + 1] = _mm512_unpackhi_pd(v[k], v[k + 1]);
        }
        // t[0] = r0c0 r1c0 | r0c2 r1c2 | r0c4 r1c4 | r0c6 r1c6, t[1] the odd columns.
        V u[8];
        for (int k = 0; k < 8; k += 4)
            for (int odd = 0; odd < 2; odd++) {
                u[k + odd] = _mm512_shuffle_f64x2(t[k + odd], t[k + 2 + odd], 0x88);
                u[k + 2 + odd] = _mm512_shuffle_f64x2(t[k + odd], t[k + 2 + odd], 0xdd);
            }
        // u[0] = r0c0 r1c0 | r0c4 r1c4 | r2c0 r3c0 | r2c4 r3c4; u[2] columns 2 and 6.
        for (int c = 0; c < 4; c++) {
            v[c] = _mm512_shuffle_f64x2(u[c], u[c + 4], 0x88);
            v[c + 4] = _mm512_shuffle_f64x2(u[c], u[c + 4], 0xdd);
        }
    }
};

}  // namespace

}  // namespace flowkern::simd
