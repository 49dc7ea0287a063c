// The integer path for whole-number betas in plain C++, one link at a time,
// for the portable table on targets with a hardware fused multiply-add
// (AArch64, for one). Pure C++.
#pragma once

#include <cstdint>

#include "kernel_table.h"

namespace flowkern::simd {

// Whether this build has the portable integer path: std::fma is then one
// instruction (the compiler says so with __FP_FAST_FMA).
#if defined(__FP_FAST_FMA)
inline constexpr bool kPortableWholeBeta = true;
#else
inline constexpr bool kPortableWholeBeta = false;
#endif

// bpr_steps with x^n by the integer path for links whose beta is a whole
// number 1..16 and whose x^n it keeps, `pow` for every other link. Only for
// round to nearest without flush-to-zero (dispatch.cpp decides per call).
int64_t portable_bpr_whole_steps(const BprRun &run, int64_t n, ScalarPow pow);

}  // namespace flowkern::simd
