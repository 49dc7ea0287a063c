// Matching of a buffer's struct-syntax format string against an expected element.
// Pure C++: the Python face turns a failure into ValueError with the message.
#pragma once

#include <string>

#include "element_descriptor.h"

namespace flowkern {

// Returns an empty string when `format` (NUL-terminated) describes exactly one
// `expected` element at offset 0; otherwise the text of the ValueError to raise.
// One pass, no allocation on success.
std::string match_buffer_format(const char *format, const ElementDescriptor &expected);

}  // namespace flowkern
