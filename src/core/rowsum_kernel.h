// Row sums over strided float64 arrays. Pure C++.
#pragma once

#include <cstdint>

#include "strided.h"

namespace flowkern {

namespace simd {
struct KernelTable;
}

// Fewest matrix elements worth a thread of their own. One thread sums 8192
// elements in one to three microseconds, about what it costs to wake a team
// thread; measured, teams lost below about 16000 elements and won above.
inline constexpr int64_t kMinElementsPerThread = 8192;

// Threads that sum_rows_parallel sums `rows` rows of `cols` columns on when
// `threads` are asked for (before the check for overlapping layouts).
int rowsum_team_size(int64_t rows, int64_t cols, int threads);

// Precondition for both: multiples.rows >= totals.length, or multiples.cols == 0.
// totals[i] = ((+0.0 + m[i,0]) + m[i,1]) + ... in ascending column order.

// Every partial sum is stored into totals[i] before the next element is read
// (observable when totals shares memory with multiples).
void sum_rows_serial(const StridedVector &totals, const StridedMatrix &multiples);

// Each row summed into a private total, stored once; rows split over at most
// `threads` threads. Bitwise the same for every thread count.
void sum_rows_parallel(const StridedVector &totals, const StridedMatrix &multiples, int threads);

// Both read the process's kernel table once (simd::kernels()) and sum the
// contiguous layouts with its loops, on every thread of a team.
// These take the table instead, so that a test can run every width.
void sum_rows_serial(const StridedVector &totals, const StridedMatrix &multiples,
                     const simd::KernelTable &kernels);
void sum_rows_parallel(const StridedVector &totals, const StridedMatrix &multiples, int threads,
                       const simd::KernelTable &kernels);

}  // namespace flowkern
