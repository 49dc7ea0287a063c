// Output arrays of the allocating functions, made through NumPy.
#pragma once

#include "globals.h"

namespace flowkern {

// The output allocations of the allocating functions, evaluated left to right
// exactly as the Python expressions read, `np` looked up at every call:
//   np.zeros(array.shape[0])               (dtype_site null)
//   np.zeros(array.shape[0], np.float64)   (dtype_site: the cache of the second `np`)
PyObject *zeros_for_first_axis(PyObject *array, GlobalLookupCache &zeros_site,
                               GlobalLookupCache *dtype_site);

}  // namespace flowkern
