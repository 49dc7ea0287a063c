#include "views.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "element_descriptor.h"
#include "errors.h"
#include "format_matcher.h"
#include "function_table.h"

namespace flowkern {

namespace {

// Gives an export back. Releasing cannot fail, but an exporter's release may
// leave an exception set all the same: it is reported as unraisable, with the
// exporter as its context, and cleared, so that the call ends as it would
// have. Only exporters with a release of their own can do that; NumPy's
// arrays have none and go straight through.
void give_back_export(Py_buffer &buffer)
{
    PyObject *exporter = buffer.obj;
    PyBufferProcs *procs = exporter != nullptr ? Py_TYPE(exporter)->tp_as_buffer : nullptr;
    if (procs == nullptr || procs->bf_releasebuffer == nullptr) {
        PyBuffer_Release(&buffer);
        return;
    }
    Py_INCREF(exporter);  // the release drops the export's own reference
    PyBuffer_Release(&buffer);
    if (PyErr_Occurred()) {
        PyErr_WriteUnraisable(exporter);
    }
    Py_DECREF(exporter);
}

// Gives back an export that the view's checks refused. The exporter's release
// may run Python code: the refusal's exception is set aside meanwhile, so that
// the code runs cleanly and the error reaches the caller unchanged.
void release_refused_export(ViewOwner &owner)
{
    SavedException saved;
    give_back_export(owner.buffer);
}

// The SystemError for an export granted with an exception set, as the
// interpreter raises it for a C function that returns a result with an
// exception set: the stray exception, taken from the error state, becomes its
// cause (and context).
void raise_granted_with_exception_set(PyObject *object)
{
    const char *format = "the buffer export of a '%.200s' object succeeded with an exception set";
    const char *type_name = Py_TYPE(object)->tp_name;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_SystemError, format, type_name);
    PyObject *error = PyErr_GetRaisedException();
    PyException_SetContext(error, Py_NewRef(cause));
    PyException_SetCause(error, cause);
    PyErr_SetRaisedException(error);
#else
    PyObject *type, *cause, *traceback;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(cause, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_Format(PyExc_SystemError, format, type_name);
    PyObject *error_type, *error, *error_traceback;
    PyErr_Fetch(&error_type, &error, &error_traceback);
    PyErr_NormalizeException(&error_type, &error, &error_traceback);
    PyException_SetContext(error, Py_NewRef(cause));
    PyException_SetCause(error, cause);
    PyErr_Restore(error_type, error, error_traceback);
#endif
}

// Asks `object` for its export into `owner.buffer`: 0 with the export held,
// -1 with an exception set and nothing held. An exporter that breaks the
// protocol's rule on errors is refused with SystemError, as the interpreter
// refuses it for memoryview(): a failure without an exception (the traceback
// entries of the refusal would have no exception to go on), or a success
// that leaves an exception set (the export is given back, and the stray
// exception goes to the caller as the SystemError's cause instead of
// surfacing later in unrelated code).
int request_export(PyObject *object, ViewOwner &owner)
{
    if (PyObject_GetBuffer(object, &owner.buffer, PyBUF_RECORDS) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError,
                         "the buffer export of a '%.200s' object failed without setting an "
                         "exception",
                         Py_TYPE(object)->tp_name);
        }
        return -1;
    }
    if (PyErr_Occurred()) {
        release_refused_export(owner);
        raise_granted_with_exception_set(object);
        return -1;
    }
    return 0;
}

int raise_message(const std::string &message)
{
    // The message may quote the exporter's format string, which need not be UTF-8.
    PyObject *text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "backslashreplace");
    if (text != nullptr) {
        PyErr_SetObject(PyExc_ValueError, text);
        Py_DECREF(text);
    }
    return -1;
}

int match_double_format(const char *format)
{
    // The native double of NumPy and the interpreter's own exporters needs no parse.
    if (format != nullptr && format[0] == 'd' && format[1] == '\0') {
        return 0;
    }
    // An absent or empty format means unsigned bytes.
    if (format == nullptr || format[0] == '\0') {
        format = "B";
    }
    std::string mismatch;
    try {
        mismatch = match_buffer_format(format, double_descriptor);
    } catch (const std::bad_alloc &) {
        // The matcher builds its messages as strings; the export is still held
        // here and the caller gives it back.
        PyErr_NoMemory();
        return -1;
    }
    return mismatch.empty() ? 0 : raise_message(mismatch);
}

