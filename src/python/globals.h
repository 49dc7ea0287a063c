// Call-time lookup of module globals, falling back to the builtins.
#pragma once

#include "module_state.h"

namespace flowkern {

// New reference to the module global `id`, else to the builtin of that name;
// null with NameError "name '%U' is not defined" when neither exists. `site`
// keeps what the lookup found while the namespace stays unchanged.
PyObject *get_module_global(NameId id, LookupSite site);
PyObject *get_builtin(PyObject *name);

// Starts tracking changes of the module namespace (called once it is held).
int watch_namespace();

}  // namespace flowkern
