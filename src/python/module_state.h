// All of the module's interpreter-side state, in one record. The exec step
// (module_init.cpp) sets it up; afterwards calls read it and fill its caches.
#pragma once

#include <cstdint>

#include "py_ref.h"

// Every field below is guarded by the interpreter lock alone.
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

// What one call-time lookup of a module global found last time, valid while
// the namespace is unchanged.
struct GlobalLookupCache {
    uint64_t namespace_version = 0;
    PyObject *value = nullptr;  // borrowed from the namespace; null for "absent"
    bool filled = false;
};

// The places that look a module global up at every call.
enum LookupSite {
    kLookupBprNewArrayZeros,       // the `np` of np.zeros(...) in bpr_new_array
    kLookupBprNewArrayDtype,       // the `np` of its np.float64
    kLookupSumAxis1ParallelZeros,  // the `np` of np.zeros(...) in sum_axis1_parallel
    kLookupSiteCount
};

// The code object of one traceback site, made on its first use.
struct CachedCode {
    const char *label;
    const char *file;
    int line;
    PyObject *code;  // strong
};

// Kept sorted by site, so that a lookup is a binary search; never emptied.
struct CodeCache {
    CachedCode *entries = nullptr;
    Py_ssize_t count = 0;
    Py_ssize_t capacity = 0;
};

// The internal types of the typed views, made ready by the exec step and
// never placed in the namespace.
enum ViewType { kTypeArray, kTypeEnum, kTypeMemoryview, kTypeMemoryviewSlice, kViewTypeCount };

struct ModuleState {
    // Create step: the interpreter the module belongs to; -1 until recorded.
    int64_t interpreter_id = -1;

    // Exec step, in this order.
    PyObject *module = nullptr;      // strong; held from the exec step on
    PyObject *namespace_ = nullptr;  // strong; the module's __dict__
    PyObject *builtins = nullptr;    // strong; the builtins module
    PyObject *names[kNameCount] = {};
    PyObject *float_one = nullptr;
    PyObject *int_zero = nullptr;
    bool entered_plain_key = false;  // this exec step entered sys.modules["flowkern"]
    PyTypeObject *view_types[kViewTypeCount] = {};
    // How changes of the namespace are told, from 3.12 on: a dictionary watcher
    // whose events advance the generation (-1: no watcher slot was free).
    int namespace_watcher = -1;
    uint64_t namespace_generation = 1;

    // Filled by calls.
    GlobalLookupCache lookups[kLookupSiteCount];
    CodeCache traceback_codes;
    // The globals of traceback frames once a failed initialisation has let the
    // namespace go while its functions can still be called.
    PyObject *orphan_globals = nullptr;
};

extern ModuleState module_state;

inline PyObject *name(NameId id)
{
    return module_state.names[id];
}

}  // namespace flowkern
