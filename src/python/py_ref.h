// Small helpers over the CPython API: references, the interpreter lock, the
// pending exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace flowkern {

// Whether this thread holds the interpreter lock with its own thread state.
//
// False on a daemon thread that the interpreter is ending: from 3.11 to 3.13
// a thread that asks for the lock back while the interpreter finalises is
// ended with pthread_exit, a forced unwind of its stack, wherever it asked
// (NumPy's allocation, an exporter, any Python code a call runs). The unwind
// runs the destructors of the frames it leaves, without the lock and while
// the main thread tears the interpreter down: a destructor that would touch
// the interpreter asks here first and otherwise leaves its references alone,
// the process being about to end. Only reads this thread's state and the
// runtime's own words, which stay valid throughout finalisation.
inline bool holds_interpreter_lock()
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;  // per thread, null while detached
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // Threads are ended only once finalisation has begun, which is never
    // undone: before that, a thread running this code holds the lock.
    if (!_Py_IsFinalizing()) {
        return true;
    }
    // The current thread state is the lock holder's, process-wide: it must be
    // this thread's own.
    PyThreadState *holder = _PyThreadState_UncheckedGet();
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
}

// One strong reference, dropped when the holder goes out of scope.
//
// Dropping a reference can run Python code (a __del__), and with it the
// forced unwind above: the destructor is not noexcept, so that the unwind
// passes through it instead of ending the process in std::terminate.
class OwnedRef {
public:
    OwnedRef() = default;
    explicit OwnedRef(PyObject *steal) : object_(steal) {}
    OwnedRef(const OwnedRef &) = delete;
    OwnedRef &operator=(const OwnedRef &) = delete;
    ~OwnedRef() noexcept(false)
    {
        if (object_ != nullptr && holds_interpreter_lock()) {
            Py_DECREF(object_);
        }
    }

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

// Runs `work` with the interpreter lock released. `work` must not throw (no
// exception may pass through the interpreter) and must not touch any Python
// object. Taking the lock back may end the thread (see holds_interpreter_lock);
// nothing between here and the call boundary is noexcept, so the unwind leaves
// the call as it leaves any interpreter frame.
template <typename Work>
void run_without_interpreter_lock(Work &&work)
{
    static_assert(noexcept(work()), "the work done without the lock must be noexcept");
    PyThreadState *saved = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(saved);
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
        if (!holds_interpreter_lock()) {
            return;  // a thread being ended: the exception goes with it
        }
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
