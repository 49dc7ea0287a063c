// Process-wide state made by the module's initialisation and read by every call.
// All of it is guarded by the interpreter lock.
#pragma once

#include "py_ref.h"

// The caches below are guarded by the interpreter lock alone.
#ifdef Py_GIL_DISABLED
#error "flowkern relies on the interpreter lock; free-threaded CPython is not supported"
#endif

namespace flowkern {

// Names used for keyword binding and attribute lookups, interned once with
// their hashes computed, so that dictionary lookups compare by identity first.
enum NameId {
    kNameCongestedTime,
    kNameCongestedTimes,
    kNameLinkFlows,
    kNameCapacity,
    kNameFftime,
    kNameAlpha,
    kNameBeta,
    kNameCores,
    kNameTotals,
    kNameMultiples,
    kNameNp,
    kNameNumpy,
    kNameZeros,
    kNameShape,
    kNameFloat64,
    kNameRange,
    kNameFlowkern,
    kNameCount
};

struct ModuleState {
    PyObject *module = nullptr;      // strong; held from the exec step on
    PyObject *namespace_ = nullptr;  // strong; the module's __dict__
    PyObject *builtins = nullptr;    // strong; the builtins module
    PyObject *names[kNameCount] = {};
    PyObject *float_one = nullptr;
    PyObject *int_zero = nullptr;
};

extern ModuleState module_state;

inline PyObject *name(NameId id)
{
    return module_state.names[id];
}

}  // namespace flowkern
