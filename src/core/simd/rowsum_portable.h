// The row-sum loops of the portable table (dispatch.cpp's scalar table):
// plain C++ built for the baseline instruction set, the contract of
// KernelTable::sum_contiguous_rows and sum_contiguous_columns. Pure C++.
#pragma once

#include <cstdint>

#include "strided.h"

namespace flowkern::simd {

void portable_sum_contiguous_rows(const StridedVector &totals, const StridedMatrix &m,
                                  int64_t begin, int64_t end);

void portable_sum_contiguous_columns(const StridedVector &totals, const StridedMatrix &m,
                                     int64_t begin, int64_t end);

}  // namespace flowkern::simd
