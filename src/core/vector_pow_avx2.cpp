// The 4-lane AVX2+FMA pow. This file is compiled with -mavx2 -mfma; nothing
// in it runs unless the CPU check in vector_pow.cpp has passed.
//
// Every lane repeats, one rounded operation at a time, the main path of
// glibc's pow as compiled into its FMA variant (__pow_fma, glibc 2.28 and
// later): the operations below are read off that function's machine code in
// glibc 2.36's libm (Debian 12), including the 17 multiply-adds that the
// compiler fused on its own. Another build may fuse differently; the
// self-check in vector_pow.cpp is there to notice. The order of the two
// operands of an addition or a product does not change its bits; the
// grouping and the fusing do, so neither may be touched. The build forbids
// contraction, so every fused operation here is an explicit _mm256_fmadd_pd
// or _mm256_fmsub_pd.
//
// A lane is computed here only in the region where that path runs without
// a special case: x a positive normal number, 2^-65 <= |y| < 2^63 and
// |y log x| < 512, plus two cheap exits of the same code: |y log x| < 2^-54
// (the result is 1 + y log x) and x = +0 with y > 0 (the result is +0).
// Every other lane is given to the scalar pow.
#include <bit>
#include <immintrin.h>

#include <algorithm>

#include "pow_tables.h"
#include "vector_pow.h"

namespace flowkern {

namespace {

using namespace pow_data;

// Lanes per block of the two passes: the logs of a whole block first, then
// its exps, so that each pass is a short loop whose iterations overlap.
constexpr int kBlock = 64;

struct LogResult {
    alignas(32) double ehi[kBlock];  // y log x, rounded
    alignas(32) double elo[kBlock];  // its error term
    int exact[kBlock / 4];           // lanes of the main path, a bit per lane
    int tiny[kBlock / 4];            // |y log x| < 2^-54: result 1 + ehi
    int zero[kBlock / 4];            // x = +0, y > 0: result +0
};

inline __m256i set1(uint64_t v)
{
    return _mm256_set1_epi64x(static_cast<long long>(v));
}

inline __m256d as_double(__m256i v)
{
    return _mm256_castsi256_pd(v);
}

inline __m256i as_bits(__m256d v)
{
    return _mm256_castpd_si256(v);
}

// lo <= v < hi for 64-bit lanes read as signed integers.
inline __m256i in_range(__m256i v, uint64_t lo, uint64_t hi)
{
    __m256i ge_lo = _mm256_cmpgt_epi64(v, set1(lo - 1));
    __m256i lt_hi = _mm256_cmpgt_epi64(set1(hi), v);
    return _mm256_and_si256(ge_lo, lt_hi);
}

inline int lane_mask(__m256i m)
{
    return _mm256_movemask_pd(_mm256_castsi256_pd(m));
}

// The table row of x. Taken in scalar code from the bits in memory rather
// than by a gather: four loads that start at once beat the gather's latency.
inline const double *log_row(double x)
{
    uint64_t tmp = std::bit_cast<uint64_t>(x) - kPowLogOffset;
    return &kPowLogTable[(tmp >> 45) % 128].invc;
}

// ehi + elo = y log x for four lanes at x[0..3], y[0..3].
inline void log_four(const double *x, const double *y, LogResult &res, int group)
{
    __m256i ix = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x));
    __m256d vy = _mm256_loadu_pd(y);
    __m256i iy = as_bits(vy);

    // Region: x positive normal, 2^-65 <= |y| < 2^63.
    __m256i ay = _mm256_and_si256(iy, set1(0x7fffffffffffffff));
    __m256i x_ok = in_range(ix, 0x0010000000000000, 0x7ff0000000000000);
    __m256i y_ok = in_range(ay, 0x3be0000000000000, 0x43e0000000000000);
    __m256i region = _mm256_and_si256(x_ok, y_ok);
    __m256i x_zero = _mm256_cmpeq_epi64(ix, _mm256_setzero_si256());
    __m256i y_pos = in_range(iy, 0x0000000000000001, 0x7ff0000000000000);

    // x = 2^k z, z in [OFF, 2 OFF); k from the top 12 bits of x - OFF read
    // as a signed number, converted exactly through the 0x1.8p52 trick.
    __m256i tmp = _mm256_sub_epi64(ix, set1(kPowLogOffset));
    __m256i top = _mm256_srli_epi64(tmp, 52);
    __m256i biased = _mm256_add_epi64(_mm256_xor_si256(top, set1(0x800)), set1(0x4338000000000000));
    __m256d kd = _mm256_sub_pd(as_double(biased), _mm256_set1_pd(0x1.8p52 + 2048.0));
    __m256i iz = _mm256_sub_epi64(ix, _mm256_and_si256(tmp, set1(0xfff0000000000000)));
    __m256d z = as_double(iz);

