// The portable row-sum loops: several rows' chains side by side, each in
// its own scalar accumulator. Each addition is add_in_order(running total,
// element): the running total's NaN is the one kept.
#include "rowsum_portable.h"

#include <algorithm>

#include "in_order.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define FLOWKERN_SSE2_PAIRS 1
#endif

namespace flowkern::simd {

namespace {

// Rows summed side by side when each row is contiguous: eight chains keep
// both floating-point adders busy.
constexpr int64_t kRowsPerGroup = 8;

// When the rows are adjacent in memory (column-major order) the chains of
// adjacent rows advance together, one column at a time. A panel of rows
// keeps its totals in registers over a tile of columns; a block of panels
// walks each column through a long contiguous stretch, which the hardware
// prefetcher follows.
constexpr int64_t kRowsPerPanel = 16;
constexpr int64_t kColumnsPerTile = 16;
constexpr int64_t kRowsPerBlock = 2048;  // 16 KiB of running totals, in L1

inline void store_total(const StridedVector &totals, int64_t i, double value)
{
    store_double(totals.data + i * totals.stride, value);
}

// Rows [first, first + Group) of a matrix with contiguous rows.
template <int64_t Group>
void sum_row_group(const StridedVector &totals, const double *base, int64_t row_step, int64_t cols,
                   int64_t first)
{
    const double *row[Group];
    double acc[Group];
    for (int64_t k = 0; k < Group; k++) {
        row[k] = base + (first + k) * row_step;
        acc[k] = 0.0;
    }
    for (int64_t j = 0; j < cols; j++)
        for (int64_t k = 0; k < Group; k++)
            acc[k] = add_in_order(acc[k], row[k][j]);
    for (int64_t k = 0; k < Group; k++)
        store_total(totals, first + k, acc[k]);
}

// Two adjacent rows' running totals side by side, added to two adjacent
// elements in one instruction where the baseline has one (SSE2's addpd on
// x86-64): with the additions in plain sight the compiler vectorised the
// panels below that way, and scalar additions in their place took about 1.4
// times as long in cache. The instruction is written out for the reason of
// in_order.h: its first source operand, the running total, keeps its NaN.
#ifdef FLOWKERN_SSE2_PAIRS
using Pair = __m128d;

inline Pair load_pair(const double *p)
{
    return _mm_loadu_pd(p);
}

inline void store_pair(double *p, Pair v)
{
    _mm_storeu_pd(p, v);
}

inline Pair add_in_order(Pair a, Pair b)
{
#if defined(__AVX__)
    Pair r;
    __asm__("vaddpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
#else
    // A 16-byte memory operand of addpd must be aligned: b in a register.
    __asm__("addpd %1, %0" : "+x"(a) : "x"(b));
    return a;
#endif
}
#else
struct Pair {
    double lo, hi;
};

inline Pair load_pair(const double *p)
{
    return {p[0], p[1]};
}

inline void store_pair(double *p, Pair v)
{
    p[0] = v.lo;
    p[1] = v.hi;
}

inline Pair add_in_order(Pair a, Pair b)
{
    return {add_in_order(a.lo, b.lo), add_in_order(a.hi, b.hi)};
}
#endif

// Adds `ncols` consecutive columns of a panel of Panel adjacent rows to the
// rows' running totals acc[0 .. Panel), kept in registers meanwhile (as
// pairs of rows, or one total for a panel of one).
template <int64_t Panel>
inline void add_column_tile(double *acc, const double *first, int64_t col_step, int64_t ncols)
{
    if constexpr (Panel == 1) {
        double running = acc[0];
        for (int64_t j = 0; j < ncols; j++, first += col_step)
            running = add_in_order(running, first[0]);
        acc[0] = running;
    } else {
        static_assert(Panel % 2 == 0);
        Pair running[Panel / 2];
        for (int64_t p = 0; p < Panel / 2; p++)
            running[p] = load_pair(acc + 2 * p);
        for (int64_t j = 0; j < ncols; j++, first += col_step)
            for (int64_t p = 0; p < Panel / 2; p++)
                running[p] = add_in_order(running[p], load_pair(first + 2 * p));
        for (int64_t p = 0; p < Panel / 2; p++)
            store_pair(acc + 2 * p, running[p]);
    }
}

}  // namespace

void portable_sum_contiguous_rows(const StridedVector &totals, const StridedMatrix &m,
                                  int64_t begin, int64_t end)
{
    const int64_t row_step = m.row_stride / static_cast<int64_t>(sizeof(double));
    const double *base = reinterpret_cast<const double *>(m.data);
    int64_t i = begin;
    for (; end - i >= kRowsPerGroup; i += kRowsPerGroup)
        sum_row_group<kRowsPerGroup>(totals, base, row_step, m.cols, i);
    // The last few rows still get chains side by side: 4, then 2, then 1.
    if (end - i >= 4) {
        sum_row_group<4>(totals, base, row_step, m.cols, i);
        i += 4;
    }
    if (end - i >= 2) {
        sum_row_group<2>(totals, base, row_step, m.cols, i);
        i += 2;
    }
    if (end - i >= 1)
        sum_row_group<1>(totals, base, row_step, m.cols, i);
}

// Every row still takes its columns strictly in ascending order: the tiles
// of columns are visited in order, and each tile is added to the whole block
// before the next.
void portable_sum_contiguous_columns(const StridedVector &totals, const StridedMatrix &m,
                                     int64_t begin, int64_t end)
{
    const int64_t col_step = m.col_stride / static_cast<int64_t>(sizeof(double));
    const double *base = reinterpret_cast<const double *>(m.data);
    double acc[kRowsPerBlock];
    for (int64_t block = begin; block < end; block += kRowsPerBlock) {
        const int64_t count = std::min(kRowsPerBlock, end - block);
        for (int64_t k = 0; k < count; k++)
            acc[k] = 0.0;
        for (int64_t tile = 0; tile < m.cols; tile += kColumnsPerTile) {
            const int64_t ncols = std::min(kColumnsPerTile, m.cols - tile);
            const double *first = base + block + tile * col_step;
            int64_t k = 0;
            for (; count - k >= kRowsPerPanel; k += kRowsPerPanel)
                add_column_tile<kRowsPerPanel>(acc + k, first + k, col_step, ncols);
            // The last few rows in registers too: 8, 4, 2, then 1.
            if (count - k >= 8) {
                add_column_tile<8>(acc + k, first + k, col_step, ncols);
                k += 8;
            }
            if (count - k >= 4) {
                add_column_tile<4>(acc + k, first + k, col_step, ncols);
                k += 4;
            }
            if (count - k >= 2) {
                add_column_tile<2>(acc + k, first + k, col_step, ncols);
                k += 2;
            }
            if (count - k >= 1)
                add_column_tile<1>(acc + k, first + k, col_step, ncols);
        }
        for (int64_t k = 0; k < count; k++)
            store_total(totals, block + k, acc[k]);
    }
}

}  // namespace flowkern::simd
