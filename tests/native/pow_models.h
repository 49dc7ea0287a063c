// Scalar models of the table-driven pow, for the tests and the witness
// search: the FMA variant as the vector code computes it, one lane at a
// time, and the same algorithm built without contraction (only the three
// fused operations that its source writes out). Outside the main path both
// return std::pow.
#pragma once

#include <cmath>
#include <cstdint>

#include "bits.h"
#include "simd/pow_tables.h"

namespace flowkern::testing {

// Whether the main path computes pow(x, y): x positive normal, 2^-65 <= |y| < 2^63.
inline bool model_region(double x, double y)
{
    uint64_t ix = bits(x);
    uint64_t ay = bits(y) & 0x7fffffffffffffff;
    return ix >= 0x0010000000000000 && ix < 0x7ff0000000000000 && ay >= 0x3be0000000000000 &&
           ay < 0x43e0000000000000;
}

template <bool Contracted>
double model_pow(double x, double y)
{
    using namespace pow_data;
    if (!model_region(x, y))
        return std::pow(x, y);
    // a * b + c, fused in the contracted build, two roundings otherwise.
    auto madd = [](double a, double b, double c) {
        return Contracted ? std::fma(a, b, c) : a * b + c;
    };

    uint64_t ix = bits(x);
    uint64_t tmp = ix - kPowLogOffset;
    const PowLogEntry &e = kPowLogTable[(tmp >> 45) % 128];
    double kd = static_cast<double>(static_cast<int64_t>(tmp) >> 52);
    double z = from_bits(ix - (tmp & 0xfff0000000000000));
    const double *a = kPowLogPoly;

    double r = std::fma(z, e.invc, -1.0);
    double t1 = madd(kd, kPowLn2hi, e.logc);
    double t2 = t1 + r;
    double lo1 = madd(kd, kPowLn2lo, e.logctail);
    double lo2 = t1 - t2 + r;
    double ar = a[0] * r;
    double ar2 = r * ar;
    double ar3 = r * ar2;
    double hi = t2 + ar2;
    double lo3 = std::fma(ar, r, -ar2);
    double lo4 = t2 - hi + ar2;
    double q = madd(ar2, madd(ar2, madd(r, a[6], a[5]), madd(r, a[4], a[3])), madd(r, a[2], a[1]));
    double lo = madd(ar3, q, lo1 + lo2 + lo3 + lo4);
    double lhi = hi + lo;
    double llo = hi - lhi + lo;

    double ehi = y * lhi;
    double elo = madd(y, llo, std::fma(y, lhi, -ehi));
    uint64_t abstop = (bits(ehi) >> 52) & 0x7ff;
    if (abstop < 0x3c9)
        return 1.0 + ehi;
    if (abstop >= 0x408)
        return std::pow(x, y);

    double kz = madd(kExpInvLn2N, ehi, kExpShift);
    uint64_t ki = bits(kz);
    kz -= kExpShift;
    double er = madd(kz, kExpNegLn2loN, madd(kz, kExpNegLn2hiN, ehi));
    er += elo;
    uint64_t idx = 2 * (ki % 128);
    double tail = from_bits(kExpTable[idx]);
    double scale = from_bits(kExpTable[idx + 1] + (ki << 45));
    double r2 = er * er;
    const double *c = kExpPoly;
    double t = madd(r2 * r2, madd(er, c[3], c[2]), madd(r2, madd(er, c[1], c[0]), tail + er));
    return madd(scale, t, scale);
}

inline double model_pow_fma(double x, double y)
{
    return model_pow<true>(x, y);
}
inline double model_pow_uncontracted(double x, double y)
{
    return model_pow<false>(x, y);
}

}  // namespace flowkern::testing
