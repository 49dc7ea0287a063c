#include "globals.h"

namespace flowkern {

namespace {

#if PY_VERSION_HEX >= 0x030C0000
// Interpreters from 3.12 on tell changes of a dictionary through a watcher; the
// generation advances on every event of the namespace, invalidating the caches.
int on_namespace_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *)
{
    module_state.namespace_generation += 1;
    return 0;
}

// 0 when no way of telling changes is available: such lookups are not cached.
uint64_t namespace_version()
{
    return module_state.namespace_watcher >= 0 ? module_state.namespace_generation : 0;
}
#else
uint64_t namespace_version()
{
    // Every mutation of a dictionary gives it a new, process-unique tag.
    return reinterpret_cast<PyDictObject *>(module_state.namespace_)->ma_version_tag;
}
#endif

}  // namespace

int watch_namespace()
{
#if PY_VERSION_HEX >= 0x030C0000
    int &watcher = module_state.namespace_watcher;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(on_namespace_event);
        if (watcher < 0) {
            // Out of watcher slots: lookups simply go uncached.
            PyErr_Clear();
            return 0;
        }
    }
    module_state.namespace_generation += 1;
    return PyDict_Watch(watcher, module_state.namespace_);
#else
    return 0;
#endif
}

PyObject *get_builtin(PyObject *name)
{
    PyObject *value = PyObject_GetAttr(module_state.builtins, name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

PyObject *get_module_global(NameId id, LookupSite site)
{
    GlobalLookupCache &cache = module_state.lookups[site];
    if (module_state.namespace_ == nullptr) {
        // A function of a module whose initialisation failed: it has no namespace.
        return get_builtin(name(id));
    }
    uint64_t version = namespace_version();
    if (version != 0 && cache.filled && cache.namespace_version == version) {
        return cache.value != nullptr ? Py_NewRef(cache.value) : get_builtin(name(id));
    }
    PyObject *value = PyDict_GetItemWithError(module_state.namespace_, name(id));
    if (value == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    cache.namespace_version = version;
    cache.value = value;
    cache.filled = true;
    return value != nullptr ? Py_NewRef(value) : get_builtin(name(id));
}

}  // namespace flowkern
