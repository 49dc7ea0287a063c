// The vector pow and the BPR block, once, as templates over a
// lane-traits type (lanes_avx2.h, lanes_avx512.h, or a pair of either's
// vectors: paired_lanes.h). Included only by the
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

// Vectors of lanes per block: 16 groups of one vector, or 8 of a pair
// (paired_lanes.h). A block goes through the pow in four passes,
// each a loop over its groups: the index of each lane's log-table row; the
// table's values and the first steps of the log; the rest of the log and the
// reduction of exp's argument, with the exp-table offsets; the exp itself
// and what the caller does with the power. A pass hands its results to the
// next through the block's scratch arrays, so that each pass's chain per
// group is short (a group's whole chain is well over a hundred cycles) and
// the processor overlaps many groups of one pass: measured, 0.75-0.8 of the
// time of two passes over the same operations. 8 or 32 vectors a block
// took 1.05 and 1.10 times the time of 16. With AVX-512 pairs in cache the
// four passes take about 0.09, 0.24, 0.32 and 0.30 of a block's time
// (measured by running one pass twice). Neither joining the table and log
// passes (1.15 times the time) nor one loop that runs the last three passes
// on three consecutive groups at once (1.15 times) was faster.
constexpr int kVectorsPerBlock = 16;
template <class L>
constexpr int kGroupsPerBlock = kVectorsPerBlock / L::kVectors;

// How far ahead of the links being computed their arrays are prefetched,
// for runs read from memory: two blocks of eight lanes. Measured serially at
// 10^6 links: 512 took 1.3 times the time, 128 1.15 times; leaving out the
// output's lines, 1.25 times.
constexpr int kPrefetchLinks = 256;

// Asks for the lines of a group of `lanes` elements starting `links`
// elements past p, which may lie past the array's end (a prefetch never
// faults); the address is formed as an integer, as a pointer past the end
// would not be a valid one.
template <int lanes>
inline void prefetch_ahead(const double *p, int links)
{
    constexpr int kLineDoubles = 64 / sizeof(double);
    uintptr_t at = reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(links) * sizeof(double);
    for (int line = 0; line < lanes; line += kLineDoubles)
        _mm_prefetch(reinterpret_cast<const char *>(at + line * sizeof(double)), _MM_HINT_T0);
}

// The scratch of one block, lane i of group g at [N * g + i].
template <class L>
struct PowBlock {
    static constexpr int N = L::kLanes;
    static constexpr int kGroups = kGroupsPerBlock<L>;
    static constexpr int kSize = kGroups * N;
    // Index pass.
    alignas(64) double x[kSize];
    alignas(64) uint64_t log_row[kSize];  // byte offset of x's log-table row
    // Table pass: log x = t1 + lo1 + log1p(r).
    alignas(64) double r[kSize];    // z / c - 1, exact
    alignas(64) double t1[kSize];   // k ln2hi + log c
    alignas(64) double lo1[kSize];  // k ln2lo + the rest of log c
    // Log pass: y log x = ehi + elo = k ln2/128 + er, and the exp's table.
    alignas(64) double er[kSize];
    alignas(64) uint64_t exp_row[kSize];  // byte offset of the 2^(k/128) pair
    alignas(64) uint64_t k_bits[kSize];   // k << 45, added to the pair's scale bits
    unsigned exact[kGroups];              // lanes of the main path
    unsigned zero[kGroups];               // x = +0, y > 0: result +0
    // Set only for a group with a lane off the main path:
    alignas(64) double ehi[kSize];        // y log x, rounded
    unsigned tiny[kGroups];               // |y log x| < 2^-54: result 1 + ehi
    // Set only for a group with a lane that only the scalar pow can give:
    // the group's powers, and those lanes.
    alignas(64) double powers[kSize];
    unsigned left[kGroups];
};

// Index pass for group g: x and the offset of its log-table row
// ((x - OFF) >> 45) % 128, 32 bytes a row, formed in the vector.
template <class L>
inline void log_index(typename L::D vx, PowBlock<L> &blk, int g)
{
    using namespace pow_data;
    constexpr int N = L::kLanes;
    typename L::I tmp = L::subi(L::as_bits(vx), L::set1i(kPowLogOffset));
    L::store(blk.x + N * g, vx);
    L::store_idx(blk.log_row + N * g, L::andi(L::template srli<40>(tmp), L::set1i(127 << 5)));
}

