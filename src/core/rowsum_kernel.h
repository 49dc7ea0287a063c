// Row sums over strided float64 arrays. Pure C++.
#pragma once

#include "strided.h"

namespace flowkern {

// Precondition for both: multiples.rows >= totals.length, or multiples.cols == 0.
// totals[i] = ((+0.0 + m[i,0]) + m[i,1]) + ... in ascending column order.

// Every partial sum is stored into totals[i] before the next element is read
// (observable when totals shares memory with multiples).
void sum_rows_serial(const StridedVector &totals, const StridedMatrix &multiples);

// Each row summed into a private total, stored once; rows split over at most
// `threads` threads. Bitwise the same for every thread count.
void sum_rows_parallel(const StridedVector &totals, const StridedMatrix &multiples, int threads);

}  // namespace flowkern
