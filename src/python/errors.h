// Traceback entries for failure sites, and the signals that arrive during a call.
#pragma once

#include "py_ref.h"

namespace flowkern {

// Adds one entry, printed as `File "<file>", line <line>, in <label>`, to the
// traceback of the pending exception. If the entry cannot be made, the pending
// exception stands unchanged.
void add_traceback_entry(const char *label, const char *file, int line);

// Adds a note (BaseException.add_note) formatted as PyUnicode_FromFormat does
// to the pending exception; its type, message and traceback stay as they are.
// If the note cannot be added, the exception stands without it.
void add_exception_note(const char *format, ...);

// Runs the Python handlers of signals that arrived while a kernel ran: a call
// that released the lock has given the interpreter no chance to, and the caller
// must see the handler's exception (KeyboardInterrupt for Ctrl-C) as the
// outcome of the call, whatever the call itself raised. An exception pending
// from the call becomes the __context__ of the handler's. Returns -1 when a
// handler raised, 0 otherwise (any pending exception left as it was).
int run_signal_handlers();

}  // namespace flowkern