// Table pass for group g: which lanes lie in the region, and the log's
// terms that come from the table.
template <class L>
inline void log_table(typename L::D vy, PowBlock<L> &blk, int g)
{
    using namespace pow_data;
    using D = typename L::D;
    using I = typename L::I;
    using M = typename L::M;
    constexpr int N = L::kLanes;

    D vx = L::load(blk.x + N * g);
    I ix = L::as_bits(vx);
    I iy = L::as_bits(vy);

    // Region: x positive normal, 2^-65 <= |y| < 2^63.
    I ay = L::andi(iy, L::set1i(0x7fffffffffffffff));
    M x_ok = L::in_range(ix, 0x0010000000000000, 0x7ff0000000000000);
    M y_ok = L::in_range(ay, 0x3be0000000000000, 0x43e0000000000000);
    const unsigned region = L::lane_bits(L::mand(x_ok, y_ok));

    // x = 2^k z, z in [OFF, 2 OFF); k from the top 12 bits of x - OFF read
    // as a signed number.
    I tmp = L::subi(ix, L::set1i(kPowLogOffset));
    D kd = L::exponent_of_offset(tmp);
    D z = L::as_double(L::subi(ix, L::andi(tmp, L::set1i(0xfff0000000000000))));

    D invc, logc, logctail;
    L::log_rows(blk.log_row + N * g, invc, logc, logctail);
    L::store(blk.t1 + N * g, L::fmadd(kd, L::set1(kPowLn2hi), logc));
    L::store(blk.lo1 + N * g, L::fmadd(kd, L::set1(kPowLn2lo), logctail));
    L::store(blk.r + N * g, L::fmadd(z, invc, L::set1(-1.0)));

    blk.exact[g] = region;
    blk.zero[g] = 0;
    // A lane of x = +0 is never in the region.
    if (region == (1u << N) - 1)
        return;
    M x_zero = L::is_zero(ix);
    M y_pos = L::in_range(iy, 0x0000000000000001, 0x7ff0000000000000);
    blk.zero[g] = L::lane_bits(L::mand(x_zero, y_pos));
}

// Log pass for group g: log1p(r), y log x = ehi + elo (the product's
// rounding error caught by a fused op), and exp's reduction
// ehi + elo = k ln2/128 + er with the offsets of its table pair.
template <class L>
inline void log_poly(typename L::D vy, PowBlock<L> &blk, int g)
{
    using namespace pow_data;
    using D = typename L::D;
    using I = typename L::I;
    using M = typename L::M;
    constexpr int N = L::kLanes;

    const D a0 = L::set1(kPowLogPoly[0]);
    const D a1 = L::set1(kPowLogPoly[1]);
    const D a2 = L::set1(kPowLogPoly[2]);
    const D a3 = L::set1(kPowLogPoly[3]);
    const D a4 = L::set1(kPowLogPoly[4]);
    const D a5 = L::set1(kPowLogPoly[5]);
    const D a6 = L::set1(kPowLogPoly[6]);

    D t1 = L::load(blk.t1 + N * g);
    D lo1 = L::load(blk.lo1 + N * g);
    D r = L::load(blk.r + N * g);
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

    D ehi = L::mul(vy, lhi);
    D err = L::fmsub(lhi, vy, ehi);
    D elo = L::fmadd(vy, llo, err);

    // ehi = k ln2/128 + r, |r| <= ln2/256.
    const D shift = L::set1(kExpShift);
    D kd = L::fmadd(ehi, L::set1(kExpInvLn2N), shift);
    I ki = L::as_bits(kd);
    // The byte offset of pair ki % 128 (16 bytes a pair).
    L::store_idx(blk.exp_row + N * g, L::andi(L::template slli<4>(ki), L::set1i(127 << 4)));
    L::store_idx(blk.k_bits + N * g, L::template slli<45>(ki));
    kd = L::sub(kd, shift);
    D er = L::fmadd(kd, L::set1(kExpNegLn2hiN), ehi);
    er = L::fmadd(kd, L::set1(kExpNegLn2loN), er);
    L::store(blk.er + N * g, L::add(er, elo));

    // 2^-54 <= |ehi| < 512 is the main path of exp; below it the result is 1 + ehi.
    I ae = L::andi(L::as_bits(ehi), L::set1i(0x7fffffffffffffff));
    M e_main = L::in_range(ae, 0x3c90000000000000, 0x4080000000000000);
    const unsigned region = blk.exact[g];
    const unsigned exact = region & L::lane_bits(e_main);
    blk.exact[g] = exact;
    // The other lanes are read only for a group with a lane off the main path.
    if (exact == (1u << N) - 1)
        return;
    blk.tiny[g] = region & L::lane_bits(L::below(ae, 0x3c90000000000000));
    L::store(blk.ehi + N * g, ehi);
}

