// (x, y) pairs for pow as the BPR kernel meets them, drawn from a counter so
// that any range of sample numbers can be checked on its own thread and
// reproduced: x = flows / capacity with flows in [0, 10 capacity), x
// log-uniform over 2^-60..2^60, or zero flows; y = 4, an integer 1 to 8 or a
// real in [0.5, 10].
#pragma once

#include <cstdint>
#include <cstring>

namespace flowkern::testing {

inline uint64_t mix64(uint64_t z)
{
    z += 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// A double uniform in [0, 1) from the top 53 bits.
inline double unit(uint64_t r)
{
    return static_cast<double>(r >> 11) * 0x1p-53;
}

struct PowSample {
    double x;
    double y;
};

inline PowSample bpr_pow_sample(uint64_t seed, uint64_t index)
{
    uint64_t r0 = mix64(seed ^ mix64(index));
    uint64_t r1 = mix64(r0);
    uint64_t r2 = mix64(r1);
    PowSample s;
    switch (r0 % 64) {
    case 0:  // zero flows
        s.x = 0.0;
        break;
    default:
        if (r0 % 2 == 0) {
            // Flows over capacity, divided as the kernel divides.
            double capacity = 100.0 + unit(r1) * 9900.0;
            double flows = unit(r2) * 10.0 * capacity;
            s.x = flows / capacity;
        } else {
            // Every binade from 2^-60 to 2^60, every mantissa.
            uint64_t exponent = 1023 - 60 + (r1 >> 32) % 120;
            uint64_t bits = (exponent << 52) | (r2 & 0x000fffffffffffff);
            std::memcpy(&s.x, &bits, sizeof s.x);
        }
        break;
    }
    uint64_t r3 = mix64(r2);
    switch ((r3 >> 60) % 3) {
    case 0: s.y = 4.0; break;
    case 1: s.y = static_cast<double>(1 + r3 % 8); break;
    default: s.y = 0.5 + unit(mix64(r3)) * 9.5; break;
    }
    return s;
}

}  // namespace flowkern::testing
