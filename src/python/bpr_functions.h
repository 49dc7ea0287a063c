// The BPR module functions, called with a positional tuple and keyword dictionary.
#pragma once

#include "py_ref.h"

namespace flowkern {

inline constexpr const char *kBprCythonDoc =
    "bpr_cython(double[:] congested_time, double[:] link_flows, double[:] capacity, "
    "double[:] fftime, double[:] alpha, double[:] beta, int cores) -> void";

PyObject *pure_python(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *bpr_cython(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *bpr(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *bpr_new_array(PyObject *self, PyObject *args, PyObject *kwargs);

}  // namespace flowkern