// The checks of an export against a `dimensions`-dimensional double view, in
// the order whose first failure the caller sees. Fills `extents` with the
// extent of each dimension.
int validate_buffer(const Py_buffer &buffer, int dimensions, Py_ssize_t *extents)
{
    if (buffer.ndim != dimensions) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", dimensions,
                     buffer.ndim);
        return -1;
    }
    if (match_double_format(buffer.format) < 0) {
        return -1;
    }
    if (static_cast<size_t>(buffer.itemsize) != double_descriptor.size) {
        size_t itemsize = static_cast<size_t>(buffer.itemsize);
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     itemsize, itemsize > 1 ? "s" : "", double_descriptor.name,
                     double_descriptor.size, "s");
        return -1;
    }
    if (buffer.shape != nullptr) {
        for (int i = 0; i < dimensions; ++i) {
            extents[i] = buffer.shape[i];
        }
    } else if (dimensions == 1) {
        // One dimension without a shape is the whole buffer, as for the
        // interpreter's memoryview and NumPy.
        extents[0] = buffer.len / buffer.itemsize;
    } else {
        PyErr_Format(PyExc_ValueError, "Buffer has %d dimensions but no shape", dimensions);
        return -1;
    }
    for (int i = 0; i < dimensions; ++i) {
        if (extents[i] > 1 && buffer.strides == nullptr && buffer.suboffsets != nullptr) {
            PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
            return -1;
        }
        if (buffer.suboffsets != nullptr && buffer.suboffsets[i] >= 0) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer not compatible with direct access in dimension %d.", i);
            return -1;
        }
    }
    // The kernels reach as far as the shape says. An export whose length is
    // not its shape's (the protocol's len is the product of the extents times
    // the item size, for strided exports too) describes memory it may not
    // have: refused before anything is read or written. A shape, strides and
    // length that agree in their lie cannot be told from the truth.
    Py_ssize_t bytes = buffer.itemsize;
    for (int i = 0; i < dimensions; ++i) {
        if (extents[i] < 0 || __builtin_mul_overflow(bytes, extents[i], &bytes)) {
            bytes = -1;
            break;
        }
    }
    if (buffer.shape != nullptr && bytes != buffer.len) {
        PyErr_Format(PyExc_BufferError,
                     "Buffer length (%zd bytes) does not match its shape and item size",
                     buffer.len);
        return -1;
    }
    return 0;
}

void initialise_record(MemviewSlice &view, ViewOwner &owner, const Py_ssize_t *extents,
                       int dimensions)
{
    const Py_buffer &buffer = owner.buffer;
    if (buffer.strides != nullptr) {
        for (int i = 0; i < dimensions; ++i) {
            view.strides[i] = buffer.strides[i];
        }
    } else {
        Py_ssize_t stride = buffer.itemsize;
        for (int i = dimensions - 1; i >= 0; --i) {
            view.strides[i] = stride;
            stride *= extents[i];
        }
    }
    for (int i = 0; i < dimensions; ++i) {
        view.shape[i] = extents[i];
        view.suboffsets[i] = buffer.suboffsets != nullptr ? buffer.suboffsets[i] : -1;
    }
    view.owner = &owner;
    view.data = static_cast<char *>(buffer.buf);
    owner.acquisition_count += 1;
}

