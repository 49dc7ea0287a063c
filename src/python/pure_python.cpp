// BPR through the interpreter's generic arithmetic, for any objects with the operators.
#include "bpr_functions.h"
#include "binding.h"

namespace flowkern {

namespace {

// 1.0 + m, with the float and int products added directly.
PyObject *one_plus(PyObject *m)
{
    if (PyFloat_CheckExact(m)) {
        return PyFloat_FromDouble(1.0 + PyFloat_AS_DOUBLE(m));
    }
    if (PyLong_CheckExact(m)) {
        double value = PyLong_AsDouble(m);
        if (value == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
        return PyFloat_FromDouble(1.0 + value);
    }
    return PyNumber_Add(module_state.float_one, m);
}

}  // namespace

PyObject *pure_python(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    const FunctionDescriptor &function = function_table[kPurePython];
    BoundArguments arg;
    if (bind_arguments(function, args, nargs, kwnames, arg) < 0) {
        return fail_at(function, function.binding_line);
    }
    PyObject *link_flows = arg[0], *capacity = arg[1], *fftime = arg[2], *alpha = arg[3],
             *beta = arg[4];

    // fftime * (1.0 + alpha * (link_flows / capacity) ** beta), operands in this
    // order; each intermediate is dropped as soon as the next one exists.
    OwnedRef value(PyNumber_TrueDivide(link_flows, capacity));
    if (value) {
        value.reset(PyNumber_Power(value.get(), beta, Py_None));
    }
    if (value) {
        value.reset(PyNumber_Multiply(alpha, value.get()));
    }
    if (value) {
        value.reset(one_plus(value.get()));
    }
    if (value) {
        value.reset(PyNumber_Multiply(fftime, value.get()));
    }
    if (!value) {
        return fail_at(function, function.work_line);
    }
    return value.release();
}

}  // namespace flowkern
