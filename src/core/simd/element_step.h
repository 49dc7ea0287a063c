// The BPR element step one link at a time, for every file that needs it:
// the scalar kernels, the strided and index-order paths of bpr_kernel.cpp
// and the per-width files (links of a block with a zero capacity). Each
// includer gets its own internal copy (anonymous namespace), so a copy built
// with -m flags never stands in for the baseline one.
#pragma once

#include <cstdint>

#include "in_order.h"
#include "kernel_table.h"

namespace flowkern::simd {

namespace {

// The last three steps: p = pow(flows / capacity, beta) times alpha, plus
// one, times fftime, each rounded on its own, in the order of the formula.
inline double finish(double power, double alpha, double fftime)
{
    double p = mul_in_order(power, alpha);
    p = p + 1.0;
    return mul_in_order(p, fftime);
}

// Links [0, n) of a run one at a time with `pow`: the index of the first
// zero capacity, or n.
inline int64_t bpr_steps(const BprRun &r, int64_t n, ScalarPow pow)
{
    for (int64_t i = 0; i < n; i++) {
        double capacity = r.capacity[i];
        if (capacity == 0.0)
            return i;
        double power = pow(r.flows[i] / capacity, r.beta[i]);
        r.out[i] = finish(power, r.alpha[i], r.fftime[i]);
    }
    return n;
}

}  // namespace

}  // namespace flowkern::simd
