// The row-sum loops written once over a lane-traits type L, for every vector
// width (rowsum_lanes_avx2.h, rowsum_lanes_avx512.h). L gives
//   V                      the vector of doubles, kLanes lanes
//   zero(), add(a, b)      +0.0 in every lane; one rounded addition per lane,
//                          a's NaN kept where both are NaN (a is the total)
//   load(p), store(p, v)   kLanes doubles at p, any alignment
//   load_first(p, count)   the first count < kLanes doubles at p, the other
//                          lanes 0.0; reads nothing beyond p + count
//   transpose(v)           v[k] lane l <- v[l] lane k (kLanes vectors)
//   kGroups                groups of kLanes contiguous rows summed at once
//                          (one chain per lane, several chains in flight)
// Included only by the per-width files (kernels_avx2.cpp, kernels_avx512.cpp),
// after their traits: everything here is in an anonymous namespace, so every
// instance is internal to the file built with that width's -m flags. For the
// same reason these bodies call nothing from the standard library.
#pragma once

#include <cstdint>

#include "in_order.h"
#include "strided.h"

namespace flowkern::simd::rowsum_body {

namespace {

// Adjacent rows (column-major order): a block of rows keeps its running
// totals in L1 over a tile of columns; within the tile a panel of
// kPanelVectors vectors of rows stays in registers. Every row still takes
// its columns strictly in order: tiles in order, each tile added to the whole
// block before the next.
constexpr int64_t kPanelVectors = 8;
constexpr int64_t kColumnsPerTile = 8;
constexpr int64_t kRowsPerBlock = 2048;  // 16 KiB of running totals

inline int64_t smaller(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

inline void store_total(const StridedVector &totals, int64_t i, double value)
{
    __builtin_memcpy(totals.data + i * totals.stride, &value, sizeof value);
}

template <class L>
inline void store_totals(const StridedVector &totals, int64_t first, typename L::V acc,
                         int64_t count)
{
    alignas(64) double lane[L::kLanes];
    L::store(lane, acc);
    for (int64_t k = 0; k < count; k++)
        store_total(totals, first + k, lane[k]);
}

// Groups * kLanes rows starting at `first`, each contiguous, row_step doubles apart.
template <class L, int64_t Groups>
void sum_row_groups(const StridedVector &totals, const double *base, int64_t row_step,
                    int64_t cols, int64_t first)
{
    using V = typename L::V;
    constexpr int64_t N = L::kLanes;
    const double *row[Groups][N];
    V acc[Groups];
    for (int64_t g = 0; g < Groups; g++) {
        for (int64_t k = 0; k < N; k++)
            row[g][k] = base + (first + g * N + k) * row_step;
        acc[g] = L::zero();
    }
    int64_t j = 0;
    for (; cols - j >= N; j += N) {
        V v[Groups][N];
        for (int64_t g = 0; g < Groups; g++) {
            for (int64_t k = 0; k < N; k++)
                v[g][k] = L::load(row[g][k] + j);
            L::transpose(v[g]);
        }
        // v[g][c] now holds column j + c of the group's rows, one row per lane.
        for (int64_t c = 0; c < N; c++)
            for (int64_t g = 0; g < Groups; g++)
                acc[g] = L::add(acc[g], v[g][c]);
    }
    if (j < cols) {
        const int64_t rest = cols - j;
        for (int64_t g = 0; g < Groups; g++) {
            V v[N];
            for (int64_t k = 0; k < N; k++)
                v[k] = L::load_first(row[g][k] + j, rest);
            L::transpose(v);
            for (int64_t c = 0; c < rest; c++)
                acc[g] = L::add(acc[g], v[c]);
        }
    }
    for (int64_t g = 0; g < Groups; g++)
        store_totals<L>(totals, first + g * N, acc[g], N);
}

// Fewer rows than a group: plain chains, side by side.
inline void sum_few_rows(const StridedVector &totals, const double *base, int64_t row_step,
                         int64_t cols, int64_t first, int64_t count)
{
    constexpr int64_t kMost = 16;
    double acc[kMost];
    for (int64_t k = 0; k < count; k++)
        acc[k] = 0.0;
    for (int64_t j = 0; j < cols; j++)
        for (int64_t k = 0; k < count; k++)
            acc[k] = add_in_order(acc[k], base[(first + k) * row_step + j]);
    for (int64_t k = 0; k < count; k++)
        store_total(totals, first + k, acc[k]);
}

template <class L>
void contiguous_rows(const StridedVector &totals, const StridedMatrix &m, int64_t begin,
                     int64_t end)
{
    constexpr int64_t N = L::kLanes;
    const int64_t row_step = m.row_stride / static_cast<int64_t>(sizeof(double));
    const double *base = reinterpret_cast<const double *>(m.data);
    int64_t i = begin;
    constexpr int64_t G = L::kGroups;
    for (; end - i >= G * N; i += G * N)
        sum_row_groups<L, G>(totals, base, row_step, m.cols, i);
    for (; end - i >= N; i += N)
        sum_row_groups<L, 1>(totals, base, row_step, m.cols, i);
    if (i < end)
        sum_few_rows(totals, base, row_step, m.cols, i, end - i);
}

// Adds `ncols` columns, col_step doubles apart, of Vectors * kLanes adjacent
// rows to their running totals at acc.
template <class L, int64_t Vectors>
inline void add_panel(double *acc, const double *first, int64_t col_step, int64_t ncols)
{
    using V = typename L::V;
    constexpr int64_t N = L::kLanes;
    V a[Vectors];
    for (int64_t v = 0; v < Vectors; v++)
        a[v] = L::load(acc + v * N);
    for (int64_t j = 0; j < ncols; j++, first += col_step)
        for (int64_t v = 0; v < Vectors; v++)
            a[v] = L::add(a[v], L::load(first + v * N));
    for (int64_t v = 0; v < Vectors; v++)
        L::store(acc + v * N, a[v]);
}

// The same for the last count < kLanes rows of a block.
template <class L>
inline void add_panel_tail(double *acc, const double *first, int64_t col_step, int64_t ncols,
                           int64_t count)
{
    typename L::V a = L::load(acc);
    for (int64_t j = 0; j < ncols; j++, first += col_step)
        a = L::add(a, L::load_first(first, count));
    L::store(acc, a);
}

template <class L>
void contiguous_columns(const StridedVector &totals, const StridedMatrix &m, int64_t begin,
                        int64_t end)
{
    constexpr int64_t N = L::kLanes;
    constexpr int64_t kPanelRows = kPanelVectors * N;
    const int64_t col_step = m.col_stride / static_cast<int64_t>(sizeof(double));
    const double *base = reinterpret_cast<const double *>(m.data);
    alignas(64) double acc[kRowsPerBlock];
    for (int64_t block = begin; block < end; block += kRowsPerBlock) {
        const int64_t count = smaller(kRowsPerBlock, end - block);
        for (int64_t k = 0; k < kRowsPerBlock; k++)
            acc[k] = 0.0;
        for (int64_t tile = 0; tile < m.cols; tile += kColumnsPerTile) {
            const int64_t ncols = smaller(kColumnsPerTile, m.cols - tile);
            const double *first = base + block + tile * col_step;
            int64_t k = 0;
            for (; count - k >= kPanelRows; k += kPanelRows)
                add_panel<L, kPanelVectors>(acc + k, first + k, col_step, ncols);
            for (; count - k >= N; k += N)
                add_panel<L, 1>(acc + k, first + k, col_step, ncols);
            if (k < count)
                add_panel_tail<L>(acc + k, first + k, col_step, ncols, count - k);
        }
        for (int64_t k = 0; k < count; k++)
            store_total(totals, block + k, acc[k]);
    }
}

}  // namespace

}  // namespace flowkern::simd::rowsum_body
