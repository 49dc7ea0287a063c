// x^n for whole n as a double-double, one lane at a time with std::fma: the
// integer path's arithmetic (src/core/simd/integer_power_lanes.h) for the
// tests and the tools, and the distance of x^n from the nearest rounding
// midpoint, which decides whether that path keeps a lane.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace flowkern::testing {

struct DoubleDouble {
    double hi;
    double lo;
};

inline DoubleDouble whole_power_dd(double x, int n)
{
    double hi = x, lo = 0.0;
    int top = 0;
    while ((n >> (top + 1)) != 0)
        top++;
    for (int bit = top - 1; bit >= 0; bit--) {
        double p = hi * hi;
        double e = std::fma(hi, hi, -p);
        e = std::fma(hi + hi, lo, e);
        hi = p + e;
        lo = e - (hi - p);
        if ((n >> bit) & 1) {
            p = hi * x;
            e = std::fma(hi, x, -p);
            e = std::fma(lo, x, e);
            hi = p + e;
            lo = e - (hi - p);
        }
    }
    return {hi, lo};
}

// The spacing of the doubles on lo's side of hi (hi positive, normal).
inline double spacing_towards(double hi, double lo)
{
    return lo < 0.0 ? hi - std::nextafter(hi, 0.0) : std::nextafter(hi, INFINITY) - hi;
}

// How far x^n lies from the nearest midpoint between two doubles, in ULPs
// of its own binade: 0.5 for a double itself. For x > 0 and x^n normal.
inline double midpoint_distance(double x, int n)
{
    DoubleDouble p = whole_power_dd(x, n);
    return 0.5 - std::fabs(p.lo) / spacing_towards(p.hi, p.lo);
}

}  // namespace flowkern::testing
