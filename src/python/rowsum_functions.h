// The row-sum module functions, called by the vector call protocol
// (positional values, then keyword values, and the tuple of keyword names).
#pragma once

#include "py_ref.h"

namespace flowkern {

inline constexpr const char *kSumAxis1CythonDoc =
    "sum_axis1_cython(double[:] totals, double[:, :] multiples, int cores) -> void";
inline constexpr const char *kSumAxis1CythonSingleThreadDoc =
    "sum_axis1_cython_single_thread(double[:] totals, double[:, :] multiples) -> void";

PyObject *sum_axis1_cython(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);
PyObject *sum_axis1_cython_single_thread(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames);
PyObject *sum_axis1_pre_allocated(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames);
PyObject *sum_axis1_parallel(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames);
PyObject *sum_axis1_parallel_pre_allocated(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames);

}  // namespace flowkern
