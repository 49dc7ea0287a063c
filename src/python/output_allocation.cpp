/*
 * Builds a new output array as long as the input's first axis by running the NumPy expression one
 * object at a time; both entry points share one helper, and a null result leaves the exception
 * pending for the caller.
 */
#include "output_allocation.h"

namespace flowkern {

namespace {

// np.zeros(array.shape[0], *dtype): the `zeros` attribute of `np`, then the
// length, then the call, each step's failure passed on unchanged.
PyObject *call_zeros(PyObject *array, LookupSite zeros_site, const LookupSite *dtype_site)
{
    OwnedRef numpy(get_module_global(kNameNp, zeros_site));
    if (!numpy) {
        return nullptr;
    }
    OwnedRef zeros(PyObject_GetAttr(numpy.get(), name(kNameZeros)));
    if (!zeros) {
        return nullptr;
    }
    OwnedRef shape(PyObject_GetAttr(array, name(kNameShape)));
    if (!shape) {
        return nullptr;
    }
    // The length stays a Python object, so an input of shape (5, 3) passes 5 on; an empty shape
    // tuple fails here with IndexError.
    OwnedRef length(PyObject_GetItem(shape.get(), module_state.int_zero));
    if (!length) {
        return nullptr;
    }
    if (dtype_site == nullptr) {
        PyObject *arguments[] = {length.get()};
        return PyObject_Vectorcall(zeros.get(), arguments, 1, nullptr);
    }
    // Looked up afresh because the steps above can run Python code that rebinds `np`.
    OwnedRef numpy_again(get_module_global(kNameNp, *dtype_site));
    if (!numpy_again) {
        return nullptr;
    }
    OwnedRef float64(PyObject_GetAttr(numpy_again.get(), name(kNameFloat64)));
    if (!float64) {
        return nullptr;
    }
    // Borrowed pointers: `length` and `float64` keep both objects alive until the call returns.
    PyObject *arguments[] = {length.get(), float64.get()};
    return PyObject_Vectorcall(zeros.get(), arguments, 2, nullptr);
}

}  // namespace

PyObject *zeros_for_first_axis(PyObject *array, LookupSite zeros_site)
{
    return call_zeros(array, zeros_site, nullptr);
}

PyObject *float64_zeros_for_first_axis(PyObject *array, LookupSite zeros_site,
                                       LookupSite dtype_site)
{
    // The pointer refers to this function's own parameter, so the helper must not keep it beyond
    // the call.
    return call_zeros(array, zeros_site, &dtype_site);
}

}  // namespace flowkern
