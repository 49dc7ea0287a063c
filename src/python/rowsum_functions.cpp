// The row-sum module functions over the serial and parallel kernels.
#include "rowsum_functions.h"

#include "binding.h"
#include "errors.h"
#include "globals.h"
#include "output_allocation.h"
#include "rowsum_kernel.h"
#include "views.h"

namespace flowkern {

namespace {

// Python entry points that write the row sums of a two-dimensional float64 array into a
// one-dimensional one. Four of them pass a descriptor to one shared routine, which fills the
// caller's totals and returns None; the fifth allocates the totals itself and returns them. Both
// paths bind the arguments, acquire the views, compare their lengths and only then run a kernel,
// because the kernels have no way to report an error. The slots index the views of a call and also
// set the order of their release.
enum RowSumSlot { kTotals, kMultiples, kRowSumSlots };
using RowSumViews = CallViews<kRowSumSlots>;

// Native entries: they cannot fail.
void sum_axis1_single_thread_native(const RowSumViews &views)
{
    // The interpreter lock stays held for the whole sum here, unlike in the parallel entry.
    sum_rows_serial(strided_vector(views[kTotals]), strided_matrix(views[kMultiples]));
}

void sum_axis1_parallel_native(const RowSumViews &views, int32_t cores)
{
    // Released for every call, an empty one included.
    const StridedVector totals = strided_vector(views[kTotals]);
    const StridedMatrix multiples = strided_matrix(views[kMultiples]);
    // The lambda captures by reference, which is sound because the call returns only after the
    // kernel has run. The view guard of the calling function keeps both exports held meanwhile.
    run_without_interpreter_lock([&]() noexcept { sum_rows_parallel(totals, multiples, cores); });
}

// A row the kernel would read must exist; with no columns nothing is read.
int check_row_count(const RowSumViews &views)
{
    const MemviewSlice &totals = views[kTotals];
    const MemviewSlice &multiples = views[kMultiples];
    // Surplus rows are accepted: 3 totals with 5 rows pass, 5 totals with 3 rows raise. None for
    // multiples gives a 0 by 0 view, so it passes with totals of any length.
    if (totals.shape[0] > multiples.shape[0] && multiples.shape[1] > 0) {
        const Py_ssize_t elements = totals.shape[0];
        const Py_ssize_t rows = multiples.shape[0];
        PyErr_Format(PyExc_ValueError, "totals has %zd element%s but multiples has %zd row%s",
                     elements, elements == 1 ? "" : "s", rows, rows == 1 ? "" : "s");
        return -1;
    }
    return 0;
}

// The functions that take the caller's totals: bind, convert (`cores` where
// the descriptor says), check, run the kernel, serial for the functions
// without `cores`. Null with the function's traceback entry on failure.
PyObject *run_with_caller_totals(const FunctionDescriptor &function, PyObject *const *args,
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
    // The site number tells the slots apart in a fatal report: a binding line of 12 gives 1200 for
    // totals and 1201 for multiples. From here on, every return releases whatever was acquired.
    RowSumViews views(function.binding_line * 100);
    if (!views.acquire_1d(kTotals, arg[0])) {
        return fail_converting(function, 0);
    }
    if (!views.acquire_2d(kMultiples, arg[1])) {
        return fail_converting(function, 1);
    }
    // Converting here rather than above decides which error the caller sees when both an array and
    // `cores` are bad.
    if (!convert_cores(function, CoresConversion::kAfterArrays, arg, c)) {
        return nullptr;
    }
    if (check_row_count(views) < 0) {
        return fail_at(function, function.length_check_line);
    }
    // The descriptor makes this choice, not the value: `cores` equal to 1 still takes the parallel
    // entry and releases the lock.
    if (function.cores == CoresConversion::kNone) {
        sum_axis1_single_thread_native(views);
    } else {
        sum_axis1_parallel_native(views, c);
    }
    // The kernel has already run, so if a handler raises, the call fails but the caller's totals
    // keep the new sums.
    if (run_signal_handlers() < 0) {
        return fail_at(function, function.kernel_line);
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject *sum_axis1_cython_single_thread(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames)
{
    return run_with_caller_totals(function_table[kSumAxis1CythonSingleThread], args, nargs,
                                  kwnames);
}

PyObject *sum_axis1_pre_allocated(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames)
{
    return run_with_caller_totals(function_table[kSumAxis1PreAllocated], args, nargs, kwnames);
}

PyObject *sum_axis1_cython(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    return run_with_caller_totals(function_table[kSumAxis1Cython], args, nargs, kwnames);
}

PyObject *sum_axis1_parallel_pre_allocated(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames)
{
    return run_with_caller_totals(function_table[kSumAxis1ParallelPreAllocated], args, nargs,
                                  kwnames);
}

PyObject *sum_axis1_parallel(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    const FunctionDescriptor &function = function_table[kSumAxis1Parallel];
    BoundArguments arg;
    if (bind_arguments(function, args, nargs, kwnames, arg) < 0) {
        return fail_at(function, function.binding_line);
    }
    int32_t c = 1;
    if (!convert_cores(function, CoresConversion::kBeforeArrays, arg, c)) {
        return nullptr;
    }
    // Argument 0 is multiples here, as the caller passes no totals. Declared before the views, the
    // new array is dropped after they are released when a later step fails.
    OwnedRef totals(zeros_for_first_axis(arg[0], kLookupSumAxis1ParallelZeros));
    if (!totals) {
        return fail_at(function, function.allocation_line);
    }
    RowSumViews views(function.binding_line * 100);
    if (!views.acquire_1d(kTotals, totals.get())) {
        return fail_at(function, function.output_line);
    }
    if (!views.acquire_2d(kMultiples, arg[0])) {
        return fail_converting(function, 0);
    }
    // The totals' length was taken from the object before its buffer was acquired, so it is
    // compared with the acquired row count.
    if (check_row_count(views) < 0) {
        return fail_at(function, function.length_check_line);
    }
    sum_axis1_parallel_native(views, c);
    if (run_signal_handlers() < 0) {
        return fail_at(function, function.kernel_line);
    }
    // Ownership passes to the caller; the views' release afterwards drops only the reference held
    // by the export.
    return totals.release();
}

}  // namespace flowkern
