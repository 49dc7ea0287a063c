// Bit patterns of doubles, for the bitwise comparisons of the native tests
// and the pow tool.
#pragma once

#include <bit>
#include <cstdint>

inline uint64_t bits(double x)
{
    return std::bit_cast<uint64_t>(x);
}

inline double from_bits(uint64_t b)
{
    return std::bit_cast<double>(b);
}
