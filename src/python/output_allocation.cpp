#include "output_allocation.h"

namespace flowkern {

PyObject *zeros_for_first_axis(PyObject *array, GlobalLookupCache &zeros_site,
                               GlobalLookupCache *dtype_site)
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
    OwnedRef length(PyObject_GetItem(shape.get(), module_state.int_zero));
    if (!length) {
        return nullptr;
    }
    if (dtype_site == nullptr) {
        PyObject *arguments[] = {length.get()};
        return PyObject_Vectorcall(zeros.get(), arguments, 1, nullptr);
    }
    OwnedRef numpy_again(get_module_global(kNameNp, *dtype_site));
    if (!numpy_again) {
        return nullptr;
    }
    OwnedRef float64(PyObject_GetAttr(numpy_again.get(), name(kNameFloat64)));
    if (!float64) {
        return nullptr;
    }
    PyObject *arguments[] = {length.get(), float64.get()};
    return PyObject_Vectorcall(zeros.get(), arguments, 2, nullptr);
}

}  // namespace flowkern
