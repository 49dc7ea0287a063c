// The row-sum module functions, called with a positional tuple and keyword dictionary.
#pragma once

#include "py_ref.h"

namespace flowkern {

inline constexpr const char *kSumAxis1CythonDoc =
    "sum_axis1_cython(double[:] totals, double[:, :] multiples, int cores) -> void";
inline constexpr const char *kSumAxis1CythonSingleThreadDoc =
    "sum_axis1_cython_single_thread(double[:] totals, double[:, :] multiples) -> void";

PyObject *sum_axis1_cython(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *sum_axis1_cython_single_thread(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *sum_axis1_pre_allocated(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *sum_axis1_parallel(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *sum_axis1_parallel_pre_allocated(PyObject *self, PyObject *args, PyObject *kwargs);

}  // namespace flowkern
