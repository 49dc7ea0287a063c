// The width-specific parts of the vector pow for AVX-512 (F, DQ, VL): eight
// lanes in a __m512d, masks in opmask registers. Included only by
// kernels_avx512.cpp, inside its anonymous namespace.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "pow_tables.h"

namespace flowkern::simd {

namespace {

struct LanesAvx512 {
    static constexpr int kLanes = 8;
    static constexpr int kVectors = 1;
    using D = __m512d;
    using I = __m512i;
    using M = __mmask8;

    static D set1(double v) { return _mm512_set1_pd(v); }
    static I set1i(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
    static D loadu(const double *p) { return _mm512_loadu_pd(p); }
    static D load(const double *p) { return _mm512_load_pd(p); }
    static void storeu(double *p, D v) { _mm512_storeu_pd(p, v); }
    static void store(double *p, D v) { _mm512_store_pd(p, v); }
    static void stream(double *p, D v) { _mm512_stream_pd(p, v); }
    static void store_fence() { _mm_sfence(); }
    static void store_idx(uint64_t *p, I v) { _mm512_store_si512(p, v); }
    static I load_bits(const uint64_t *p) { return _mm512_load_si512(p); }

    static D as_double(I v) { return _mm512_castsi512_pd(v); }
    static I as_bits(D v) { return _mm512_castpd_si512(v); }

    static D add(D a, D b) { return _mm512_add_pd(a, b); }
    static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D div(D a, D b) { return _mm512_div_pd(a, b); }
    static D fmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
    static D fmsub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
    // a * b with a's NaN when both are NaN (see LanesAvx2::mul_in_order).
    static D mul_in_order(D a, D b)
    {
        D r;
        __asm__("vmulpd %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
        return r;
    }

    static I addi(I a, I b) { return _mm512_add_epi64(a, b); }
    static I subi(I a, I b) { return _mm512_sub_epi64(a, b); }
    static I andi(I a, I b) { return _mm512_and_si512(a, b); }
    static I xori(I a, I b) { return _mm512_xor_si512(a, b); }
    template <int n>
    static I srli(I a)
    {
        return _mm512_srli_epi64(a, n);
    }
    template <int n>
    static I slli(I a)
    {
        return _mm512_slli_epi64(a, n);
    }

    // k of x = 2^k z from tmp = bits(x) - OFF: its top 12 bits as a signed
    // number, converted exactly.
    static D exponent_of_offset(I tmp) { return _mm512_cvtepi64_pd(_mm512_srai_epi64(tmp, 52)); }

    // lo <= v < hi for lanes read as signed 64-bit integers.
    static M in_range(I v, uint64_t lo, uint64_t hi)
    {
        return _mm512_cmpgt_epi64_mask(v, set1i(lo - 1)) & _mm512_cmpgt_epi64_mask(set1i(hi), v);
    }
    static M below(I v, uint64_t hi) { return _mm512_cmpgt_epi64_mask(set1i(hi), v); }
    // a < b for lanes read as signed 64-bit integers.
    static M less(I a, I b) { return _mm512_cmpgt_epi64_mask(b, a); }
    static M is_zero(I v) { return _mm512_cmpeq_epi64_mask(v, _mm512_setzero_si512()); }
    static M mand(M a, M b) { return static_cast<M>(a & b); }
    // a == b, as doubles (never for a NaN).
    static M same(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static M mor(M a, M b) { return static_cast<M>(a | b); }
    static unsigned lane_bits(M m) { return m; }
    static unsigned zero_lanes(D v)
    {
        return _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ);
    }

    static D blend(unsigned lanes, D a, D b)
    {
        return _mm512_mask_blend_pd(static_cast<__mmask8>(lanes), a, b);
    }

    // The log-table rows (invc, pad, logc, logctail) at the eight byte
    // offsets `row`, by eight 256-bit loads and a transpose: a gather is
    // slower.
    static void log_rows(const uint64_t *row, D &invc, D &logc, D &logctail)
    {
        using namespace pow_data;
        auto at = [](uint64_t offset) {
            return reinterpret_cast<const double *>(
                reinterpret_cast<const char *>(kPowLogTable) + offset);
        };
        auto pair = [&](const uint64_t a, const uint64_t b) {
            D lo = _mm512_castpd256_pd512(_mm256_load_pd(at(a)));
            return _mm512_insertf64x4(lo, _mm256_load_pd(at(b)), 1);
        };
        D z01 = pair(row[0], row[1]);  // i0 p0 l0 t0 i1 p1 l1 t1
        D z23 = pair(row[2], row[3]);
        D z45 = pair(row[4], row[5]);
        D z67 = pair(row[6], row[7]);
        D lo03 = _mm512_unpacklo_pd(z01, z23);  // i0 i2 l0 l2 i1 i3 l1 l3
        D hi03 = _mm512_unpackhi_pd(z01, z23);  // p0 p2 t0 t2 p1 p3 t1 t3
        D lo47 = _mm512_unpacklo_pd(z45, z67);
        D hi47 = _mm512_unpackhi_pd(z45, z67);
        const I first = _mm512_set_epi64(13, 9, 12, 8, 5, 1, 4, 0);
        const I third = _mm512_set_epi64(15, 11, 14, 10, 7, 3, 6, 2);
        invc = _mm512_permutex2var_pd(lo03, first, lo47);
        logc = _mm512_permutex2var_pd(lo03, third, lo47);
        logctail = _mm512_permutex2var_pd(hi03, third, hi47);
    }

    // The exp-table pairs (tail, scale bits) at the eight byte offsets `row`.
    static void exp_rows(const uint64_t *row, D &tail, I &scale_bits)
    {
        using namespace pow_data;
        auto pair = [](uint64_t offset) {
            return _mm_load_pd(reinterpret_cast<const double *>(
                reinterpret_cast<const char *>(kExpTable) + offset));
        };
        auto four = [&](int k) {
            __m256d lo = _mm256_set_m128d(pair(row[k + 1]), pair(row[k]));
            __m256d hi = _mm256_set_m128d(pair(row[k + 3]), pair(row[k + 2]));
            return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
        };
        D a = four(0);  // t0 s0 t1 s1 t2 s2 t3 s3
        D b = four(4);
        tail = _mm512_permutex2var_pd(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
        scale_bits =
            as_bits(_mm512_permutex2var_pd(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b));
    }
};

}  // namespace

}  // namespace flowkern::simd
