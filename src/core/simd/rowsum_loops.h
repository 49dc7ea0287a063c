// The row-sum loops of one vector width, as the row-sum kernel receives them
// from the per-width files (rowsum_avx2.cpp, rowsum_avx512.cpp). Pure C++.
#pragma once

#include <cstdint>

#include "strided.h"

namespace flowkern {

// Both loops sum rows [begin, end) of a matrix whose data address and strides
// are whole, aligned doubles into totals[begin .. end), each total privately
// (totals must share no memory with the matrix) and stored once. Every total
// is the chain ((+0.0 + m[i,0]) + m[i,1]) + ... in ascending column order:
// each vector lane carries one row's chain, so the totals are bitwise those
// of the one-row-at-a-time loop. Precondition: m.cols > 0.
struct RowSumLoops {
    const char *name;
    // Column stride 8 bytes: each row contiguous (C order).
    void (*contiguous_rows)(const StridedVector &totals, const StridedMatrix &m, int64_t begin,
                            int64_t end);
    // Row stride 8 bytes: adjacent rows adjacent in memory (Fortran order).
    void (*contiguous_columns)(const StridedVector &totals, const StridedMatrix &m, int64_t begin,
                               int64_t end);
};

// Each only where this build has the width (x86-64); call one only on a
// processor and an operating system that support it.
const RowSumLoops &rowsum_loops_avx2();
const RowSumLoops &rowsum_loops_avx512();

}  // namespace flowkern
