// Plain strided descriptions of float64 arrays, as the kernels receive them.
// No Python.h: the kernels and their tests use these without an interpreter.
#pragma once

#include <cstdint>
#include <cstring>

namespace flowkern {

// Element i is the double at data + i * stride (bytes; either sign, any size).
struct StridedVector {
    char *data;
    int64_t length;
    int64_t stride;
};

// Element (i, j) is the double at data + i * row_stride + j * col_stride.
struct StridedMatrix {
    char *data;
    int64_t rows;
    int64_t cols;
    int64_t row_stride;
    int64_t col_stride;
};

// Half-open byte interval [begin, end) touched by an array; empty when begin == end.
struct ByteSpan {
    uintptr_t begin;
    uintptr_t end;
};

ByteSpan byte_span(const StridedVector &v);
ByteSpan byte_span(const StridedMatrix &m);

// Element access that tolerates unaligned views (a buffer need not align its doubles).
inline double load_double(const char *p)
{
    double value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

inline void store_double(char *p, double value)
{
    std::memcpy(p, &value, sizeof value);
}

inline bool spans_overlap(ByteSpan a, ByteSpan b)
{
    return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

}  // namespace flowkern
