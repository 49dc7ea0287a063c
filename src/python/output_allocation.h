// Output arrays of the allocating functions, made through NumPy.
#pragma once

#include "globals.h"

namespace flowkern {

// The output allocations of the allocating functions, evaluated left to right
// exactly as the Python expressions read, `np` looked up at every call:
//   np.zeros(array.shape[0])               (zeros_for_first_axis)
//   np.zeros(array.shape[0], np.float64)   (float64_zeros_for_first_axis)
// `zeros_site` and `dtype_site` are the lookup sites of the two `np`.
PyObject *zeros_for_first_axis(PyObject *array, LookupSite zeros_site);
PyObject *float64_zeros_for_first_axis(PyObject *array, LookupSite zeros_site,
                                       LookupSite dtype_site);

}  // namespace flowkern
