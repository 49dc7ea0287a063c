// BPR with a whole-number beta of 1 to 16, once, as templates over a
// lane-traits type, like pow_lanes.h (included after it, by the per-width
// files only, inside their anonymous namespace).
//
// For x^n with n = 1..16 the library's pow goes through its whole log and
// exp; here x^n is formed as a double-double by repeated squaring with
// error-free products (a fused multiply-subtract gives each product's
// rounding error exactly), so that its value is known to far better than
// 2^-90 relative. Its rounding hi is the correctly rounded x^n whenever the
// remainder lo is not within about half an ULP. The C library's pow (glibc
// 2.28 and later) is within 0.5115 ULP of x^y wherever |y log x| <= 64: it
// can only differ from the correctly rounded value where the exact value
// lies within 0.0115 ULP of a midpoint between two doubles. So a lane keeps
// hi only where the result lies in [2^-92, 2^92] (hence |n log x| <= 64)
// and its remainder is more than kWindow ULP away from a midpoint;
// docs/exactness.md has the argument and the measurements. Every other lane
// (x negative with n odd, zero or subnormal results, inf, NaN, results out
// of the range, lanes near a midpoint) is collected and handed to the exact
// vector pow of pow_lanes.h in whole groups.
//
// Only in round-to-nearest with flush-to-zero and denormals-are-zero off:
// the library's pow rounds otherwise in other modes, and this test assumes
// the products round to nearest. dispatch.cpp gives calls made in any other
// floating-point environment the table without this path.
#pragma once

#include <cstdint>

#include "element_step.h"
#include "kernel_table.h"
#include "pow_lanes.h"

