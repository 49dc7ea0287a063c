// Traceback entries for failure sites.
#pragma once

#include "py_ref.h"

namespace flowkern {

// Adds one entry, printed as `File "<file>", line <line>, in <label>`, to the
// traceback of the pending exception. If the entry cannot be made, the pending
// exception stands unchanged.
void add_traceback_entry(const char *label, const char *file, int line);

}  // namespace flowkern
