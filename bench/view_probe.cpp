// One typed-view acquisition and release, timed against the buffer protocol's
// own request (PyBUF_RECORDS) and release of the same exporter: a tiny
// extension module built by view_probe.py from the module's own view code.
#include <chrono>

#include "module_state.h"
#include "views.h"

namespace flowkern {
// The view code reaches the module state only to add traceback entries.
ModuleState module_state;
}  // namespace flowkern

namespace {

using Clock = std::chrono::steady_clock;

double nanoseconds_per_call(Clock::time_point start, Clock::time_point end, long calls)
{
    return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

int buffer_round_trips(PyObject *exporter, long calls)
{
    for (long i = 0; i < calls; ++i) {
        Py_buffer buffer;
        if (PyObject_GetBuffer(exporter, &buffer, PyBUF_RECORDS) < 0) {
            return -1;
        }
        PyBuffer_Release(&buffer);
    }
    return 0;
}

int view_round_trips(PyObject *exporter, long calls)
{
    for (long i = 0; i < calls; ++i) {
        flowkern::CallViews<1> views(0);
        if (!views.acquire_1d(0, exporter)) {
            return -1;
        }
    }
    return 0;
}

// run(exporter, calls, rounds) -> (buffer ns per call, view ns per call), one
// pair per round, the two loops alternating within each round.
PyObject *run(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "run(exporter, calls, rounds)");
        return nullptr;
    }
    long calls = PyLong_AsLong(args[1]);
    long rounds = PyLong_AsLong(args[2]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    flowkern::OwnedRef buffer_times(PyList_New(0));
    flowkern::OwnedRef view_times(PyList_New(0));
    if (!buffer_times || !view_times) {
        return nullptr;
    }
    for (long round = 0; round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            // Alternate which loop goes first, so that neither always runs warm.
            bool view_loop = (which + round) % 2 == 1;
            Clock::time_point start = Clock::now();
            int status =
                view_loop ? view_round_trips(args[0], calls) : buffer_round_trips(args[0], calls);
            Clock::time_point end = Clock::now();
            if (status < 0) {
                return nullptr;
            }
            flowkern::OwnedRef figure(PyFloat_FromDouble(nanoseconds_per_call(start, end, calls)));
            if (!figure || PyList_Append(view_loop ? view_times.get() : buffer_times.get(),
                                         figure.get()) < 0) {
                return nullptr;
            }
        }
    }
    return PyTuple_Pack(2, buffer_times.get(), view_times.get());
}

PyMethodDef methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "flowkern_view_probe",
                          nullptr,
                          0,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_flowkern_view_probe(void)
{
    return PyModule_Create(&definition);
}
