// Every failure site of the module, as data: one descriptor per module function
// with its names and every line at which one of its failures is reported, and
// the sites of the initialisation steps and of view acquisition. The code
// reads its failure sites from here.
#pragma once

#include "module_state.h"

namespace flowkern {

enum FunctionId {
    kPurePython,
    kBprNewArray,
    kBpr,
    kBprCython,
    kSumAxis1ParallelPreAllocated,
    kSumAxis1Parallel,
    kSumAxis1PreAllocated,
    kSumAxis1Cython,
    kSumAxis1CythonSingleThread,
    kFunctionCount
};

inline constexpr int kMaxParameters = 7;
inline constexpr int kNoLine = 0;

// When `cores`, always the last parameter, is converted: never (the function
// has none), before any array is touched, or after the arrays' views.
enum class CoresConversion { kNone, kBeforeArrays, kAfterArrays };

struct FunctionDescriptor {
    const char *name;   // plain name, for the binding messages
    const char *label;  // "flowkern." + name, for every traceback entry
    const char *file;   // "bpr" or "flowkern"
    int binding_line;   // also where the module body defines the function
    int parameter_count;
    NameId parameters[kMaxParameters];
    int parameter_lines[kMaxParameters];  // where converting each parameter fails
    CoresConversion cores;
    int work_line;          // pure_python's arithmetic
    int allocation_line;    // the np.zeros(...) of the allocating functions
    int output_line;        // acquiring the allocated output's view
    int length_check_line;  // refusing arrays too short for the output
    int kernel_line;        // the kernel call: its failure, or a signal that arrived during it
    int division_line;      // bpr_cython's division, where a zero capacity fails
};

extern const FunctionDescriptor function_table[kFunctionCount];

inline PyObject *parameter_name(const FunctionDescriptor &function, int position)
{
    return name(function.parameters[position]);
}

inline int cores_position(const FunctionDescriptor &function)
{
    return function.parameter_count - 1;
}

// Adds the function's traceback entry at `line` to the pending exception and
// returns null, for `return fail_at(...)` at every failure site.
PyObject *fail_at(const FunctionDescriptor &function, int line);

// The same for a parameter whose conversion (its view, or `cores`) failed: the
// entry at that parameter's line, and a note on the exception that names the
// parameter and the function.
PyObject *fail_converting(const FunctionDescriptor &function, int position);

// The failure sites outside the module functions.
enum SiteId {
    kSiteInitialisation,    // the exec step's own set-up
    kSiteRangeLookup,       // the builtin `range` looked up at initialisation
    kSiteViewTypes,         // making the internal view types ready
    kSiteNumpyImport,       // the first import of NumPy as `np`
    kSiteNumpyImportAgain,  // the second import, rebinding `np`
    kSiteViewOwner,         // a buffer request refused: the owner's entry
    kSiteViewAcquire,       // a buffer request refused: the acquisition's entry
    kSiteCount
};

struct FailureSite {
    const char *label;
    const char *file;
    int line;
};

extern const FailureSite failure_sites[kSiteCount];

// Adds the entry of `site` to the pending exception.
void add_site_entry(SiteId site);

}  // namespace flowkern
