// One immutable table of kernels per vector width. The per-width files
// (kernels_avx2.cpp, kernels_avx512.cpp) each define one table and export
// one getter; dispatch.cpp decides which table the process uses. Pure C++.
#pragma once

#include <cstdint>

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
    int lanes;

    // out[i] = pow(x[i], y[i]) for 0 <= i < n, with the bits of `scalar`
    // where `scalar` is the pow this width reproduces; lanes outside its
    // exact region are computed by `scalar`. out may be x or y itself.
    void (*pow)(const double *x, const double *y, double *out, int64_t n, ScalarPow scalar);

    // out[i] = fftime[i] * (1 + alpha[i] * pow(flows[i] / capacity[i], beta[i]))
    // in ascending i, every operation rounded on its own, the operands of
    // every product in that order (a NaN result carries the first NaN
    // operand's payload, as the plain C expression does). Stops at the first
    // capacity equal to zero and returns its index, leaving it and every
    // later element unwritten; returns n when every element was written.
    int64_t (*bpr)(const BprRun &run, int64_t n, ScalarPow scalar);

    // The same with non-temporal stores into out, for outputs too large to
    // stay in cache that overlap no input: out must be aligned to the
    // vector's size. Ends with a store fence, so that the results are
    // ordered before whatever the caller publishes next.
    int64_t (*bpr_streaming)(const BprRun &run, int64_t n, ScalarPow scalar);
};

// The tables of the per-width files, for a CPU that runs them (dispatch.h
// says which).
const KernelTable *avx2_kernel_table();
const KernelTable *avx512_kernel_table();

}  // namespace flowkern::simd
