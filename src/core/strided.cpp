// Byte intervals touched by strided float64 arrays, for the kernels' overlap tests.
#include "strided.h"

#include <algorithm>

namespace flowkern {

namespace {

// Offsets of the first and the last element along one dimension, lowest first.
struct OffsetRange {
    int64_t low;
    int64_t high;
};

OffsetRange offset_range(int64_t extent, int64_t stride)
{
    int64_t last = (extent - 1) * stride;
    return {std::min<int64_t>(0, last), std::max<int64_t>(0, last)};
}

ByteSpan span_from(const char *data, int64_t low, int64_t high)
{
    // Unsigned arithmetic: the offsets may be negative and wrap is well defined.
    uintptr_t base = reinterpret_cast<uintptr_t>(data);
    return {base + static_cast<uintptr_t>(low),
            base + static_cast<uintptr_t>(high) + sizeof(double)};
}

}  // namespace

ByteSpan byte_span(const StridedVector &v)
{
    if (v.length <= 0 || v.data == nullptr)
        return {0, 0};
    OffsetRange r = offset_range(v.length, v.stride);
    return span_from(v.data, r.low, r.high);
}

ByteSpan byte_span(const StridedMatrix &m)
{
    if (m.rows <= 0 || m.cols <= 0 || m.data == nullptr)
        return {0, 0};
    OffsetRange rows = offset_range(m.rows, m.row_stride);
    OffsetRange cols = offset_range(m.cols, m.col_stride);
    return span_from(m.data, rows.low + cols.low, rows.high + cols.high);
}

}  // namespace flowkern
