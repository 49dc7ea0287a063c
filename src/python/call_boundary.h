// The boundary between the interpreter and the C++ body of a module function.
#pragma once

#include <exception>
#include <new>

#include "function_table.h"

namespace flowkern {

using ModuleFunctionBody = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames);

// What the method tables hold for each module function: its body, behind a
// frame that no C++ exception crosses into the interpreter. The bodies turn
// the failures they can place into exceptions at their own sites; an
// exception that still escapes one (an allocation made by the standard
// library, say) becomes MemoryError, or SystemError for any other, with the
// function's entry at its definition line.
//
// The one unwind let through is the forced unwind of a thread that the
// finalising interpreter ends (see holds_interpreter_lock): it must go on to
// the thread's start, through the interpreter's frames as through ours, so
// this frame is not noexcept (that would end the process in std::terminate).
template <ModuleFunctionBody Body, FunctionId Id>
PyObject *call_boundary(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    try {
        return Body(self, args, nargs, kwnames);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        // The forced unwind carries no C++ exception object (so a handler for
        // abi::__forced_unwind would bind a reference to nothing): it is what
        // leaves current_exception empty here.
        if (!std::current_exception()) {
            throw;
        }
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    const FunctionDescriptor &function = function_table[Id];
    return fail_at(function, function.binding_line);
}

}  // namespace flowkern
