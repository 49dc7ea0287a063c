// One immutable table of kernels per vector width: pow, BPR and row sums.
// The per-width files (kernels_avx2.cpp, kernels_avx512.cpp) each define one
// table and export one getter; dispatch.cpp holds the portable table and
// decides which table the process uses. Pure C++.
#pragma once

#include <cstdint>

#include "strided.h"

namespace flowkern::simd {

using ScalarPow = double (*)(double, double);

// The unit-stride arrays of one run of BPR links, element 0 first. out may
// be one of the inputs itself (same start); no other overlap is allowed.
struct BprRun {
    double *out;
    const double *flows;
    const double *capacity;
    const double *fftime;
    const double *alpha;
    const double *beta;
};

struct KernelTable {
    const char *name;  // "scalar", "avx2", "avx512"
    int lanes;         // of one vector
    // Lanes that the in-cache pow and BPR compute together, in one group of
    // one or two vectors: the lane positions a special value is moved
    // through to check them.
    int group_lanes;

    // out[i] = pow(x[i], y[i]) for 0 <= i < n, with the bits of `scalar`
    // where `scalar` is the pow this width reproduces; lanes outside its
    // exact region are computed by `scalar`. out may be x or y itself.
    void (*pow)(const double *x, const double *y, double *out, int64_t n, ScalarPow scalar);

    // out[i] = fftime[i] * (1 + alpha[i] * pow(flows[i] / capacity[i], beta[i]))
    // for 0 <= i < n, every operation rounded on its own, the operands of
    // every product in that order (a NaN result carries the first NaN
    // operand's payload, as the plain C expression does). Stops at the first
    // capacity equal to zero and returns its index, leaving it and every
    // later element unwritten; returns n when every element was written.
    int64_t (*bpr)(const BprRun &run, int64_t n, ScalarPow scalar);

    // The same bits for arrays read from memory rather than cache: each
    // input is prefetched some blocks ahead of the links being computed.
    int64_t (*bpr_from_memory)(const BprRun &run, int64_t n, ScalarPow scalar);

    // The same with non-temporal stores into out, for outputs too large to
    // stay in cache that overlap no input: out must be aligned to the
    // vector's size. Ends with a store fence, so that the results are
    // ordered before whatever the caller publishes next.
    int64_t (*bpr_streaming)(const BprRun &run, int64_t n, ScalarPow scalar);

    // The row sums of the two contiguous layouts. Each sums rows [begin, end)
    // of a matrix whose data address and strides are whole, aligned doubles
    // into totals[begin .. end), each total privately (totals share no memory
    // with the matrix) and stored once. Every total is the chain
    // ((+0.0 + m[i,0]) + m[i,1]) + ... in ascending column order: a vector
    // lane carries one row's chain, so the totals are bitwise those of the
    // one-row-at-a-time loop. Precondition: m.cols > 0.
    // Column stride 8 bytes: each row contiguous (C order).
    void (*sum_contiguous_rows)(const StridedVector &totals, const StridedMatrix &m,
                                int64_t begin, int64_t end);
    // Row stride 8 bytes: adjacent rows adjacent in memory (Fortran order).
    void (*sum_contiguous_columns)(const StridedVector &totals, const StridedMatrix &m,
                                   int64_t begin, int64_t end);

    // Whether the three BPR entries take runs of links whose betas share a
    // whole number 1..16 by the integer path (integer_power_lanes.h), which
    // gives the C library's bits only in the default floating-point
    // environment: round to nearest, no flush-to-zero or denormals-are-zero.
    bool whole_beta;
    // The same width without that path, for calls made in any other
    // environment and for a process whose pow the path's self-check refuses;
    // the table itself when it has no such path.
    const KernelTable *without_whole_beta;
};

// The tables of the per-width files, for a CPU that runs them (dispatch.h
// says which).
const KernelTable *avx2_kernel_table();
const KernelTable *avx512_kernel_table();

}  // namespace flowkern::simd
