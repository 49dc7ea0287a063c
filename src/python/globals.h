// Call-time lookup of module globals, falling back to the builtins.
#pragma once

#include <cstdint>

#include "module_state.h"

namespace flowkern {

// What one call site found last time, valid while the namespace is unchanged.
struct GlobalLookupCache {
    uint64_t namespace_version = 0;
    PyObject *value = nullptr;  // borrowed from the namespace; null for "absent"
    bool filled = false;
};

// New reference to the module global `id`, else to the builtin of that name;
// null with NameError "name '%U' is not defined" when neither exists.
PyObject *get_module_global(NameId id, GlobalLookupCache &cache);
PyObject *get_builtin(PyObject *name);

// Starts tracking changes of the module namespace (called once it is held).
int watch_namespace();

}  // namespace flowkern
