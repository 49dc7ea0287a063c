// bpr_cython and the entry points bpr and bpr_new_array over it.
#include "bpr_functions.h"

#include "bpr_kernel.h"
#include "binding.h"
#include "errors.h"
#include "globals.h"
#include "output_allocation.h"
#include "views.h"

namespace flowkern {

namespace {

// The views of one BPR call: the output, then the five inputs.
enum BprSlot { kOutput, kLinkFlows, kCapacity, kFftime, kAlpha, kBeta, kBprSlots };
using BprViews = CallViews<kBprSlots>;

// The native entry of bpr_cython. A zero capacity stops the kernel (see
// bpr_kernel.h for what it has written by then) and fails the call: -1 with
// ZeroDivisionError set, carrying bpr_cython's entry at its division.
int bpr_cython_native(const BprViews &views, int32_t cores)
{
    BprArrays arrays = {
        strided_vector(views[kOutput]),   strided_vector(views[kLinkFlows]),
        strided_vector(views[kCapacity]), strided_vector(views[kFftime]),
        strided_vector(views[kAlpha]),    strided_vector(views[kBeta]),
    };
    int64_t zero_capacity;
    if (cores <= 1) {
        zero_capacity = bpr_serial(arrays);
    } else {
        run_without_interpreter_lock(
            [&]() noexcept { zero_capacity = bpr_parallel(arrays, cores); });
    }
    if (zero_capacity == kNoZeroCapacity) {
        return 0;
    }
    const FunctionDescriptor &own = function_table[kBprCython];
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    add_traceback_entry(own.label, own.file, own.division_line);
    return -1;
}

// After the kernel of `function`: 0, or -1 with the exception its caller is to
// see. The kernel's failure (`status` -1) gets the function's entry at the
// kernel call, unless it already carries it (bpr_cython); a signal that arrived
// meanwhile outranks it and gets the same entry.
int finish_kernel_call(const FunctionDescriptor &function, int status)
{
    if (status < 0 && &function != &function_table[kBprCython]) {
        add_traceback_entry(function.label, function.file, function.kernel_line);
    }
    if (run_signal_handlers() < 0) {
        add_traceback_entry(function.label, function.file, function.kernel_line);
        return -1;
    }
    return status;
}

// The kernel reads the first n elements of every input, n the output's length:
// an input that holds fewer (None holds none) is refused before anything runs.
// `input_names` names the inputs in slot order, `output_name` the output.
int check_input_lengths(const BprViews &views, PyObject *output_name, const NameId *input_names)
{
    const Py_ssize_t links = views[kOutput].shape[0];
    for (int slot = kLinkFlows; slot < kBprSlots; ++slot) {
        if (views[slot].shape[0] < links) {
            const Py_ssize_t held = views[slot].shape[0];
            PyErr_Format(PyExc_ValueError, "%U has %zd element%s but %U has %zd",
                         name(input_names[slot - kLinkFlows]), held, held == 1 ? "" : "s",
                         output_name, links);
            return -1;
        }
    }
    return 0;
}

// bpr_cython and bpr: the caller's output and the five inputs in parameter
// order, `cores` converted before or after them as the function's descriptor
// says, then the kernel.
PyObject *bpr_into_caller_output(const FunctionDescriptor &function, PyObject *const *args,
                                 Py_ssize_t nargs, PyObject *kwnames)
{
    BoundArguments arg;
    if (bind_arguments(function, args, nargs, kwnames, arg) < 0) {
        return fail_at(function, function.binding_line);
    }
    int32_t c = 1;
    if (!convert_cores(function, CoresConversion::kBeforeArrays, arg, c)) {
        return nullptr;
    }
    BprViews views(function.binding_line * 100);
    for (int slot = kOutput; slot < kBprSlots; ++slot) {
        if (!views.acquire_1d(slot, arg[slot])) {
            return fail_converting(function, slot);
        }
    }
    if (!convert_cores(function, CoresConversion::kAfterArrays, arg, c)) {
        return nullptr;
    }
    if (check_input_lengths(views, parameter_name(function, 0), &function.parameters[kLinkFlows]) <
        0) {
        return fail_at(function, function.length_check_line);
    }
    if (finish_kernel_call(function, bpr_cython_native(views, c)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject *bpr_cython(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return bpr_into_caller_output(function_table[kBprCython], args, nargs, kwnames);
}

PyObject *bpr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return bpr_into_caller_output(function_table[kBpr], args, nargs, kwnames);
}

PyObject *bpr_new_array(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    const FunctionDescriptor &function = function_table[kBprNewArray];
    BoundArguments arg;
    if (bind_arguments(function, args, nargs, kwnames, arg) < 0) {
        return fail_at(function, function.binding_line);
    }
    int32_t c = 1;
    if (!convert_cores(function, CoresConversion::kBeforeArrays, arg, c)) {
        return nullptr;
    }
    OwnedRef congested_times(
        float64_zeros_for_first_axis(arg[0], kLookupBprNewArrayZeros, kLookupBprNewArrayDtype));
    if (!congested_times) {
        return fail_at(function, function.allocation_line);
    }
    BprViews views(function.binding_line * 100);
    if (!views.acquire_1d(kOutput, congested_times.get())) {
        return fail_at(function, function.output_line);
    }
    for (int slot = kLinkFlows; slot < kBprSlots; ++slot) {
        if (!views.acquire_1d(slot, arg[slot - kLinkFlows])) {
            return fail_converting(function, slot - kLinkFlows);
        }
    }
    if (check_input_lengths(views, name(kNameCongestedTimes), &function.parameters[0]) < 0) {
        return fail_at(function, function.length_check_line);
    }
    if (finish_kernel_call(function, bpr_cython_native(views, c)) < 0) {
        return nullptr;  // the new array goes with the failed call
    }
    return congested_times.release();
}

}  // namespace flowkern
