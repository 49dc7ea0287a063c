// Binding of call arguments to a module function's parameters, and the
// conversion of `cores`.
#pragma once

#include <cstdint>

#include "function_table.h"

namespace flowkern {

// Fills values[0 .. parameter_count) from a vector call: `args` holds the
// `nargs` positional values followed by the values of the keywords named in
// `kwnames` (a tuple, or null). The caller owns that array until the call
// returns, so the bound values stay alive whatever Python code runs during the
// call frees elsewhere. Returns 0, or -1 with TypeError set; the caller adds
// the traceback entry.
int bind_arguments(const FunctionDescriptor &function, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames, PyObject **values);

// Signed 32-bit value of `object` through int() semantics (the __int__ slot;
// __index__ is not consulted). -1 with an exception set means failure.
int32_t to_int32(PyObject *object);

// Converts `cores` of the bound arguments `arg` into `c` when the function's
// descriptor converts it at the point `when`, and does nothing otherwise.
// False, with the function's traceback entry and note, when it fails.
bool convert_cores(const FunctionDescriptor &function, CoresConversion when, PyObject *const *arg,
                   int32_t &c);

}  // namespace flowkern
