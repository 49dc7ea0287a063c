// The integer path's window and range (integer_power_lanes.h, and the
// portable form in whole_power_portable.cpp): which x^n it keeps. Plain
// constants, safe in every file whatever its flags.
#pragma once

#include <cstdint>

namespace flowkern::simd::whole_power {

// Lanes whose x^n lies within 1/32 ULP of a midpoint go to the exact pow.
// The library's own misroundings lie within 0.0098 ULP of one (measured),
// its error bound allows 0.0139.
// A lane is kept when |lo| < (1/2 - 1/32) of the spacing on its side; in
// units of the leading power of two of that spacing's binade,
// (15/32) 2^-52.
inline constexpr double kKeepBelow = 0x1.ep-54;
// Results kept: [2^-92, 2^92], as bit patterns, so that |n log x| <= 64.
inline constexpr uint64_t kLowestKept = 0x3a30000000000000;   // 2^-92
inline constexpr uint64_t kHighestKept = 0x45b0000000000000;  // 2^92
// Whole-number betas taken: 1..16.
inline constexpr int kHighestPower = 16;

}  // namespace flowkern::simd::whole_power
