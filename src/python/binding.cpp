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

// Whether the text of `key`, a str or an instance of a str subclass, is the
// parameter name `name`. Compares contents only: a subclass's __eq__ is never
// run, so binding runs no Python code. -1 if the comparison itself failed.
int same_text(PyObject *name, PyObject *key)
{
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key)) {
        return 0;
    }
    int order = PyUnicode_Compare(name, key);
    if (order == -1 && PyErr_Occurred()) {
        return -1;
    }
    return order == 0;
}

// Position of the str `key` among parameters [first, end) by its text; -1 if
// absent, -2 if a comparison failed.
int find_by_text(const FunctionDescriptor &function, PyObject *key, int first, int end)
{
    for (int position = first; position < end; ++position) {
        int same = same_text(parameter_name(function, position), key);
        if (same < 0) {
            return -2;
        }
        if (same) {
            return position;
        }
    }
    return -1;
}

// Index in `kwnames` of the keyword that names `parameter`: identity first,
// then text; -1 if none does, -2 if a comparison failed. Keywords that are not
// strings name nothing here; parse_keywords refuses them.
Py_ssize_t find_keyword(PyObject *kwnames, PyObject *parameter)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(kwnames, i) == parameter) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            continue;
        }
        int same = same_text(parameter, key);
        if (same < 0) {
            return -2;
        }
        if (same) {
            return i;
        }
    }
    return -1;
}

int raise_multiple_values(const FunctionDescriptor &function, PyObject *key)
{
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 function.name, key);
    return -1;
}

// Walks the keywords, in the order the call gave them, once the per-parameter
// lookups left some over, and reports the first one that names no free
// parameter or one that an earlier keyword gave.
int parse_keywords(const FunctionDescriptor &function, PyObject *const *keyword_values,
                   PyObject *kwnames, PyObject **values, int positional_count)
{
    const int count = function.parameter_count;
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    // A vector call's keyword names can repeat (a tuple built in C): a
    // parameter given by an earlier keyword is given twice.
    bool given[kMaxParameters] = {};
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        int position = find_by_identity(function, key, positional_count, count);
        if (position < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function.name);
                return -1;
            }
            position = find_by_text(function, key, positional_count, count);
            if (position == -2) {
                return -1;
            }
        }
        if (position >= 0) {
            if (given[position]) {
                return raise_multiple_values(function, key);
            }
            given[position] = true;
            values[position] = keyword_values[i];
            continue;
        }
        int taken = find_by_identity(function, key, 0, positional_count);
        if (taken < 0) {
            taken = find_by_text(function, key, 0, positional_count);
            if (taken == -2) {
                return -1;
            }
        }
        if (taken >= 0) {
            return raise_multiple_values(function, key);
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     function.name, key);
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

namespace {

// Fills values[0 .. parameter_count). Runs no Python code: every value is
// still lent by the caller when this returns.
int bind_values(const FunctionDescriptor &function, PyObject *const *args, Py_ssize_t nargs,
                PyObject *kwnames, PyObject **values)
{
    const Py_ssize_t count = function.parameter_count;
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (keywords == 0) {
        if (nargs != count) {
            return raise_arity_error(function, nargs);
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            values[i] = args[i];
        }
        return 0;
    }
    if (nargs > count) {
        return raise_arity_error(function, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = args[i];
    }
    PyObject *const *keyword_values = args + nargs;
    Py_ssize_t unmatched = keywords;
    for (Py_ssize_t i = nargs; i < count; ++i) {
        // A keyword spelt in the caller's source is the interned name itself,
        // so the identity pass finds it.
        Py_ssize_t found = find_keyword(kwnames, parameter_name(function, static_cast<int>(i)));
        if (found == -2) {
            return -1;
        }
        if (found < 0) {
            return raise_arity_error(function, i);
        }
        values[i] = keyword_values[found];
        unmatched -= 1;
    }
    // Left over: keywords that name no free parameter, or one named twice.
    if (unmatched > 0) {
        return parse_keywords(function, keyword_values, kwnames, values, static_cast<int>(nargs));
    }
    return 0;
}

}  // namespace

int bind_arguments(const FunctionDescriptor &function, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames, BoundArguments &bound)
{
    if (bind_values(function, args, nargs, kwnames, bound.values_) < 0) {
        return -1;
    }
    bound.count_ = function.parameter_count;
    for (int i = 0; i < bound.count_; ++i) {
        Py_INCREF(bound.values_[i]);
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

bool convert_cores(const FunctionDescriptor &function, CoresConversion when,
                   const BoundArguments &arg, int32_t &c)
{
    if (function.cores != when) {
        return true;
    }
    const int position = cores_position(function);
    c = to_int32(arg[position]);
    if (c == -1 && PyErr_Occurred()) {
        fail_converting(function, position);
        return false;
    }
    return true;
}

}  // namespace flowkern
