// The vector pow and the one-pass BPR block, once, as templates over a
// lane-traits type (lanes_avx2.h, lanes_avx512.h). Included only by the
// per-width files, after their traits, inside their anonymous namespace:
// every instance is internal to the file built with that width's -m flags.
//
// Every lane repeats, one rounded operation at a time, the main path of
// glibc's pow as compiled into its FMA variant (__pow_fma, glibc 2.28 and
// later): the operations below are read off that function's machine code in
// glibc 2.36's libm (Debian 12), including the 17 multiply-adds that the
// compiler fused on its own. Another build may fuse differently; the
// self-check in dispatch.cpp is there to notice. The order of the two
// operands of an addition or a product does not change its bits (only a
// NaN's payload, and NaN lanes never take this path); the grouping and the
// fusing do, so neither may be touched. The build forbids contraction, so
// every fused operation is an explicit fmadd or fmsub.
//
// A lane is computed here only in the region where that path runs without
// a special case: x a positive normal number, 2^-65 <= |y| < 2^63 and
// |y log x| < 512, plus two cheap exits of the same code: |y log x| < 2^-54
// (the result is 1 + y log x) and x = +0 with y > 0 (the result is +0).
// Every other lane is given to the scalar pow.
//
// No standard-library template is called here: an out-of-line copy of one,
// built with this file's flags, could be the copy the linker keeps for the
// whole program.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "element_step.h"
#include "kernel_table.h"
#include "pow_tables.h"

