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
// 2.28 and later) is within 0.5115 ULP of x^y wherever |y log x| <= 64
// (0.5139 in its build without FMA): it can only differ from the correctly
// rounded value where the exact value lies within 0.0139 ULP of a midpoint
// between two doubles. So a lane keeps hi only where the result lies in
// [2^-92, 2^92] (hence |n log x| <= 64) and x^n is more than 1/32 ULP away
// from a midpoint (whole_power_window.h); docs/exactness.md has the
// argument and the measurements. Every other lane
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
#include "whole_power_window.h"

namespace flowkern::simd {

namespace {

// Links of one stretch of the integer path: the stretch's powers are made
// first, its lanes for the exact pow collected (about 2 kWindow of them:
// some 64 of 1024, a block of that pow), then its results written.
constexpr int kWholeSpan = 1024;

using whole_power::kHighestKept;
using whole_power::kKeepBelow;
using whole_power::kLowestKept;

// The lanes of a stretch that go to the exact pow: where they are, their
// quotients and their powers.
struct LostLanes {
    static constexpr int kSlack = 16;  // a group's last lanes write past the count
    int at[kWholeSpan + kSlack];
    alignas(64) double x[kWholeSpan];
    alignas(64) double y[kWholeSpan];
    alignas(64) double power[kWholeSpan];
};

// For each set of four lanes, their numbers in order (then anything) and
// how many there are.
constexpr int8_t kLanesOf[16][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0},
    {1, 2, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
    {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
constexpr int8_t kLaneCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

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

// x^n of a group, correctly rounded in the lanes of `kept`, among them +0
// where x is +0 (or -0 with n even); the other lanes are for the exact pow.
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
    const typename L::M near_enough =
        L::mand(L::in_range(hb, kLowestKept, kHighestKept + 1), L::less(lo_abs, L::as_bits(limit)));
    // For x = +0 the products above give hi = +0 already.
    kept = L::lane_bits(L::mor(near_enough, L::is_zero(bx)));
    return hi;
}

// The powers of links [0, m) of a stretch into `power`, and for each group
// with a lane for the exact pow its first link and those lanes, in
// `groups` (`listed` of them). Returns whether every beta of the stretch
// equals `beta`. A zero capacity needs no test of its own here: its
// quotient is inf or NaN, which the exact pow gets.
template <class L, Memory Mem, int n>
bool whole_powers(const BprRun &b, int m, double beta, double *power, uint32_t *groups,
                  int &listed)
{
    using D = typename L::D;
    constexpr int N = L::kLanes;
    constexpr unsigned kAll = (1u << N) - 1;
    const double *flows = b.flows;
    const double *capacity = b.capacity;
    const double *betas = b.beta;
    const D want = L::set1(beta);
    typename L::M same = L::same(want, want);
    // Kept in a register: the vector stores may alias anything.
    int count = 0;
    for (int at = 0; at < m; at += N) {
        if constexpr (Mem != Memory::cached) {
            prefetch_ahead<N>(flows, at + kPrefetchLinks);
            prefetch_ahead<N>(capacity, at + kPrefetchLinks);
            prefetch_ahead<N>(betas, at + kPrefetchLinks);
        }
        same = L::mand(same, L::same(L::loadu(betas + at), want));
        D x = L::div(L::loadu(flows + at), L::loadu(capacity + at));
        unsigned kept;
        L::store(power + at, whole_power<L, n>(x, kept));
        // Without a branch: a third of the groups or more have such a lane.
        const unsigned left = kAll & ~kept;
        groups[count] = static_cast<uint32_t>(at) << 16 | left;
        count += left != 0 ? 1 : 0;
    }
    listed = count;
    return L::lane_bits(same) == kAll;
}

template <class L, Memory Mem>
using WholePowers = bool (*)(const BprRun &, int, double, double *, uint32_t *, int &);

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

// The whole number 1..16 that a stretch's first and last betas equal, or
// 0: a cheap first look (whole_powers checks every beta).
inline int whole_beta_of(const double *beta, int m)
{
    const double first = beta[0];
    if (!(first >= 1.0 && first <= 16.0) || beta[m - 1] != first)
        return 0;
    const int n = static_cast<int>(first);
    return static_cast<double>(n) == first ? n : 0;
}

enum class Stretch { written, mixed_betas, zero_capacity };

// A stretch of m links (a multiple of the lane count, at most kWholeSpan)
// whose first and last betas equal n: the powers, the exact pow for the
// lanes that need it, then the element step's last three operations. When
// a beta differs from n or a capacity is zero it returns having written
// nothing.
template <class L, Memory Mem>
Stretch whole_beta_stretch(const BprRun &b, int m, int n, ScalarPow scalar)
{
    using D = typename L::D;
    constexpr int N = L::kLanes;
    static_assert(N % 4 == 0, "lanes are listed four at a time");
    alignas(64) double power[kWholeSpan];
    uint32_t groups[kWholeSpan / N];
    int listed = 0;
    const double beta = b.beta[0];
    if (!kWholePowers<L, Mem>[n](b, m, beta, power, groups, listed))
        return Stretch::mixed_betas;
    if (listed != 0) {
        LostLanes lost;
        int count = 0;
        for (int k = 0; k < listed; k++) {
            const int at = static_cast<int>(groups[k] >> 16);
            const unsigned left = groups[k] & 0xffffu;
            for (int four = 0; four < N; four += 4) {
                const unsigned lanes = (left >> four) & 15u;
                for (int q = 0; q < 4; q++)
                    lost.at[count + q] = at + four + kLanesOf[lanes][q];
                count += kLaneCount[lanes];
            }
        }
        for (int k = 0; k < count; k++) {
            const int i = lost.at[k];
            const double cap = b.capacity[i];
            if (cap == 0.0)
                return Stretch::zero_capacity;
            lost.x[k] = b.flows[i] / cap;
            lost.y[k] = beta;
        }
        pow_lanes<L>(lost.x, lost.y, lost.power, count, scalar);
        for (int k = 0; k < count; k++)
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
    return Stretch::written;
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
        const int beta = whole_beta_of(stretch.beta, m);
        const Stretch done =
            beta != 0 ? whole_beta_stretch<L, Mem>(stretch, m, beta, scalar) : Stretch::mixed_betas;
        if (done == Stretch::zero_capacity)
            return i + bpr_steps(stretch, m, scalar);
        if (done == Stretch::mixed_betas) {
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