bool acquire_view(PyObject *object, int dimensions, ViewOwner &owner, MemviewSlice &view)
{
    if (object == Py_None) {
        view.owner = &empty_view_owner;
        view.data = nullptr;
        for (int i = 0; i < dimensions; ++i) {
            view.shape[i] = view.strides[i] = view.suboffsets[i] = 0;
        }
        return true;
    }
    // An exporter need not fill every field; none is read that it left unset.
    std::memset(&owner.buffer, 0, sizeof owner.buffer);
    if (request_export(object, owner) < 0) {
        // Entries of the owner's construction and of the acquisition, innermost
        // first: what callers see of a refused request, although the owner is
        // a plain record that nothing constructs.
        add_site_entry(kSiteViewOwner);
        add_site_entry(kSiteViewAcquire);
        return false;
    }
    // Every view is written through; an exporter that grants the writable
    // request a read-only buffer is refused as the buffer protocol refuses it.
    if (owner.buffer.readonly) {
        PyErr_SetString(PyExc_BufferError, "Object is not writable.");
        release_refused_export(owner);
        add_site_entry(kSiteViewOwner);
        add_site_entry(kSiteViewAcquire);
        return false;
    }
    Py_ssize_t extents[2];
    if (validate_buffer(owner.buffer, dimensions, extents) < 0) {
        release_refused_export(owner);
        return false;
    }
    initialise_record(view, owner, extents, dimensions);
    return true;
}

// Ends the process over a count that a release found broken. Out of line,
// so that release_view's frame, which the forced unwind of an ended thread
// may cross (see holds_interpreter_lock), holds no buffer of its own.
[[noreturn]] __attribute__((noinline, cold)) void report_broken_count(int count, int site)
{
    char message[200];
    std::snprintf(message, sizeof message, "Acquisition count is %d (line %d)", count, site);
    Py_FatalError(message);
}

PyType_Slot slice_slots[] = {
    {Py_tp_doc, const_cast<char *>("Internal class for passing memoryview slices to Python")},
    {0, nullptr},
};

PyType_Slot plain_slots[] = {
    {0, nullptr},
};

// None of these types can be changed, instantiated or reached from the namespace.
constexpr unsigned kInternalFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec array_spec = {"flowkern.array", sizeof(PyObject), 0, kInternalFlags, plain_slots};
PyType_Spec enum_spec = {"flowkern.Enum", sizeof(PyObject), 0, kInternalFlags, plain_slots};
// The base of _memoryviewslice, hence a base type.
PyType_Spec owner_spec = {"flowkern.memoryview", sizeof(PyObject), 0,
                          kInternalFlags | Py_TPFLAGS_BASETYPE, plain_slots};
PyType_Spec slice_spec = {"flowkern._memoryviewslice", sizeof(PyObject), 0, kInternalFlags,
                          slice_slots};

PyTypeObject *ready_type(PyType_Spec &spec, PyTypeObject *base)
{
    return reinterpret_cast<PyTypeObject *>(
        PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject *>(base)));
}

}  // namespace

bool acquire_view_1d(PyObject *object, ViewOwner &owner, MemviewSlice &view)
{
    return acquire_view(object, 1, owner, view);
}
bool acquire_view_2d(PyObject *object, ViewOwner &owner, MemviewSlice &view)
{
    return acquire_view(object, 2, owner, view);
}

void release_view(MemviewSlice &view, int site)
{
    ViewOwner *owner = view.owner;
    if (owner == nullptr) {
        return;
    }
    view.owner = nullptr;
    if (owner == &empty_view_owner) {
        return;
    }
    if (owner->acquisition_count <= 0) {
        report_broken_count(owner->acquisition_count, site);
    }
    owner->acquisition_count -= 1;
    view.data = nullptr;
    if (owner->acquisition_count == 0) {
        give_back_export(owner->buffer);
    }
}

int ready_view_types()
{
    // No object of these types is ever made: views keep their exports in plain
    // owner records. The types exist only because callers can observe that the
    // module makes them ready at initialisation.
    PyTypeObject **types = module_state.view_types;
    if (types[kTypeMemoryviewSlice] != nullptr) {
        return 0;  // a retried import after a failed one
    }
    types[kTypeArray] = ready_type(array_spec, nullptr);
    types[kTypeEnum] = ready_type(enum_spec, nullptr);
    if (types[kTypeArray] && types[kTypeEnum]) {
        types[kTypeMemoryview] = ready_type(owner_spec, nullptr);
    }
    if (types[kTypeMemoryview]) {
        types[kTypeMemoryviewSlice] = ready_type(slice_spec, types[kTypeMemoryview]);
    }
    if (types[kTypeMemoryviewSlice] == nullptr) {
        for (int type = 0; type < kViewTypeCount; ++type) {
            Py_CLEAR(types[type]);
        }
        return -1;
    }
    return 0;
}

}  // namespace flowkern
