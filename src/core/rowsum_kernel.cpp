// Row sums over strided float64 arrays.
//
// Every total is the chain ((+0.0 + m[i,0]) + m[i,1]) + ... taken strictly in
// ascending column order. One chain alone is bound by the latency of the
// addition, so the loops below run several rows' chains side by side; each
// chain keeps its own order, which keeps the totals bitwise independent of
// the loop arrangement, of the vector width and of the number of threads.
//
// The contiguous layouts have vector loops per width (simd/rowsum_*.cpp),
// one row per lane; which width runs is chosen once, at module
// initialisation, from what the processor and the C library allow.
#include "rowsum_kernel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "parallel_for.h"
#include "simd/rowsum_loops.h"

#if defined(__x86_64__)
#if defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// glibc 2.33 and later: CPU_FEATURE_ACTIVE. The header is C, with _Bool
// results, which GCC accepts in C++ and clang does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define FLOWKERN_HAVE_CPU_FEATURE_ACTIVE 1
#endif
#endif
#endif

namespace flowkern {

namespace {

// The published width; the portable loops until select_rowsum_width runs.
// Read once per kernel call; a relaxed load suffices because every value it
// can hold names loops that are constant for the life of the process.
std::atomic<RowSumWidth> selected_width{RowSumWidth::kPortable};

#if defined(__x86_64__)
// Whether the C library reports the features active: the processor has
// them, the operating system saves their registers, and no hwcaps tunable
// masks them. Older C libraries offer no such report: then the processor's
// word (which includes the operating system's, XGETBV) stands alone.
bool avx2_active()
{
#if FLOWKERN_HAVE_CPU_FEATURE_ACTIVE
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    return true;
#endif
}

bool avx512f_active()
{
#if FLOWKERN_HAVE_CPU_FEATURE_ACTIVE
    return CPU_FEATURE_ACTIVE(AVX512F);
#else
    return true;
#endif
}
#endif

const RowSumLoops *loops_of(RowSumWidth width)
{
    switch (width) {
#if defined(__x86_64__)
    case RowSumWidth::kAvx512: return &rowsum_loops_avx512();
    case RowSumWidth::kAvx2: return &rowsum_loops_avx2();
#endif
    default: return nullptr;
    }
}

// Rows summed side by side when each row is contiguous: eight chains keep
// both floating-point adders busy.
constexpr int64_t kRowsPerGroup = 8;

// When the rows are adjacent in memory (column-major order) the chains of
// adjacent rows advance together, one column at a time, each lane of a
// vector add being one row's chain. A panel of rows keeps its totals in
// registers over a tile of columns; a block of panels walks each column
// through a long contiguous stretch, which the hardware prefetcher follows.
constexpr int64_t kRowsPerPanel = 16;
constexpr int64_t kColumnsPerTile = 16;
constexpr int64_t kRowsPerBlock = 2048;  // 16 KiB of running totals, in L1

inline bool aligned(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) % alignof(double) == 0;
}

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
            acc[k] += row[k][j];
    for (int64_t k = 0; k < Group; k++)
        store_total(totals, first + k, acc[k]);
}

// Rows [begin, end) of an aligned matrix whose rows are contiguous (column step 8).
void sum_contiguous_rows(const StridedVector &totals, const StridedMatrix &m, int64_t begin,
                         int64_t end)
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

// Adds `ncols` consecutive columns of a panel of adjacent rows to the rows'
// running totals acc[0 .. count). Panel is the row count when fixed at
// compile time (the common case, unrolled into vector registers), 0 otherwise.
template <int64_t Panel>
inline void add_column_tile(double *acc, const double *first, int64_t col_step, int64_t ncols,
                            int64_t count)
{
    const int64_t rows = Panel > 0 ? Panel : count;
    double running[kRowsPerPanel];
    for (int64_t k = 0; k < rows; k++)
        running[k] = acc[k];
    for (int64_t j = 0; j < ncols; j++, first += col_step)
        for (int64_t k = 0; k < rows; k++)
            running[k] += first[k];
    for (int64_t k = 0; k < rows; k++)
        acc[k] = running[k];
}

// Rows [begin, end) of an aligned matrix whose columns are contiguous (row
// step 8). Every row still takes its columns strictly in ascending order:
// the tiles of columns are visited in order, and each tile is added to the
// whole block before the next.
void sum_contiguous_columns(const StridedVector &totals, const StridedMatrix &m, int64_t begin,
                            int64_t end)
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
                add_column_tile<kRowsPerPanel>(acc + k, first + k, col_step, ncols, kRowsPerPanel);
            if (k < count)
                add_column_tile<0>(acc + k, first + k, col_step, ncols, count - k);
        }
        for (int64_t k = 0; k < count; k++)
            store_total(totals, block + k, acc[k]);
    }
}

