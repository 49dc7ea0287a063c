// Traceback entries for failure sites, and reports of exceptions that cannot be raised.
#pragma once

#include "py_ref.h"

namespace flowkern {

// Adds one entry, printed as `File "<file>", line <line>, in <label>`, to the
// traceback of the pending exception. If the entry cannot be made, the pending
// exception stands unchanged.
void add_traceback_entry(const char *label, const char *file, int line);

// Prints the pending exception in full (recording it as sys.last_value), then
// hands it to the unraisable hook with `label` as the context; clears it.
void write_unraisable(const char *label);

}  // namespace flowkern