namespace flowkern::simd {

namespace {

// Links of one stretch of the integer path: the stretch's powers are made
// first, its lanes for the exact pow collected (about 2 kWindow of them:
// some 32 of 512, a few whole groups of that pow), then its results
// written.
constexpr int kWholeSpan = 512;

// The window: lanes whose x^n lies within 1/32 ULP of a midpoint go to the
// exact pow. The library's own misroundings lie within 0.0112 ULP of one
// (measured), its error bound allows 0.0115.
// A lane is kept when |lo| < (1/2 - 1/32) ULP; in units of the leading
// power of two of the ULP's binade, (15/32) 2^-52.
constexpr double kKeepBelow = 0x1.ep-54;
// Results kept: [2^-92, 2^92], as bit patterns.
constexpr uint64_t kLowestKept = 0x3a30000000000000;   // 2^-92
constexpr uint64_t kHighestKept = 0x45b0000000000000;  // 2^92

// The lanes of a stretch that go to the exact pow: their quotients and
// where they belong.
struct LostLanes {
    alignas(64) double x[kWholeSpan];
    alignas(64) double y[kWholeSpan];
    alignas(64) double power[kWholeSpan];
    int at[kWholeSpan];
    int count;
};

// hi + lo = (hi + lo)^2 to about 2^-104 relative, |lo| <= ULP(hi) / 2.
template <class L>
inline void square_dd(typename L::D &hi, typename L::D &lo)
{
    using D = typename L::D;
    D p = L::mul(hi, hi);
    D e = L::fmsub(hi, hi, p);
    e = L::fmadd(L::add(hi, hi), lo, e);
    hi = L::add(p, e);
    lo = L::sub(e, L::sub(hi, p));
}

// hi + lo = (hi + lo) a, likewise.
template <class L>
inline void times_dd(typename L::D &hi, typename L::D &lo, typename L::D a)
{
    using D = typename L::D;
    D p = L::mul(hi, a);
    D e = L::fmsub(hi, a, p);
    e = L::fmadd(lo, a, e);
    hi = L::add(p, e);
    lo = L::sub(e, L::sub(hi, p));
}

// x^n of a group, correctly rounded in the lanes of `kept`, +0 where x is
// +0 (or -0 with n even); the other lanes are for the exact pow.
template <class L, int n>
inline typename L::D whole_power(typename L::D x, unsigned &kept)
{
    using D = typename L::D;
    using I = typename L::I;
    static_assert(n >= 1 && n <= 16, "whole-number powers 1 to 16");
    // An even power of x is that of |x|; an odd power of a negative x goes
    // to the exact pow (its bits there are not what this test is about).
    I bx = L::as_bits(x);
    if constexpr (n % 2 == 0)
        bx = L::andi(bx, L::set1i(0x7fffffffffffffff));
    const D a = L::as_double(bx);
    D hi = a;
    D lo = L::set1(0.0);
    // Left to right over the bits of n below the leading one. The first
    // square is of a plain double: its error term alone is exact.
    constexpr int kTop = n >= 16 ? 4 : n >= 8 ? 3 : n >= 4 ? 2 : n >= 2 ? 1 : 0;
    if constexpr (kTop >= 1) {
        hi = L::mul(a, a);
        lo = L::fmsub(a, a, hi);
        if constexpr (((n >> (kTop - 1)) & 1) != 0)
            times_dd<L>(hi, lo, a);
    }
    if constexpr (kTop >= 2) {
        square_dd<L>(hi, lo);
        if constexpr (((n >> (kTop - 2)) & 1) != 0)
            times_dd<L>(hi, lo, a);
    }
    if constexpr (kTop >= 3) {
        square_dd<L>(hi, lo);
        if constexpr (((n >> (kTop - 3)) & 1) != 0)
            times_dd<L>(hi, lo, a);
    }
    if constexpr (kTop >= 4) {
        square_dd<L>(hi, lo);
        if constexpr (((n >> (kTop - 4)) & 1) != 0)
            times_dd<L>(hi, lo, a);
    }
    // The spacing of the doubles on lo's side of hi is at most ULP(hi); for
    // hi a power of two, half of it below hi. The exponent field of
    // bits(hi) - 1 gives the smaller of the two in both cases, and so a
    // bound that holds on either side.
    const I hb = L::as_bits(hi);
    const D binade = L::as_double(
        L::andi(L::subi(hb, L::set1i(1)), L::set1i(0x7ff0000000000000)));
    const D limit = L::mul(binade, L::set1(kKeepBelow));
    const I lo_abs = L::andi(L::as_bits(lo), L::set1i(0x7fffffffffffffff));
    const unsigned near_enough = L::lane_bits(
        L::mand(L::in_range(hb, kLowestKept, kHighestKept + 1), L::less(lo_abs, L::as_bits(limit))));
    const unsigned zero = L::lane_bits(L::is_zero(bx));
    kept = near_enough | zero;
    return L::blend(zero, hi, L::set1(0.0));
}

// The powers of links [0, m) of a stretch into `power`, the lanes for the
// exact pow into `lost`. Returns the lanes whose capacity is zero (nonzero:
// the stretch is then taken link by link and `power` is never read).
template <class L, Memory Mem, int n>
unsigned whole_powers(const BprRun &b, int m, double *power, LostLanes &lost)
{
    using D = typename L::D;
    constexpr int N = L::kLanes;
    constexpr unsigned kAll = (1u << N) - 1;
    const double *flows = b.flows;
    const double *capacity = b.capacity;
    unsigned zeros = 0;
    for (int at = 0; at < m; at += N) {
        if constexpr (Mem != Memory::cached) {
            prefetch_ahead<N>(flows, at + kPrefetchLinks);
            prefetch_ahead<N>(capacity, at + kPrefetchLinks);
            prefetch_ahead<N>(b.beta, at + kPrefetchLinks);
        }
        D cap = L::loadu(capacity + at);
        zeros |= L::zero_lanes(cap);
        D x = L::div(L::loadu(flows + at), cap);
        unsigned kept;
        L::store(power + at, whole_power<L, n>(x, kept));
        const unsigned left = kAll & ~kept;
        if (left == 0)
            continue;
        alignas(64) double xs[N];
        L::store(xs, x);
        for (int j = 0; j < N; j++) {
            if (left & (1u << j)) {
                lost.x[lost.count] = xs[j];
                lost.at[lost.count] = at + j;
                lost.count++;
            }
        }
    }
    return zeros;
}

template <class L, Memory Mem>
using WholePowers = unsigned (*)(const BprRun &, int, double *, LostLanes &);

// Indexed by n.
template <class L, Memory Mem>
constexpr WholePowers<L, Mem> kWholePowers[17] = {
    nullptr,
    whole_powers<L, Mem, 1>,
    whole_powers<L, Mem, 2>,
    whole_powers<L, Mem, 3>,
    whole_powers<L, Mem, 4>,
    whole_powers<L, Mem, 5>,
    whole_powers<L, Mem, 6>,
    whole_powers<L, Mem, 7>,
    whole_powers<L, Mem, 8>,
    whole_powers<L, Mem, 9>,
    whole_powers<L, Mem, 10>,
    whole_powers<L, Mem, 11>,
    whole_powers<L, Mem, 12>,
    whole_powers<L, Mem, 13>,
    whole_powers<L, Mem, 14>,
    whole_powers<L, Mem, 15>,
    whole_powers<L, Mem, 16>,
};

// The whole number 1..16 that every beta of links [0, m) equals, or 0.
template <class L>
inline int shared_whole_beta(const double *beta, int m)
{
    constexpr int N = L::kLanes;
    constexpr unsigned kAll = (1u << N) - 1;
    const double first = beta[0];
    if (!(first >= 1.0 && first <= 16.0))
        return 0;
    const int n = static_cast<int>(first);
    if (static_cast<double>(n) != first)
        return 0;
    const typename L::I want = L::as_bits(L::set1(first));
    for (int at = 0; at < m; at += N) {
        typename L::I got = L::as_bits(L::loadu(beta + at));
        if (L::lane_bits(L::is_zero(L::xori(got, want))) != kAll)
            return 0;
    }
    return n;
}

// A stretch of m links (a multiple of the lane count, at most kWholeSpan)
// whose betas all equal n: the powers, the exact pow for the lanes that
// need it, then the element step's last three operations. Returns false,
// having written nothing, if a capacity of the stretch is zero.
template <class L, Memory Mem>
bool whole_beta_stretch(const BprRun &b, int m, int n, ScalarPow scalar)
{
    using D = typename L::D;
    constexpr int N = L::kLanes;
    alignas(64) double power[kWholeSpan];
    LostLanes lost;
    lost.count = 0;
    if (kWholePowers<L, Mem>[n](b, m, power, lost) != 0)
        return false;
    if (lost.count != 0) {
        const double beta = b.beta[0];
        for (int k = 0; k < lost.count; k++)
            lost.y[k] = beta;
        pow_lanes<L>(lost.x, lost.y, lost.power, lost.count, scalar);
        for (int k = 0; k < lost.count; k++)
            power[lost.at[k]] = lost.power[k];
    }
    const double *alpha = b.alpha;
    const double *fftime = b.fftime;
    double *out = b.out;
    const D one = L::set1(1.0);
    for (int at = 0; at < m; at += N) {
        if constexpr (Mem != Memory::cached) {
            prefetch_ahead<N>(alpha, at + kPrefetchLinks);
            prefetch_ahead<N>(fftime, at + kPrefetchLinks);
            if constexpr (Mem == Memory::prefetched)
                prefetch_ahead<N>(out, at + kPrefetchLinks);
        }
        D p = L::mul_in_order(L::load(power + at), L::loadu(alpha + at));
        p = L::add(p, one);
        p = L::mul_in_order(p, L::loadu(fftime + at));
        if constexpr (Mem == Memory::streamed)
            L::stream(out + at, p);
        else
            L::storeu(out + at, p);
    }
    return true;
}

// bpr_run of pow_lanes.h with the integer path: each stretch whose betas
// share a whole number 1..16 takes it, every other stretch the blocks of
// the general pow, unchanged.
template <class L, Memory Mem>
int64_t bpr_whole_run(const BprRun &run, int64_t n, ScalarPow scalar)
{
    constexpr int N = L::kLanes;
    const int64_t whole = n - n % N;
    int64_t i = 0;
    while (i < whole) {
        const int m = static_cast<int>(whole - i < kWholeSpan ? whole - i : kWholeSpan);
        const BprRun stretch = advanced(run, i);
        const int beta = shared_whole_beta<L>(stretch.beta, m);
        if (beta != 0) {
            if (!whole_beta_stretch<L, Mem>(stretch, m, beta, scalar))
                return i + bpr_steps(stretch, m, scalar);
        } else {
            int64_t written = bpr_blocks<L, Mem>(stretch, m, scalar);
            if (written < m)
                return i + written;
        }
        i += m;
    }
    return bpr_tail<L>(run, whole, n, scalar);
}

template <class L>
int64_t bpr_whole_lanes(const BprRun &run, int64_t n, ScalarPow scalar)
{
    return bpr_whole_run<L, Memory::cached>(run, n, scalar);
}

template <class L>
int64_t bpr_whole_lanes_from_memory(const BprRun &run, int64_t n, ScalarPow scalar)
{
    return bpr_whole_run<L, Memory::prefetched>(run, n, scalar);
}

template <class L>
int64_t bpr_whole_lanes_streaming(const BprRun &run, int64_t n, ScalarPow scalar)
{
    int64_t written = bpr_whole_run<L, Memory::streamed>(run, n, scalar);
    L::store_fence();
    return written;
}

}  // namespace

}  // namespace flowkern::simd