// Any strides, any alignment: several rows at a time, each walking its
// columns in order. Rows lying closer together than columns go in panels
// of 16 (neighbouring chains then share cache lines), others in groups of 8
// row streams.
void sum_strided(const StridedVector &totals, const StridedMatrix &m, int64_t begin, int64_t end)
{
    const int64_t rs = m.row_stride;
    const int64_t cs = m.col_stride;
    const bool rows_closer = std::llabs(rs) < std::llabs(cs);
    const int64_t group = rows_closer ? kRowsPerPanel : kRowsPerGroup;
    for (int64_t i = begin; i < end; i += group) {
        const int64_t count = std::min(group, end - i);
        double acc[std::max(kRowsPerPanel, kRowsPerGroup)] = {};
        const char *first = m.data + i * rs;
        for (int64_t j = 0; j < m.cols; j++) {
            const char *p = first + j * cs;
            for (int64_t k = 0; k < count; k++)
                acc[k] += load_double(p + k * rs);
        }
        for (int64_t k = 0; k < count; k++)
            store_total(totals, i + k, acc[k]);
    }
}

// Rows [begin, end), each running total kept privately (in a register or
// a block on the stack) and stored once, with the vector loops `loops`
// (none: the portable ones). Only for totals that share no memory with the
// matrix.
void sum_rows_range(const StridedVector &totals, const StridedMatrix &m, int64_t begin, int64_t end,
                    const RowSumLoops *loops)
{
    if (m.cols <= 0) {
        for (int64_t i = begin; i < end; i++)
            store_total(totals, i, 0.0);
        return;
    }
    const bool whole_elements = aligned(m.data) &&
                                m.row_stride % static_cast<int64_t>(sizeof(double)) == 0 &&
                                m.col_stride % static_cast<int64_t>(sizeof(double)) == 0;
    if (whole_elements && m.col_stride == sizeof(double)) {
        if (loops != nullptr)
            loops->contiguous_rows(totals, m, begin, end);
        else
            sum_contiguous_rows(totals, m, begin, end);
    } else if (whole_elements && m.row_stride == sizeof(double)) {
        if (loops != nullptr)
            loops->contiguous_columns(totals, m, begin, end);
        else
            sum_contiguous_columns(totals, m, begin, end);
    }
    else
        sum_strided(totals, m, begin, end);
}

bool totals_overlap_matrix(const StridedVector &totals, const StridedMatrix &m)
{
    StridedMatrix read = m;
    read.rows = totals.length;  // rows beyond the totals are never read
    return spans_overlap(byte_span(totals), byte_span(read));
}

// Every partial sum stored before the next element is read: with totals
// inside the matrix, later reads see the sums already written.
void sum_rows_storing_partials(const StridedVector &totals, const StridedMatrix &m)
{
    for (int64_t i = 0; i < totals.length; i++) {
        char *total = totals.data + i * totals.stride;
        store_double(total, 0.0);
        const char *row = m.data + i * m.row_stride;
        for (int64_t j = 0; j < m.cols; j++)
            store_double(total, load_double(total) + load_double(row + j * m.col_stride));
    }
}

// Rows in order, each read whole before its total is stored: with totals
// inside the matrix, a row sees the stores of earlier rows only.
void sum_rows_in_order(const StridedVector &totals, const StridedMatrix &m)
{
    for (int64_t i = 0; i < totals.length; i++) {
        const char *row = m.data + i * m.row_stride;
        double acc = 0.0;
        for (int64_t j = 0; j < m.cols; j++)
            acc += load_double(row + j * m.col_stride);
        store_total(totals, i, acc);
    }
}

}  // namespace

RowSumWidth usable_rowsum_width()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    // Each width needs the narrower one too, so that masking AVX2 switches
    // every vector loop off.
    if (!(__builtin_cpu_supports("avx2") && avx2_active()))
        return RowSumWidth::kPortable;
    if (!(__builtin_cpu_supports("avx512f") && avx512f_active()))
        return RowSumWidth::kAvx2;
    return RowSumWidth::kAvx512;
#else
    return RowSumWidth::kPortable;
#endif
}

void select_rowsum_width(RowSumWidth width)
{
    const RowSumWidth usable = usable_rowsum_width();
    selected_width.store(width < usable ? width : usable, std::memory_order_relaxed);
}

RowSumWidth selected_rowsum_width()
{
    return selected_width.load(std::memory_order_relaxed);
}

void sum_rows_serial(const StridedVector &totals, const StridedMatrix &multiples)
{
    if (totals.length <= 0)
        return;
    if (totals_overlap_matrix(totals, multiples))
        sum_rows_storing_partials(totals, multiples);
    else
        sum_rows_range(totals, multiples, 0, totals.length, loops_of(selected_rowsum_width()));
}

int rowsum_team_size(int64_t rows, int64_t cols, int threads)
{
    cols = std::max<int64_t>(cols, 1);
    const int64_t min_rows = (kMinElementsPerThread + cols - 1) / cols;
    return team_size(rows, threads, min_rows);
}

void sum_rows_parallel(const StridedVector &totals, const StridedMatrix &multiples, int threads)
{
    const int64_t n = totals.length;
    if (n <= 0)
        return;
    // Distinct rows must own distinct output bytes and read no output byte.
    if (totals_overlap_matrix(totals, multiples) ||
        std::llabs(totals.stride) < static_cast<int64_t>(sizeof(double))) {
        sum_rows_in_order(totals, multiples);
        return;
    }
    const int team = rowsum_team_size(n, multiples.cols, threads);
    const RowSumLoops *loops = loops_of(selected_rowsum_width());
    parallel_for_blocks(n, team, [&](int64_t begin, int64_t end) {
        sum_rows_range(totals, multiples, begin, end, loops);
    });
}

}  // namespace flowkern
