// Row sums over strided float64 arrays. Pure C++.
#pragma once

#include <cstdint>

#include "strided.h"

namespace flowkern {

// Fewest matrix elements worth a thread of their own. One thread sums 8192
// elements in one to three microseconds, about what it costs to wake a team
// thread; measured, teams lost below about 16000 elements and won above.
inline constexpr int64_t kMinElementsPerThread = 8192;

// Vector widths of the row-sum loops, narrowest first.
enum class RowSumWidth { kPortable, kAvx2, kAvx512 };

// The widest width that this build has, the processor and the operating
// system support and the C library reports active (glibc's
// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F masks the AVX-512 loops, -AVX2
// both vector widths). Asks the CPU and the C library; keeps nothing.
RowSumWidth usable_rowsum_width();

// Publishes the loops of `width` (lowered to usable_rowsum_width()) for every
// later call of the kernels below. Called once by module initialisation,
// before any worker thread exists; until then the kernels run the portable
// loops. Each kernel call reads the choice once, so all threads of a team
// sum with the same width.
void select_rowsum_width(RowSumWidth width);

// What select_rowsum_width published last.
RowSumWidth selected_rowsum_width();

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

}  // namespace flowkern
