// Small RAII helpers over the CPython API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace flowkern {

// One strong reference, dropped when the holder goes out of scope.
class OwnedRef {
public:
    OwnedRef() = default;
    explicit OwnedRef(PyObject *steal) : object_(steal) {}
    OwnedRef(const OwnedRef &) = delete;
    OwnedRef &operator=(const OwnedRef &) = delete;
    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject *release()
    {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject *steal = nullptr)
    {
        PyObject *old = object_;
        object_ = steal;
        Py_XDECREF(old);
    }

private:
    PyObject *object_ = nullptr;
};

// Releases the interpreter lock for the lifetime of the guard.
class ReleasedInterpreterLock {
public:
    ReleasedInterpreterLock() : saved_(PyEval_SaveThread()) {}
    ReleasedInterpreterLock(const ReleasedInterpreterLock &) = delete;
    ReleasedInterpreterLock &operator=(const ReleasedInterpreterLock &) = delete;
    ~ReleasedInterpreterLock() { PyEval_RestoreThread(saved_); }

private:
    PyThreadState *saved_;
};

// Sets the pending exception aside and puts it back when the guard ends, so that
// cleanup work that calls into the interpreter cannot lose or replace it.
class SavedException {
public:
    SavedException()
    {
#if PY_VERSION_HEX >= 0x030C0000
        exception_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    SavedException(const SavedException &) = delete;
    SavedException &operator=(const SavedException &) = delete;
    ~SavedException()
    {
#if PY_VERSION_HEX >= 0x030C0000
        if (exception_ != nullptr) {
            PyErr_SetRaisedException(exception_);
        }
#else
        if (type_ != nullptr) {
            PyErr_Restore(type_, value_, traceback_);
        }
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exception_;
#else
    PyObject *type_, *value_, *traceback_;
#endif
};

}  // namespace flowkern
