// Small helpers over the CPython API: references, the interpreter lock, the
// pending exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unistd.h>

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

// Takes the interpreter lock back after run_without_interpreter_lock.
//
// An interpreter that is finalising does not hand the lock to another thread:
// from 3.11 to 3.13 it ends the thread with pthread_exit, a forced unwind of its
// stack. Unwinding on through this call would run the cleanups of the frames
// above it, view releases among them, without the lock while the main thread
// tears the interpreter down; unwinding into a noexcept frame would end the
// process in std::terminate. So the unwind is stopped here and the thread
// waits, touching nothing, until the process exits, which is what the
// interpreter itself does with such a thread from 3.14 on.
inline void take_interpreter_lock_back(PyThreadState *saved)
{
    try {
        PyEval_RestoreThread(saved);
    } catch (...) {
        // Only the forced unwind leaves the interpreter this way. It carries no
        // exception object that a reference to abi::__forced_unwind could bind.
        for (;;) {
            pause();
        }
    }
}

// Runs `work` with the interpreter lock released. `work` must not throw (no
// exception may pass through the interpreter) and must not touch any Python
// object. The lock is taken back by a plain call, not by a destructor, so that
// nothing noexcept is on the stack when the thread asks for it.
template <typename Work>
void run_without_interpreter_lock(Work &&work)
{
    static_assert(noexcept(work()), "the work done without the lock must be noexcept");
    PyThreadState *saved = PyEval_SaveThread();
    work();
    take_interpreter_lock_back(saved);
}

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
