// Description of the element type a typed view expects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flowkern {

struct ElementDescriptor {
    const char *name;
    size_t size;  // bytes
    size_t array_extents[8];
    int32_t array_ndim;
    char group;  // 'R' real, 'C' complex, 'I' signed, 'U' unsigned, 'H' char, 'O' object
    unsigned char is_unsigned;
    int32_t flags;
};

// The one element type of this module: an 8-byte IEEE double.
inline constexpr ElementDescriptor double_descriptor = {"double", 8, {}, 0, 'R', 0, 0};

}  // namespace flowkern
