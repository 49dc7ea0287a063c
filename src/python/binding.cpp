#include "binding.h"

#include <climits>

namespace flowkern {

namespace {

int raise_arity_error(const FunctionDescriptor &function, Py_ssize_t given)
{
    // Every module function has at least two parameters, all required.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function.name, "exactly", static_cast<Py_ssize_t>(function.parameter_count), "s",
                 given);
    return -1;
}

// Position of `key` among parameters [first, end), comparing by identity; -1 if absent.
int find_by_identity(const FunctionDescriptor &function, PyObject *key, int first, int end)
{
    for (int position = first; position < end; ++position) {
        if (parameter_name(function, position) == key) {
            return position;
        }
    }
    return -1;
}

// The same by string equality; -2 if a comparison raised.
int find_by_equality(const FunctionDescriptor &function, PyObject *key, int first, int end)
{
    Py_ssize_t key_length = PyUnicode_GET_LENGTH(key);
    for (int position = first; position < end; ++position) {
        PyObject *candidate = parameter_name(function, position);
        if (PyUnicode_GET_LENGTH(candidate) != key_length) {
            continue;
        }
        int equal = PyObject_RichCompareBool(candidate, key, Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return position;
        }
    }
    return -1;
}

// Walks the keywords that the per-parameter lookups left over and reports the
// first one, in iteration order, that names no free parameter.
int parse_keywords(const FunctionDescriptor &function, PyObject *kwargs, PyObject **values,
                   int positional_count)
{
    const int count = function.parameter_count;
    Py_ssize_t iterator = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &iterator, &key, &value)) {
        int position = find_by_identity(function, key, positional_count, count);
        if (position < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function.name);
                return -1;
            }
            position = find_by_equality(function, key, positional_count, count);
            if (position == -2) {
                return -1;
            }
        }
        if (position >= 0) {
            values[position] = value;
            continue;
        }
        int taken = find_by_identity(function, key, 0, positional_count);
        if (taken < 0) {
            taken = find_by_equality(function, key, 0, positional_count);
            if (taken == -2) {
                return -1;
            }
        }
        if (taken >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function.name, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function.name, key);
        }
        return -1;
    }
    return 0;
}

int32_t int32_from_int(PyObject *value)
{
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value))) {
        Py_ssize_t small = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(value));
        if (INT32_MIN <= small && small <= INT32_MAX) {
            return static_cast<int32_t>(small);
        }
    }
#else
    // Zero or one internal digit: the value is read off the object directly.
    Py_ssize_t size = Py_SIZE(value);
    if (-1 <= size && size <= 1) {
        long digit = static_cast<long>(reinterpret_cast<PyLongObject *>(value)->ob_digit[0]);
        return static_cast<int32_t>(size * digit);
    }
#endif
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (result == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (overflow > 0 || result > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
        return -1;
    }
    if (overflow < 0 || result < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
        return -1;
    }
    return static_cast<int32_t>(result);
}

}  // namespace

int bind_arguments(const FunctionDescriptor &function, PyObject *args, PyObject *kwargs,
                   PyObject **values)
{
    const Py_ssize_t count = function.parameter_count;
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        if (given != count) {
            return raise_arity_error(function, given);
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            values[i] = PyTuple_GET_ITEM(args, i);
        }
        return 0;
    }
    if (given > count) {
        return raise_arity_error(function, given);
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        values[i] = PyTuple_GET_ITEM(args, i);
    }
    Py_ssize_t unmatched = PyDict_GET_SIZE(kwargs);
    for (Py_ssize_t i = given; i < count; ++i) {
        // Interned names carry their hash, so this is one hashed lookup each.
        PyObject *value =
            PyDict_GetItemWithError(kwargs, parameter_name(function, static_cast<int>(i)));
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                return -1;
            }
            return raise_arity_error(function, i);
        }
        values[i] = value;
        unmatched -= 1;
    }
    if (unmatched > 0) {
        return parse_keywords(function, kwargs, values, static_cast<int>(given));
    }
    return 0;
}

int32_t to_int32(PyObject *object)
{
    if (PyLong_Check(object)) {
        return int32_from_int(object);
    }
    PyNumberMethods *number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    OwnedRef converted(number->nb_int(object));
    if (!converted) {
        return -1;
    }
    if (!PyLong_CheckExact(converted.get())) {
        if (!PyLong_Check(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                         Py_TYPE(converted.get())->tp_name);
            return -1;
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(converted.get())->tp_name) < 0) {
            return -1;
        }
    }
    return int32_from_int(converted.get());
}

}  // namespace flowkern
