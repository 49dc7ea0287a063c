// Row sums over strided float64 arrays.
//
// Every total is the chain ((+0.0 + m[i,0]) + m[i,1]) + ... taken strictly in
// ascending column order. One chain alone is bound by the latency of the
// addition, so the loops below run several rows' chains side by side; each
// chain keeps its own order, which keeps the totals bitwise independent of
// the loop arrangement, of the vector width and of the number of threads.
// Every addition is add_in_order(running total, element) (simd/in_order.h):
// a row with several NaNs keeps the one its chain met first, on every path
// and for every number of threads.
//
// The contiguous layouts are summed by the kernel table's loops (one row per
// vector lane in the per-width tables, plain C++ in the portable one); the
// table is read once per call, on the calling thread, and handed to every
// thread of the team.
#include "rowsum_kernel.h"

#include <algorithm>
#include <cstdlib>

#include "parallel_for.h"
#include "simd/dispatch.h"
#include "simd/in_order.h"

namespace flowkern {

namespace {

using simd::add_in_order;
using simd::KernelTable;

// Rows summed side by side by the strided loop: eight row streams, or a
// panel of 16 rows when rows lie closer together than columns.
constexpr int64_t kRowsPerGroup = 8;
constexpr int64_t kRowsPerPanel = 16;

inline bool aligned(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) % alignof(double) == 0;
}

inline void store_total(const StridedVector &totals, int64_t i, double value)
{
    store_double(totals.data + i * totals.stride, value);
}

// Rows [first, first + count) of any strides, each walking its columns in
// order. Count is the row count when fixed at compile time (a whole group,
// the totals then kept in registers), 0 otherwise.
template <int64_t Count>
void sum_strided_rows(const StridedVector &totals, const StridedMatrix &m, int64_t first,
                      int64_t count)
{
    const int64_t rows = Count > 0 ? Count : count;
    const int64_t rs = m.row_stride;
    double acc[std::max(kRowsPerPanel, kRowsPerGroup)] = {};
    const char *row0 = m.data + first * rs;
    for (int64_t j = 0; j < m.cols; j++) {
        const char *p = row0 + j * m.col_stride;
        for (int64_t k = 0; k < rows; k++)
            acc[k] = add_in_order(acc[k], load_double(p + k * rs));
    }
    for (int64_t k = 0; k < rows; k++)
        store_total(totals, first + k, acc[k]);
}

// Any strides, any alignment: several rows at a time. Rows lying closer
// together than columns go in panels of 16 (neighbouring chains then share
// cache lines), others in groups of 8 row streams.
void sum_strided(const StridedVector &totals, const StridedMatrix &m, int64_t begin, int64_t end)
{
    const bool rows_closer = std::llabs(m.row_stride) < std::llabs(m.col_stride);
    const int64_t group = rows_closer ? kRowsPerPanel : kRowsPerGroup;
    int64_t i = begin;
    for (; end - i >= group; i += group) {
        if (rows_closer)
            sum_strided_rows<kRowsPerPanel>(totals, m, i, group);
        else
            sum_strided_rows<kRowsPerGroup>(totals, m, i, group);
    }
    if (i < end)
        sum_strided_rows<0>(totals, m, i, end - i);
}

// Rows [begin, end), each running total kept privately (in a register or
// a block on the stack) and stored once, the contiguous layouts with the
// loops of `k`. Only for totals that share no memory with the matrix.
void sum_rows_range(const StridedVector &totals, const StridedMatrix &m, int64_t begin, int64_t end,
                    const KernelTable &k)
{
    if (m.cols <= 0) {
        for (int64_t i = begin; i < end; i++)
            store_total(totals, i, 0.0);
        return;
    }
    const bool whole_elements = aligned(m.data) &&
                                m.row_stride % static_cast<int64_t>(sizeof(double)) == 0 &&
                                m.col_stride % static_cast<int64_t>(sizeof(double)) == 0;
    if (whole_elements && m.col_stride == sizeof(double))
        k.sum_contiguous_rows(totals, m, begin, end);
    else if (whole_elements && m.row_stride == sizeof(double))
        k.sum_contiguous_columns(totals, m, begin, end);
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
            store_double(total,
                         add_in_order(load_double(total), load_double(row + j * m.col_stride)));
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
            acc = add_in_order(acc, load_double(row + j * m.col_stride));
        store_total(totals, i, acc);
    }
}

}  // namespace

// The published table, whatever the caller's trap masks: unlike BPR's
// kernels, the row-sum loops of every width compute no lane they discard
// (a lane past the last row adds +0.0 to +0.0), so they raise exactly the
// flags of the portable loops and an unmasked trap fires in either. Reading
// the masks would cost a small call a few percent for nothing.
void sum_rows_serial(const StridedVector &totals, const StridedMatrix &multiples)
{
    sum_rows_serial(totals, multiples, simd::kernels());
}

void sum_rows_serial(const StridedVector &totals, const StridedMatrix &multiples,
                     const KernelTable &kernels)
{
    if (totals.length <= 0)
        return;
    if (totals_overlap_matrix(totals, multiples))
        sum_rows_storing_partials(totals, multiples);
    else
        sum_rows_range(totals, multiples, 0, totals.length, kernels);
}

int rowsum_team_size(int64_t rows, int64_t cols, int threads)
{
    cols = std::max<int64_t>(cols, 1);
    const int64_t min_rows = (kMinElementsPerThread + cols - 1) / cols;
    return team_size(rows, threads, min_rows);
}

void sum_rows_parallel(const StridedVector &totals, const StridedMatrix &multiples, int threads)
{
    // One table for the whole team, read here on the calling thread.
    sum_rows_parallel(totals, multiples, threads, simd::kernels());
}

void sum_rows_parallel(const StridedVector &totals, const StridedMatrix &multiples, int threads,
                       const KernelTable &kernels)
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
    parallel_for_blocks(n, team, [&](int64_t begin, int64_t end) {
        sum_rows_range(totals, multiples, begin, end, kernels);
    });
}

}  // namespace flowkern
