// The BPR module functions, called by the vector call protocol
// (positional values, then keyword values, and the tuple of keyword names).
#pragma once

#include "py_ref.h"

namespace flowkern {

inline constexpr const char *kBprCythonDoc =
    "bpr_cython(double[:] congested_time, double[:] link_flows, double[:] capacity, "
    "double[:] fftime, double[:] alpha, double[:] beta, int cores) -> void";

PyObject *pure_python(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *bpr_cython(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *bpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *bpr_new_array(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

}  // namespace flowkern
