// The boundary between the interpreter and the C++ body of a module function.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>

#include "function_table.h"

namespace flowkern {

using ModuleFunctionBody = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames);

// Called in a catch-all handler: rethrows the exception being handled when it
// is the forced unwind of an ending thread. The C++ runtime matches that
// unwind to abi::__forced_unwind although it carries no C++ exception object,
// so the handler's reference is bound to address 0 and never read (hence no
// null check here in sanitizer builds). Not current_exception(), which is
// empty for it too: destroying the exception_ptr it returns calls a libstdc++
// function of GCC 11 and later (CXXABI_1.3.13) that the oldest supported
// systems lack.
__attribute__((no_sanitize("null"))) inline void rethrow_if_forced_unwind()
{
    try {
        throw;
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
    }
}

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
        rethrow_if_forced_unwind();
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    const FunctionDescriptor &function = function_table[Id];
    return fail_at(function, function.binding_line);
}

}  // namespace flowkern
