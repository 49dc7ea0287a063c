// The integer path one link at a time: the operations of
// integer_power_lanes.h (docs/exactness.md has the argument), with std::fma
// for the error terms.
#include "whole_power_portable.h"

#include <bit>
#include <cmath>

#include "element_step.h"
#include "whole_power_window.h"

namespace flowkern::simd {

namespace {

// x^beta by the integer path where it keeps the result, else pow.
double whole_power_or_pow(double x, double beta, ScalarPow pow)
{
    using namespace whole_power;
    if (!(beta >= 1.0 && beta <= kHighestPower))
        return pow(x, beta);
    const int n = static_cast<int>(beta);
    if (static_cast<double>(n) != beta)
        return pow(x, beta);
    // An even power of x is that of |x|; an odd power of a negative x goes
    // to pow.
    const double a = n % 2 == 0 ? std::fabs(x) : x;
    if (std::bit_cast<uint64_t>(a) == 0)
        return 0.0;
    double hi = a, lo = 0.0;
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
            p = hi * a;
            e = std::fma(hi, a, -p);
            e = std::fma(lo, a, e);
            hi = p + e;
            lo = e - (hi - p);
        }
    }
    const int64_t hb = std::bit_cast<int64_t>(hi);
    if (hb < static_cast<int64_t>(kLowestKept) || hb > static_cast<int64_t>(kHighestKept))
        return pow(x, beta);
    const double binade =
        std::bit_cast<double>(static_cast<uint64_t>(hb - 1) & 0x7ff0000000000000);
    if (!(std::fabs(lo) < binade * kKeepBelow))
        return pow(x, beta);
    return hi;
}

}  // namespace

int64_t portable_bpr_whole_steps(const BprRun &r, int64_t n, ScalarPow pow)
{
    for (int64_t i = 0; i < n; i++) {
        double capacity = r.capacity[i];
        if (capacity == 0.0)
            return i;
        double power = whole_power_or_pow(r.flows[i] / capacity, r.beta[i], pow);
        r.out[i] = finish(power, r.alpha[i], r.fftime[i]);
    }
    return n;
}

}  // namespace flowkern::simd