namespace flowkern::simd {

namespace {

// Groups of lanes per block: the logs of a whole block first, then its exps,
// so that each pass is a loop of independent groups that the processor
// overlaps (one group's chain is over a hundred cycles long).
constexpr int kGroupsPerBlock = 16;

// How far ahead of the links being computed their inputs are prefetched.
constexpr int kPrefetchLinks = 512;

// Asks for the line `links` elements past p, which may lie past the array's
// end (a prefetch never faults); the address is formed as an integer, as a
// pointer past the end would not be a valid one.
inline void prefetch_ahead(const double *p, int links)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(links) * sizeof(double);
    _mm_prefetch(reinterpret_cast<const char *>(at), _MM_HINT_T0);
}

template <class L>
struct LogBlock {
    static constexpr int N = L::kLanes;
    alignas(64) double ehi[kGroupsPerBlock * N];  // y log x, rounded
    alignas(64) double elo[kGroupsPerBlock * N];  // its error term
    unsigned exact[kGroupsPerBlock];              // lanes of the main path
    // Set only for a group with a lane off the main path:
    unsigned tiny[kGroupsPerBlock];               // |y log x| < 2^-54: result 1 + ehi
    unsigned zero[kGroupsPerBlock];               // x = +0, y > 0: result +0
};

// ehi + elo = y log x for the lanes of group g.
template <class L>
inline void log_group(typename L::D vx, typename L::D vy, LogBlock<L> &res, int g)
{
    using namespace pow_data;
    using D = typename L::D;
    using I = typename L::I;
    using M = typename L::M;
    constexpr int N = L::kLanes;

    I ix = L::as_bits(vx);
    I iy = L::as_bits(vy);

    // Region: x positive normal, 2^-65 <= |y| < 2^63.
    I ay = L::andi(iy, L::set1i(0x7fffffffffffffff));
    M x_ok = L::in_range(ix, 0x0010000000000000, 0x7ff0000000000000);
    M y_ok = L::in_range(ay, 0x3be0000000000000, 0x43e0000000000000);
    M region = L::mand(x_ok, y_ok);

    // x = 2^k z, z in [OFF, 2 OFF); k from the top 12 bits of x - OFF read
    // as a signed number, converted exactly through the 0x1.8p52 trick.
    I tmp = L::subi(ix, L::set1i(kPowLogOffset));
    // The byte offset of table row (tmp >> 45) % 128 (32 bytes a row),
    // formed in the vector: no scalar shift per lane.
    alignas(64) uint64_t row[N];
    L::store_idx(row, L::andi(L::template srli<40>(tmp), L::set1i(127 << 5)));
    I top = L::template srli<52>(tmp);
    I biased = L::addi(L::xori(top, L::set1i(0x800)), L::set1i(0x4338000000000000));
    D kd = L::sub(L::as_double(biased), L::set1(0x1.8p52 + 2048.0));
    I iz = L::subi(ix, L::andi(tmp, L::set1i(0xfff0000000000000)));
    D z = L::as_double(iz);

    D invc, logc, logctail;
    L::log_rows(row, invc, logc, logctail);

    const D a0 = L::set1(kPowLogPoly[0]);
    const D a1 = L::set1(kPowLogPoly[1]);
    const D a2 = L::set1(kPowLogPoly[2]);
    const D a3 = L::set1(kPowLogPoly[3]);
    const D a4 = L::set1(kPowLogPoly[4]);
    const D a5 = L::set1(kPowLogPoly[5]);
    const D a6 = L::set1(kPowLogPoly[6]);

    // log x = k ln2 + log c + log1p(r), r = z/c - 1 exact, as hi + lo.
    D t1 = L::fmadd(kd, L::set1(kPowLn2hi), logc);
    D lo1 = L::fmadd(kd, L::set1(kPowLn2lo), logctail);
    D r = L::fmadd(z, invc, L::set1(-1.0));
    D ar = L::mul(r, a0);
    D q1 = L::fmadd(r, a2, a1);
    D q3 = L::fmadd(r, a4, a3);
    D t2 = L::add(t1, r);
    D ar2 = L::mul(r, ar);
    D ar3 = L::mul(r, ar2);
    D lo3 = L::fmsub(ar, r, ar2);
    D lo2 = L::add(L::sub(t1, t2), r);
    D q5 = L::fmadd(r, a6, a5);
    D hi = L::add(t2, ar2);
    D lo4 = L::add(L::sub(t2, hi), ar2);
    D q35 = L::fmadd(q5, ar2, q3);
    D q = L::fmadd(ar2, q35, q1);
    D sum = L::add(L::add(L::add(lo1, lo2), lo3), lo4);
    D lo = L::fmadd(ar3, q, sum);
    D lhi = L::add(hi, lo);
    D llo = L::add(L::sub(hi, lhi), lo);

    // y log x = ehi + elo, the product's rounding error caught by a fused op.
    D ehi = L::mul(vy, lhi);
    D err = L::fmsub(lhi, vy, ehi);
    D elo = L::fmadd(vy, llo, err);

    // 2^-54 <= |ehi| < 512 is the main path of exp; below it the result is 1 + ehi.
    I ae = L::andi(L::as_bits(ehi), L::set1i(0x7fffffffffffffff));
    M e_main = L::in_range(ae, 0x3c90000000000000, 0x4080000000000000);

    L::store(res.ehi + N * g, ehi);
    L::store(res.elo + N * g, elo);
    const unsigned exact = L::lane_bits(L::mand(region, e_main));
    res.exact[g] = exact;
    // The other masks are read only for a group with a lane off the main path.
    if (exact == (1u << N) - 1)
        return;
    M x_zero = L::is_zero(ix);
    M y_pos = L::in_range(iy, 0x0000000000000001, 0x7ff0000000000000);
    res.tiny[g] = L::lane_bits(L::mand(region, L::below(ae, 0x3c90000000000000)));
    res.zero[g] = L::lane_bits(L::mand(x_zero, y_pos));
}

// exp(ehi + elo) for the lanes of group g; every lane is computed, the
// caller keeps those that lie in the main path.
template <class L>
inline typename L::D exp_group(const LogBlock<L> &res, int g)
{
    using namespace pow_data;
    using D = typename L::D;
    using I = typename L::I;
    constexpr int N = L::kLanes;

    D x = L::load(res.ehi + N * g);
    D xtail = L::load(res.elo + N * g);
    const D shift = L::set1(kExpShift);

    // x = k ln2/128 + r, |r| <= ln2/256.
    D kd = L::fmadd(x, L::set1(kExpInvLn2N), shift);
    I ki = L::as_bits(kd);
    // The byte offset of pair ki % 128 (16 bytes a pair).
    alignas(64) uint64_t row[N];
    L::store_idx(row, L::andi(L::template slli<4>(ki), L::set1i(127 << 4)));
    kd = L::sub(kd, shift);
    D r = L::fmadd(kd, L::set1(kExpNegLn2hiN), x);
    r = L::fmadd(kd, L::set1(kExpNegLn2loN), r);
    r = L::add(r, xtail);

    D tail;
    I sbits;
    L::exp_rows(row, tail, sbits);
    D scale = L::as_double(L::addi(sbits, L::template slli<45>(ki)));

    // scale * (1 + tail + exp(r) - 1).
    D p23 = L::fmadd(r, L::set1(kExpPoly[1]), L::set1(kExpPoly[0]));
    D tr = L::add(r, tail);
    D r2 = L::mul(r, r);
    D p45 = L::fmadd(r, L::set1(kExpPoly[3]), L::set1(kExpPoly[2]));
    D u = L::fmadd(p23, r2, tr);
    D r4 = L::mul(r2, r2);
    D t = L::fmadd(p45, r4, u);
    return L::fmadd(t, scale, scale);
}

// The powers of group g, the lanes outside the main path filled in: the two
// cheap exits by blends, the rest by `rest(j)` for lane j.
template <class L, class Rest>
inline typename L::D finish_group(const LogBlock<L> &res, int g, Rest rest)
{
    using D = typename L::D;
    constexpr int N = L::kLanes;
    constexpr unsigned kAll = (1u << N) - 1;
    D v = exp_group<L>(res, g);
    unsigned exact = res.exact[g];
    if (exact == kAll)
        return v;
    D one_plus = L::add(L::load(res.ehi + N * g), L::set1(1.0));
    v = L::blend(res.tiny[g], v, one_plus);
    v = L::blend(res.zero[g], v, L::set1(0.0));
    unsigned left = kAll & ~(exact | res.tiny[g] | res.zero[g]);
    if (left == 0)
        return v;
    alignas(64) double lanes[N];
    L::store(lanes, v);
    for (int j = 0; j < N; j++)
        if (left & (1u << j))
            lanes[j] = rest(j);
    return L::load(lanes);
}

// A pow block of m lanes, m a multiple of the lane count and at most a
// block. Group g writes out after every read of x and y for its lanes, so
// out may be x or y itself.
template <class L>
inline void pow_block(const double *x, const double *y, double *out, int m, ScalarPow scalar)
{
    constexpr int N = L::kLanes;
    LogBlock<L> res;
    const int groups = m / N;
    for (int g = 0; g < groups; g++)
        log_group<L>(L::loadu(x + N * g), L::loadu(y + N * g), res, g);
    for (int g = 0; g < groups; g++) {
        const double *xg = x + N * g;
        const double *yg = y + N * g;
        auto rest = [&](int j) { return scalar(xg[j], yg[j]); };
        L::storeu(out + N * g, finish_group<L>(res, g, rest));
    }
}

template <class L>
void pow_lanes(const double *x, const double *y, double *out, int64_t n, ScalarPow scalar)
{
    constexpr int N = L::kLanes;
    constexpr int64_t kBlock = kGroupsPerBlock * N;
    int64_t i = 0;
    const int64_t whole = n - n % N;
    while (i < whole) {
        int m = static_cast<int>(whole - i < kBlock ? whole - i : kBlock);
        pow_block<L>(x + i, y + i, out + i, m, scalar);
        i += m;
    }
    if (i == n)
        return;
    // The last lanes, padded with x = y = 1.
    alignas(64) double xs[N];
    alignas(64) double ys[N];
    alignas(64) double os[N];
    const int rest = static_cast<int>(n - i);
    for (int j = 0; j < N; j++) {
        xs[j] = j < rest ? x[i + j] : 1.0;
        ys[j] = j < rest ? y[i + j] : 1.0;
    }
    pow_block<L>(xs, ys, os, N, scalar);
    for (int j = 0; j < rest; j++)
        out[i + j] = os[j];
}

// One block of m links in one pass over the inputs: per group the quotient
// and the log, then per group the exp, times alpha, plus one, times fftime,
// each rounded as the element step rounds it and the products' operands in
// its order. Returns false, having written nothing, if a capacity of the
// block is zero: the caller then takes the block link by link.
template <class L, bool Streaming>
inline bool bpr_block(const BprRun &b, int m, ScalarPow scalar)
{
    using D = typename L::D;
    constexpr int N = L::kLanes;
    LogBlock<L> res;
    const int groups = m / N;
    unsigned zeros = 0;
    for (int g = 0; g < groups; g++) {
        // A group reads one cache line's worth of each input: ask for the
        // lines some blocks ahead, so that arrays streamed from memory
        // arrive while this block computes (measured: serial BPR over 10^7
        // links in 0.6 of the time without).
        const int ahead = N * g + kPrefetchLinks;
        prefetch_ahead(b.flows, ahead);
        prefetch_ahead(b.capacity, ahead);
        prefetch_ahead(b.beta, ahead);
        prefetch_ahead(b.alpha, ahead);
        prefetch_ahead(b.fftime, ahead);
        D capacity = L::loadu(b.capacity + N * g);
        zeros |= L::zero_lanes(capacity);
        D ratio = L::div(L::loadu(b.flows + N * g), capacity);
        log_group<L>(ratio, L::loadu(b.beta + N * g), res, g);
    }
    if (zeros != 0)
        return false;
    const D one = L::set1(1.0);
    for (int g = 0; g < groups; g++) {
        const int at = N * g;
        D p = finish_group<L>(res, g, [&](int j) {
            return scalar(b.flows[at + j] / b.capacity[at + j], b.beta[at + j]);
        });
        p = L::mul_in_order(p, L::loadu(b.alpha + at));
        p = L::add(p, one);
        p = L::mul_in_order(p, L::loadu(b.fftime + at));
        if constexpr (Streaming)
            L::stream(b.out + at, p);
        else
            L::storeu(b.out + at, p);
    }
    return true;
}

inline BprRun advanced(const BprRun &r, int64_t i)
{
    return BprRun{r.out + i,   r.flows + i, r.capacity + i,
                  r.fftime + i, r.alpha + i, r.beta + i};
}

template <class L, bool Streaming = false>
int64_t bpr_lanes(const BprRun &run, int64_t n, ScalarPow scalar)
{
    constexpr int N = L::kLanes;
    constexpr int64_t kBlock = kGroupsPerBlock * N;
    int64_t i = 0;
    const int64_t whole = n - n % N;
    while (i < whole) {
        int m = static_cast<int>(whole - i < kBlock ? whole - i : kBlock);
        BprRun block = advanced(run, i);
        if (!bpr_block<L, Streaming>(block, m, scalar))
            return i + bpr_steps(block, m, scalar);
        i += m;
    }
    if (i == n)
        return n;
    // The last links, padded with links of capacity 1; written back only
    // when the block had no zero capacity.
    alignas(64) double pad[6][N];
    const BprRun tail = advanced(run, i);
    const int rest = static_cast<int>(n - i);
    for (int j = 0; j < N; j++) {
        bool in = j < rest;
        pad[1][j] = in ? tail.flows[j] : 1.0;
        pad[2][j] = in ? tail.capacity[j] : 1.0;
        pad[3][j] = in ? tail.fftime[j] : 1.0;
        pad[4][j] = in ? tail.alpha[j] : 1.0;
        pad[5][j] = in ? tail.beta[j] : 1.0;
    }
    const BprRun padded{pad[0], pad[1], pad[2], pad[3], pad[4], pad[5]};
    if (!bpr_block<L, false>(padded, N, scalar))
        return i + bpr_steps(tail, rest, scalar);
    for (int j = 0; j < rest; j++)
        tail.out[j] = pad[0][j];
    return n;
}

template <class L>
int64_t bpr_lanes_streaming(const BprRun &run, int64_t n, ScalarPow scalar)
{
    int64_t written = bpr_lanes<L, true>(run, n, scalar);
    L::store_fence();
    return written;
}

}  // namespace

}  // namespace flowkern::simd