    // Rows (invc, pad, logc, logctail) of the four lanes, transposed.
    __m256d row0 = _mm256_load_pd(log_row(x[0]));
    __m256d row1 = _mm256_load_pd(log_row(x[1]));
    __m256d row2 = _mm256_load_pd(log_row(x[2]));
    __m256d row3 = _mm256_load_pd(log_row(x[3]));
    __m256d lo01 = _mm256_unpacklo_pd(row0, row1);  // invc0 invc1 logc0 logc1
    __m256d hi01 = _mm256_unpackhi_pd(row0, row1);  // pad pad tail0 tail1
    __m256d lo23 = _mm256_unpacklo_pd(row2, row3);
    __m256d hi23 = _mm256_unpackhi_pd(row2, row3);
    __m256d invc = _mm256_permute2f128_pd(lo01, lo23, 0x20);
    __m256d logc = _mm256_permute2f128_pd(lo01, lo23, 0x31);
    __m256d logctail = _mm256_permute2f128_pd(hi01, hi23, 0x31);

    const __m256d a0 = _mm256_set1_pd(kPowLogPoly[0]);
    const __m256d a1 = _mm256_set1_pd(kPowLogPoly[1]);
    const __m256d a2 = _mm256_set1_pd(kPowLogPoly[2]);
    const __m256d a3 = _mm256_set1_pd(kPowLogPoly[3]);
    const __m256d a4 = _mm256_set1_pd(kPowLogPoly[4]);
    const __m256d a5 = _mm256_set1_pd(kPowLogPoly[5]);
    const __m256d a6 = _mm256_set1_pd(kPowLogPoly[6]);

    // log x = k ln2 + log c + log1p(r), r = z/c - 1 exact, as hi + lo.
    __m256d t1 = _mm256_fmadd_pd(kd, _mm256_set1_pd(kPowLn2hi), logc);
    __m256d lo1 = _mm256_fmadd_pd(kd, _mm256_set1_pd(kPowLn2lo), logctail);
    __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
    __m256d ar = _mm256_mul_pd(r, a0);
    __m256d q1 = _mm256_fmadd_pd(r, a2, a1);
    __m256d q3 = _mm256_fmadd_pd(r, a4, a3);
    __m256d t2 = _mm256_add_pd(t1, r);
    __m256d ar2 = _mm256_mul_pd(r, ar);
    __m256d ar3 = _mm256_mul_pd(r, ar2);
    __m256d lo3 = _mm256_fmsub_pd(ar, r, ar2);
    __m256d lo2 = _mm256_add_pd(_mm256_sub_pd(t1, t2), r);
    __m256d q5 = _mm256_fmadd_pd(r, a6, a5);
    __m256d hi = _mm256_add_pd(t2, ar2);
    __m256d lo4 = _mm256_add_pd(_mm256_sub_pd(t2, hi), ar2);
    __m256d q35 = _mm256_fmadd_pd(q5, ar2, q3);
    __m256d q = _mm256_fmadd_pd(ar2, q35, q1);
    __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(lo1, lo2), lo3), lo4);
    __m256d lo = _mm256_fmadd_pd(ar3, q, sum);
    __m256d lhi = _mm256_add_pd(hi, lo);
    __m256d llo = _mm256_add_pd(_mm256_sub_pd(hi, lhi), lo);

    // y log x = ehi + elo, the product's rounding error caught by a fused op.
    __m256d ehi = _mm256_mul_pd(vy, lhi);
    __m256d err = _mm256_fmsub_pd(lhi, vy, ehi);
    __m256d elo = _mm256_fmadd_pd(vy, llo, err);

    // 2^-54 <= |ehi| < 512 is the main path of exp; below it the result is 1 + ehi.
    __m256i ae = _mm256_and_si256(as_bits(ehi), set1(0x7fffffffffffffff));
    __m256i e_main = in_range(ae, 0x3c90000000000000, 0x4080000000000000);
    __m256i e_tiny = _mm256_cmpgt_epi64(set1(0x3c90000000000000), ae);

    _mm256_store_pd(res.ehi + 4 * group, ehi);
    _mm256_store_pd(res.elo + 4 * group, elo);
    res.exact[group] = lane_mask(_mm256_and_si256(region, e_main));
    res.tiny[group] = lane_mask(_mm256_and_si256(region, e_tiny));
    res.zero[group] = lane_mask(_mm256_and_si256(x_zero, y_pos));
}

