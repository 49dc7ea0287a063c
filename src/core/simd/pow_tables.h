// Tables and constants of the table-driven double-precision pow: log(x)
// from 128 subintervals of [0x1.69555p-1, 0x1.69555p+0) and exp from
// 2^(k/128). The values are those of the process's C library (glibc 2.28
// and later), which takes them from Arm's optimized-routines; see
// THIRD_PARTY_NOTICES.
#pragma once

#include <cstdint>

namespace flowkern::pow_data {

// One subinterval of the log table: 1/c, log(c) rounded to a multiple of
// 2^-56 or coarser, and the rest of log(c). The unused slot makes a row 32
// bytes, so that one aligned 256-bit load brings all of it.
struct PowLogEntry {
    double invc;
    double pad;
    double logc;
    double logctail;
};

// Subtracted from the bits of x so that the 128 table intervals line up
// with the top seven mantissa bits: x = 2^k * z with z in [OFF, 2 OFF).
inline constexpr uint64_t kPowLogOffset = 0x3fe6955500000000;

extern const double kPowLn2hi;
extern const double kPowLn2lo;
extern const double kPowLogPoly[7];  // log1p(r) - r ~= sum A[j] r^(j+2), A[0] = -0.5
extern const PowLogEntry kPowLogTable[128];

extern const double kExpInvLn2N;    // 128 / ln 2
extern const double kExpNegLn2hiN;  // -ln 2 / 128, high part
extern const double kExpNegLn2loN;  // low part
extern const double kExpPoly[4];    // exp(r) - 1 - r ~= C2 r^2 + C3 r^3 + C4 r^4 + C5 r^5
extern const double kExpShift;      // 0x1.8p52: adding it rounds to an integer
// 2^(j/128) ~= scale * (1 + tail): tab[2j] holds the bits of tail, tab[2j+1]
// the bits of scale minus j << 45, so that adding k << 45 gives 2^(k/128).
extern const uint64_t kExpTable[256];

}  // namespace flowkern::pow_data
