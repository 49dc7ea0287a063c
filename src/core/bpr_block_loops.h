// The loops of a contiguous BPR block around its powers. Included by
// bpr_kernel.cpp, built for any x86-64 or other target, and by
// bpr_block_avx2.cpp, built for AVX2; each copy has internal linkage, so the
// two builds never mix.
#pragma once

#include <cstdint>

namespace flowkern {

namespace {

// The last three steps of one element: p = pow(flows / capacity, beta)
// times alpha, plus one, times fftime. Every operation is rounded on its
// own, in this order; the build forbids contraction into fused multiply-adds.
inline double finish(double power, double alpha, double fftime)
{
    double p = power * alpha;
    p = p + 1.0;
    return p * fftime;
}

// ratio[j] = flows[j] / capacity[j] for j < n; returns the index of the
// first zero capacity, or n. Every quotient is formed, also past a zero (into
// the block's scratch array only), so that the loop has no early exit and
// vectorises; the zero itself is looked for only in a block that has one.
inline int64_t quotients_before_zero_loop(const double *flows, const double *capacity,
                                          double *ratio, int64_t n)
{
    int zeros = 0;
    for (int64_t j = 0; j < n; j++) {
        ratio[j] = flows[j] / capacity[j];
        zeros |= capacity[j] == 0.0;
    }
    if (zeros == 0)
        return n;
    int64_t j = 0;
    while (capacity[j] != 0.0)
        j++;
    return j;
}

// out[j] = finish(power[j], alpha[j], fftime[j]) for j < n. out may be
// alpha or fftime itself: each element is read before it is written.
inline void finish_block_loop(const double *power, const double *alpha, const double *fftime,
                              double *out, int64_t n)
{
    for (int64_t j = 0; j < n; j++)
        out[j] = finish(power[j], alpha[j], fftime[j]);
}

}  // namespace

// The AVX2 builds (bpr_block_avx2.cpp, x86-64 only): only on a CPU for
// which vector_pow_cpu_supported() holds.
int64_t quotients_before_zero_avx2(const double *flows, const double *capacity, double *ratio,
                                   int64_t n);
void finish_block_avx2(const double *power, const double *alpha, const double *fftime, double *out,
                       int64_t n);

}  // namespace flowkern
