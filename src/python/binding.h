// Binding of call arguments to a module function's parameters, and the
// conversion of `cores`.
#pragma once

#include <cstdint>

#include "function_table.h"

namespace flowkern {

// The bound values of one call: one strong reference to each, from binding
// until the call returns.
//
// The values in a vector call's argument array are only lent: a caller such
// as functools.partial passes its stored arguments without references of
// the callee's own, and Python code that the call runs (`cores`'s __int__,
// an exporter, an operator of pure_python) may replace the partial's state
// and free them. Holding them costs one reference count each way per value,
// in a fixed array with no allocation.
class BoundArguments {
public:
    BoundArguments() = default;
    BoundArguments(const BoundArguments &) = delete;
    BoundArguments &operator=(const BoundArguments &) = delete;
    // Dropping the last reference to a value runs its __del__: not noexcept
    // (see OwnedRef), and nothing is dropped on a thread being ended.
    ~BoundArguments() noexcept(false)
    {
        if (count_ == 0 || !holds_interpreter_lock()) {
            return;
        }
        for (int i = 0; i < count_; ++i) {
            Py_DECREF(values_[i]);
        }
    }

    PyObject *operator[](int position) const { return values_[position]; }

private:
    friend int bind_arguments(const FunctionDescriptor &, PyObject *const *, Py_ssize_t,
                              PyObject *, BoundArguments &);
    PyObject *values_[kMaxParameters];
    int count_ = 0;  // values held; 0 until binding succeeds
};

// Binds a vector call to the function's parameters: `args` holds the `nargs`
// positional values followed by the values of the keywords named in
// `kwnames` (a tuple, or null). On success `bound` holds every parameter's
// value and returns 0; otherwise -1 with TypeError set and nothing held. The
// caller adds the traceback entry.
int bind_arguments(const FunctionDescriptor &function, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames, BoundArguments &bound);

// Signed 32-bit value of `object` through int() semantics (the __int__ slot;
// __index__ is not consulted). -1 with an exception set means failure.
int32_t to_int32(PyObject *object);

// Converts `cores` of the bound arguments `arg` into `c` when the function's
// descriptor converts it at the point `when`, and does nothing otherwise.
// False, with the function's traceback entry and note, when it fails.
bool convert_cores(const FunctionDescriptor &function, CoresConversion when,
                   const BoundArguments &arg, int32_t &c);

}  // namespace flowkern