// exp(ehi + elo) for the lanes of group g; every lane is computed, the
// caller keeps those that lie in the main path.
template <class L>
inline typename L::D exp_group(const PowBlock<L> &blk, int g)
{
    using namespace pow_data;
    using D = typename L::D;
    using I = typename L::I;
    constexpr int N = L::kLanes;

    D r = L::load(blk.er + N * g);
    D tail;
    I sbits;
    L::exp_rows(blk.exp_row + N * g, tail, sbits);
    D scale = L::as_double(L::addi(sbits, L::load_bits(blk.k_bits + N * g)));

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

// The powers of group g with the two cheap exits blended in; `left` gets
// the lanes that only the scalar pow can give.
template <class L>
inline typename L::D group_powers(const PowBlock<L> &blk, int g, unsigned &left)
{
    using D = typename L::D;
    constexpr int N = L::kLanes;
    constexpr unsigned kAll = (1u << N) - 1;
    D v = exp_group<L>(blk, g);
    left = 0;
    unsigned exact = blk.exact[g];
    if (exact == kAll)
        return v;
    D one_plus = L::add(L::load(blk.ehi + N * g), L::set1(1.0));
    v = L::blend(blk.tiny[g], v, one_plus);
    v = L::blend(blk.zero[g], v, L::set1(0.0));
    left = kAll & ~(exact | blk.tiny[g] | blk.zero[g]);
    return v;
}

// The last pass of a block of `groups` groups: `ahead(at)`, then the powers
// of the group whose first lane is `at` go to `write(at, v)`. A group with a
// lane that only the scalar pow can give (`rest(at, j)` for lane j) waits
// until the loop is done, so that the loop makes no call and keeps its
// constants in registers across groups (measured with AVX-512 in cache:
// 0.91-0.94 of the time of calling the scalar pow inside the loop). Such a
// group reads its inputs again before it is written, so out may still be
// one of them.
template <class L, class Ahead, class Write, class Rest>
inline void powers_pass(PowBlock<L> &blk, int groups, Ahead ahead, Write write, Rest rest)
{
    constexpr int N = L::kLanes;
    static_assert(PowBlock<L>::kGroups <= 32, "one bit per group");
    uint32_t waiting = 0;
    for (int g = 0; g < groups; g++) {
        const int at = N * g;
        ahead(at);
        unsigned left;
        typename L::D v = group_powers<L>(blk, g, left);
        if (left != 0) {
            L::store(blk.powers + at, v);
            blk.left[g] = left;
            waiting |= 1u << g;
            continue;
        }
        write(at, v);
    }
    for (int g = 0; waiting != 0; g++, waiting >>= 1) {
        if (!(waiting & 1u))
            continue;
        const int at = N * g;
        for (int j = 0; j < N; j++)
            if (blk.left[g] & (1u << j))
                blk.powers[at + j] = rest(at, j);
        write(at, L::load(blk.powers + at));
    }
}

// A pow block of m lanes, m a multiple of the lane count and at most a
// block. Group g writes out after every read of x and y for its lanes, so
// out may be x or y itself.
template <class L>
inline void pow_block(const double *x, const double *y, double *out, int m, ScalarPow scalar)
{
    constexpr int N = L::kLanes;
    PowBlock<L> blk;
    const int groups = m / N;
    for (int g = 0; g < groups; g++)
        log_index<L>(L::loadu(x + N * g), blk, g);
    for (int g = 0; g < groups; g++)
        log_table<L>(L::loadu(y + N * g), blk, g);
    for (int g = 0; g < groups; g++)
        log_poly<L>(L::loadu(y + N * g), blk, g);
    powers_pass<L>(
        blk, groups, [](int) {}, [&](int at, typename L::D v) { L::storeu(out + at, v); },
        [&](int at, int j) { return scalar(x[at + j], y[at + j]); });
}

template <class L>
void pow_lanes(const double *x, const double *y, double *out, int64_t n, ScalarPow scalar)
{
    constexpr int N = L::kLanes;
    constexpr int64_t kBlock = PowBlock<L>::kSize;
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

// How a BPR run meets memory: in cache, or read from memory (inputs
// prefetched a few blocks ahead), or read from memory with non-temporal
// stores into an output aligned to the vector.
enum class Memory { cached, prefetched, streamed };

// One block of m links: the quotient's pow in the four passes, then per
// group times alpha, plus one, times fftime, each rounded as the element
// step rounds it and the products' operands in its order. Returns false,
// having written nothing, if a capacity of the block is zero: the caller
// then takes the block link by link.
template <class L, Memory Mem>
inline bool bpr_block(const BprRun &b, int m, ScalarPow scalar)
{
    using D = typename L::D;
    constexpr int N = L::kLanes;
    constexpr bool kPrefetch = Mem != Memory::cached;
    // Copies the compiler can keep in registers: the stores into out could
    // otherwise be stores into the run itself.
    const double *flows = b.flows;
    const double *capacity = b.capacity;
    const double *beta = b.beta;
    const double *alpha = b.alpha;
    const double *fftime = b.fftime;
    double *out = b.out;
    PowBlock<L> blk;
    const int groups = m / N;
    // A group reads one cache line's worth of each input. For arrays
    // streamed from memory each pass asks for the lines it reads some
    // blocks ahead, so that they arrive while this block computes
    // (measured: serial BPR over 10^7 links in 0.6 of the time without).
    // In cache the prefetches cost 0.1 of the time, for nothing.
    unsigned zeros = 0;
    for (int g = 0; g < groups; g++) {
        if constexpr (kPrefetch) {
            prefetch_ahead<N>(flows, N * g + kPrefetchLinks);
            prefetch_ahead<N>(capacity, N * g + kPrefetchLinks);
        }
        D cap = L::loadu(capacity + N * g);
        zeros |= L::zero_lanes(cap);
        log_index<L>(L::div(L::loadu(flows + N * g), cap), blk, g);
    }
    if (zeros != 0)
        return false;
    for (int g = 0; g < groups; g++) {
        if constexpr (kPrefetch)
            prefetch_ahead<N>(beta, N * g + kPrefetchLinks);
        log_table<L>(L::loadu(beta + N * g), blk, g);
    }
    for (int g = 0; g < groups; g++)
        log_poly<L>(L::loadu(beta + N * g), blk, g);
    auto ahead = [&](int at) {
        if constexpr (kPrefetch) {
            prefetch_ahead<N>(alpha, at + kPrefetchLinks);
            prefetch_ahead<N>(fftime, at + kPrefetchLinks);
            // Plain stores read their lines first: ask for them early too.
            if constexpr (Mem == Memory::prefetched)
                prefetch_ahead<N>(out, at + kPrefetchLinks);
        }
    };
    const D one = L::set1(1.0);
    auto write = [&](int at, D p) {
        p = L::mul_in_order(p, L::loadu(alpha + at));
        p = L::add(p, one);
        p = L::mul_in_order(p, L::loadu(fftime + at));
        if constexpr (Mem == Memory::streamed)
            L::stream(out + at, p);
        else
            L::storeu(out + at, p);
    };
    powers_pass<L>(blk, groups, ahead, write, [&](int at, int j) {
        return scalar(flows[at + j] / capacity[at + j], beta[at + j]);
    });
    return true;
}

inline BprRun advanced(const BprRun &r, int64_t i)
{
    return BprRun{r.out + i,   r.flows + i, r.capacity + i,
                  r.fftime + i, r.alpha + i, r.beta + i};
}

// Links [0, m) of a run, m a multiple of the lane count, in blocks: m, or
// the index of the first zero capacity (every link before it written).
template <class L, Memory Mem>
int64_t bpr_blocks(const BprRun &run, int64_t m, ScalarPow scalar)
{
    constexpr int64_t kBlock = PowBlock<L>::kSize;
    int64_t i = 0;
    while (i < m) {
        int count = static_cast<int>(m - i < kBlock ? m - i : kBlock);
        BprRun block = advanced(run, i);
        if (!bpr_block<L, Mem>(block, count, scalar))
            return i + bpr_steps(block, count, scalar);
        i += count;
    }
    return m;
}

// The last links of a run, i to n with fewer than a vector's lanes left,
// padded with links of capacity 1; written back only when the block had no
// zero capacity. Returns n or the index of the first zero capacity.
template <class L>
int64_t bpr_tail(const BprRun &run, int64_t i, int64_t n, ScalarPow scalar)
{
    constexpr int N = L::kLanes;
    if (i == n)
        return n;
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
    if (!bpr_block<L, Memory::cached>(padded, N, scalar))
        return i + bpr_steps(tail, rest, scalar);
    for (int j = 0; j < rest; j++)
        tail.out[j] = pad[0][j];
    return n;
}

template <class L, Memory Mem>
int64_t bpr_run(const BprRun &run, int64_t n, ScalarPow scalar)
{
    constexpr int N = L::kLanes;
    const int64_t whole = n - n % N;
    int64_t written = bpr_blocks<L, Mem>(run, whole, scalar);
    if (written < whole)
        return written;
    return bpr_tail<L>(run, whole, n, scalar);
}

template <class L>
int64_t bpr_lanes(const BprRun &run, int64_t n, ScalarPow scalar)
{
    return bpr_run<L, Memory::cached>(run, n, scalar);
}

template <class L>
int64_t bpr_lanes_from_memory(const BprRun &run, int64_t n, ScalarPow scalar)
{
    return bpr_run<L, Memory::prefetched>(run, n, scalar);
}

template <class L>
int64_t bpr_lanes_streaming(const BprRun &run, int64_t n, ScalarPow scalar)
{
    int64_t written = bpr_run<L, Memory::streamed>(run, n, scalar);
    L::store_fence();
    return written;
}

}  // namespace

}  // namespace flowkern::simd