// exp(ehi + elo) for four lanes; every lane is computed, the caller keeps
// those that lie in the main path.
inline __m256d exp_four(const LogResult &res, int group)
{
    __m256d x = _mm256_load_pd(res.ehi + 4 * group);
    __m256d xtail = _mm256_load_pd(res.elo + 4 * group);
    const __m256d shift = _mm256_set1_pd(kExpShift);

    // x = k ln2/128 + r, |r| <= ln2/256.
    __m256d kd = _mm256_fmadd_pd(x, _mm256_set1_pd(kExpInvLn2N), shift);
    __m256i ki = as_bits(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kExpNegLn2hiN), x);
    r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kExpNegLn2loN), r);
    r = _mm256_add_pd(r, xtail);

    // Table pairs (tail, scale bits) of the four lanes, indices from memory.
    alignas(32) uint64_t idx[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(idx), _mm256_and_si256(ki, set1(127)));
    __m128d p0 = _mm_load_pd(reinterpret_cast<const double *>(&kExpTable[2 * idx[0]]));
    __m128d p1 = _mm_load_pd(reinterpret_cast<const double *>(&kExpTable[2 * idx[1]]));
    __m128d p2 = _mm_load_pd(reinterpret_cast<const double *>(&kExpTable[2 * idx[2]]));
    __m128d p3 = _mm_load_pd(reinterpret_cast<const double *>(&kExpTable[2 * idx[3]]));
    __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);
    __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);
    __m256d tail = _mm256_unpacklo_pd(p02, p13);
    __m256i sbits =
        _mm256_add_epi64(as_bits(_mm256_unpackhi_pd(p02, p13)), _mm256_slli_epi64(ki, 45));
    __m256d scale = as_double(sbits);

    // scale * (1 + tail + exp(r) - 1).
    __m256d p23 = _mm256_fmadd_pd(r, _mm256_set1_pd(kExpPoly[1]), _mm256_set1_pd(kExpPoly[0]));
    __m256d tr = _mm256_add_pd(r, tail);
    __m256d r2 = _mm256_mul_pd(r, r);
    __m256d p45 = _mm256_fmadd_pd(r, _mm256_set1_pd(kExpPoly[3]), _mm256_set1_pd(kExpPoly[2]));
    __m256d u = _mm256_fmadd_pd(p23, r2, tr);
    __m256d r4 = _mm256_mul_pd(r2, r2);
    __m256d t = _mm256_fmadd_pd(p45, r4, u);
    return _mm256_fmadd_pd(t, scale, scale);
}

inline __m256d lanes_of(int mask)
{
    const __m256i bit = _mm256_set_epi64x(8, 4, 2, 1);
    __m256i m = _mm256_and_si256(_mm256_set1_epi64x(mask), bit);
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(m, bit));
}

// A block of m <= kBlock lanes, m a multiple of 4.
void pow_block(const double *x, const double *y, double *out, int m, ScalarPow scalar)
{
    LogResult res;
    int groups = m / 4;
    for (int g = 0; g < groups; g++)
        log_four(x + 4 * g, y + 4 * g, res, g);
    // Group g writes out[4g..4g+3] after every read of x and y for those
    // lanes, so out may be x or y itself.
    for (int g = 0; g < groups; g++) {
        __m256d v = exp_four(res, g);
        int exact = res.exact[g];
        if (exact == 0xf) {
            _mm256_storeu_pd(out + 4 * g, v);
            continue;
        }
        __m256d one_plus = _mm256_add_pd(_mm256_load_pd(res.ehi + 4 * g), _mm256_set1_pd(1.0));
        v = _mm256_blendv_pd(v, one_plus, lanes_of(res.tiny[g]));
        v = _mm256_blendv_pd(v, _mm256_setzero_pd(), lanes_of(res.zero[g]));
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, v);
        int left = 0xf & ~(exact | res.tiny[g] | res.zero[g]);
        for (int lane = 0; lane < 4; lane++)
            if (left & (1 << lane))
                lanes[lane] = scalar(x[4 * g + lane], y[4 * g + lane]);
        _mm256_storeu_pd(out + 4 * g, _mm256_load_pd(lanes));
    }
}

}  // namespace

void pow_array_vector(const double *x, const double *y, double *out, int64_t n, ScalarPow scalar)
{
    int64_t i = 0;
    int64_t whole = n & ~int64_t{3};
    while (i < whole) {
        int m = static_cast<int>(std::min<int64_t>(kBlock, whole - i));
        pow_block(x + i, y + i, out + i, m, scalar);
        i += m;
    }
    if (i == n)
        return;
    // The last one to three lanes, padded with x = y = 1.
    alignas(32) double xs[4] = {1.0, 1.0, 1.0, 1.0};
    alignas(32) double ys[4] = {1.0, 1.0, 1.0, 1.0};
    alignas(32) double os[4];
    // Plain loops: a library copy of one to three doubles costs more than them.
    int rest = static_cast<int>(n - i);
    for (int j = 0; j < rest; j++) {
        xs[j] = x[i + j];
        ys[j] = y[i + j];
    }
    pow_block(xs, ys, os, 4, scalar);
    for (int j = 0; j < rest; j++)
        out[i + j] = os[j];
}

}  // namespace flowkern
