// One descriptor per module function: its names and every line at which one
// of its failures is reported. The bodies read their failure sites from here.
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

struct FunctionDescriptor {
    const char *name;   // plain name, for the binding messages
    const char *label;  // "flowkern." + name, for every traceback entry
    const char *file;   // "bpr" or "flowkern"
    int binding_line;
    int parameter_count;
    NameId parameters[kMaxParameters];
    int parameter_lines[kMaxParameters];  // where converting each parameter fails
    int work_line;                        // pure_python's arithmetic
    int allocation_line;                  // the np.zeros(...) of the allocating functions
    int output_line;                      // acquiring the allocated output's view
    int length_check_line;                // refusing arrays too short for the output
    int kernel_line;    // the kernel call: its failure, or a signal that arrived during it
    int division_line;  // bpr_cython's division, where a zero capacity fails
};

extern const FunctionDescriptor function_table[kFunctionCount];

inline PyObject *parameter_name(const FunctionDescriptor &function, int position)
{
    return name(function.parameters[position]);
}

// Adds the function's traceback entry at `line` to the pending exception and
// returns null, for `return fail_at(...)` at every failure site.
PyObject *fail_at(const FunctionDescriptor &function, int line);

}  // namespace flowkern
