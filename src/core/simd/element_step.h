// The BPR element step one link at a time, for every file that needs it:
// the scalar kernels, the strided and index-order paths of bpr_kernel.cpp
// and the per-width files (links of a block with a zero capacity). Each
// includer gets its own internal copy (anonymous namespace), so a copy built
// with -m flags never stands in for the baseline one.
#pragma once

#include <cstdint>

#include "kernel_table.h"

namespace flowkern::simd {

namespace {

// a * b with a's NaN when both are NaN. On x86-64 the result of a product of
// two NaNs is the first source operand's; the compiler treats products as
// commutative and may swap them, so the order is written out.
inline double mul_in_order(double a, double b)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__AVX__)
    double r;
    __asm__("vmulsd %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
#else
    __asm__("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
#endif
#else
    return a * b;
#endif
}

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
