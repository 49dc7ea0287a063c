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

namespace detail {

// Offsets of the first and the last element along one dimension, lowest first.
struct OffsetRange {
    int64_t low;
    int64_t high;
};

inline OffsetRange offset_range(int64_t extent, int64_t stride)
{
    int64_t last = (extent - 1) * stride;
    return {last < 0 ? last : 0, last > 0 ? last : 0};
}

inline ByteSpan span_from(const char *data, int64_t low, int64_t high)
{
    // Unsigned arithmetic: the offsets may be negative and wrap is well defined.
    uintptr_t base = reinterpret_cast<uintptr_t>(data);
    return {base + static_cast<uintptr_t>(low),
            base + static_cast<uintptr_t>(high) + sizeof(double)};
}

}  // namespace detail

// Inline: the kernels' overlap tests run on every call, small ones included.
inline ByteSpan byte_span(const StridedVector &v)
{
    if (v.length <= 0 || v.data == nullptr)
        return {0, 0};
    detail::OffsetRange r = detail::offset_range(v.length, v.stride);
    return detail::span_from(v.data, r.low, r.high);
}

inline ByteSpan byte_span(const StridedMatrix &m)
{
    if (m.rows <= 0 || m.cols <= 0 || m.data == nullptr)
        return {0, 0};
    detail::OffsetRange rows = detail::offset_range(m.rows, m.row_stride);
    detail::OffsetRange cols = detail::offset_range(m.cols, m.col_stride);
    return detail::span_from(m.data, rows.low + cols.low, rows.high + cols.high);
}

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
