#include "views.h"

#include <cstdio>
#include <string>

#include "errors.h"
#include "element_descriptor.h"
#include "format_matcher.h"

namespace flowkern {

namespace {

// Owner of one buffer export ("flowkern.memoryview"). Never handed to Python
// code: every acquisition builds its own owner, which lives until the release
// of the view that counts against it.
struct ViewOwner {
    PyObject_HEAD PyObject *exporter;  // strong
    Py_buffer buffer;                  // the exporter's export; buffer.obj null until granted
    int request_flags;
    PyThread_type_lock lock;
    int acquisition_count;  // changed only under `lock`
    const ElementDescriptor *descriptor;
};

PyTypeObject *array_type = nullptr;
PyTypeObject *enum_type = nullptr;
PyTypeObject *owner_type = nullptr;
PyTypeObject *slice_type = nullptr;

// Locks for owners, so that a conversion does not allocate one while at most
// eight owners are alive. Entries [0, locks_in_use) are held by live owners.
constexpr int kLockPoolSize = 8;
PyThread_type_lock lock_pool[kLockPoolSize] = {};
int locks_in_use = 0;
bool lock_pool_ready = false;

PyThread_type_lock draw_lock()
{
    if (locks_in_use < kLockPoolSize) {
        PyThread_type_lock &entry = lock_pool[locks_in_use];
        if (entry == nullptr) {
            // Allocation failed at set-up: fill the hole now so the pool stays whole.
            entry = PyThread_allocate_lock();
        }
        if (entry != nullptr) {
            locks_in_use += 1;
            return entry;
        }
    }
    return PyThread_allocate_lock();
}

void return_lock(PyThread_type_lock lock)
{
    if (lock == nullptr) {
        return;
    }
    for (int i = 0; i < locks_in_use; ++i) {
        if (lock_pool[i] == lock) {
            // Keep the locks in use at the front of the pool.
            locks_in_use -= 1;
            lock_pool[i] = lock_pool[locks_in_use];
            lock_pool[locks_in_use] = lock;
            return;
        }
    }
    PyThread_free_lock(lock);
}

void owner_dealloc(PyObject *self)
{
    // An owner dropped on an error path must leave that error in place.
    SavedException saved;
    ViewOwner *owner = reinterpret_cast<ViewOwner *>(self);
    PyBuffer_Release(&owner->buffer);
    return_lock(owner->lock);
    owner->lock = nullptr;
    Py_CLEAR(owner->exporter);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Failure sites of the owner construction, innermost first.
constexpr const char *kOwnerLabel = "flowkern.memoryview.__new__";
constexpr const char *kAcquireLabel = "flowkern.acquire_view";
constexpr const char *kViewsFile = "views";
constexpr int kOwnerLine = 12;
constexpr int kAcquireLine = 30;

// A new owner holding `exporter`'s buffer, requested with `flags`; null with
// the exception and the constructor's traceback entry on failure.
ViewOwner *new_view_owner(PyObject *exporter, int flags)
{
    ViewOwner *owner = reinterpret_cast<ViewOwner *>(owner_type->tp_alloc(owner_type, 0));
    if (owner == nullptr) {
        add_traceback_entry(kOwnerLabel, kViewsFile, kOwnerLine);
        return nullptr;
    }
    owner->exporter = Py_NewRef(exporter);
    owner->request_flags = flags;
    if (PyObject_GetBuffer(exporter, &owner->buffer, flags) < 0) {
        Py_DECREF(owner);
        add_traceback_entry(kOwnerLabel, kViewsFile, kOwnerLine);
        return nullptr;
    }
    if (owner->buffer.obj == nullptr) {
        owner->buffer.obj = Py_NewRef(Py_None);
    }
    owner->lock = draw_lock();
    if (owner->lock == nullptr) {
        Py_DECREF(owner);
        PyErr_NoMemory();
        add_traceback_entry(kOwnerLabel, kViewsFile, kOwnerLine);
        return nullptr;
    }
    return owner;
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

// The checks of a new owner's buffer against a `dimensions`-dimensional double
// view, in the order whose first failure the caller sees.
int validate_buffer(const Py_buffer &buffer, int dimensions)
{
    if (buffer.ndim != dimensions) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", dimensions,
                     buffer.ndim);
        return -1;
    }
    // An absent or empty format means unsigned bytes.
    const char *format =
        (buffer.format != nullptr && buffer.format[0] != '\0') ? buffer.format : "B";
    std::string mismatch = match_buffer_format(format, double_descriptor);
    if (!mismatch.empty()) {
        return raise_message(mismatch);
    }
    if (static_cast<size_t>(buffer.itemsize) != double_descriptor.size) {
        size_t itemsize = static_cast<size_t>(buffer.itemsize);
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     itemsize, itemsize > 1 ? "s" : "", double_descriptor.name,
                     double_descriptor.size, "s");
        return -1;
    }
    for (int i = 0; i < dimensions; ++i) {
        if (buffer.shape[i] > 1 && buffer.strides == nullptr && buffer.suboffsets != nullptr) {
            PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
            return -1;
        }
        if (buffer.suboffsets != nullptr && buffer.suboffsets[i] >= 0) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer not compatible with direct access in dimension %d.", i);
            return -1;
        }
    }
    return 0;
}

void initialise_record(MemviewSlice &view, ViewOwner *owner, int dimensions)
{
    const Py_buffer &buffer = owner->buffer;
    if (buffer.strides != nullptr) {
        for (int i = 0; i < dimensions; ++i) {
            view.strides[i] = buffer.strides[i];
        }
    } else {
        Py_ssize_t stride = buffer.itemsize;
        for (int i = dimensions - 1; i >= 0; --i) {
            view.strides[i] = stride;
            stride *= buffer.shape[i];
        }
    }
    for (int i = 0; i < dimensions; ++i) {
        view.shape[i] = buffer.shape[i];
        view.suboffsets[i] = buffer.suboffsets != nullptr ? buffer.suboffsets[i] : -1;
    }
    view.owner = reinterpret_cast<PyObject *>(owner);
    view.data = static_cast<char *>(buffer.buf);
    // The owner's construction reference becomes the one its views hold.
    PyThread_acquire_lock(owner->lock, WAIT_LOCK);
    owner->acquisition_count += 1;
    PyThread_release_lock(owner->lock);
}

MemviewSlice acquire_view(PyObject *object, int dimensions)
{
    MemviewSlice view = {};
    if (object == Py_None) {
        view.owner = Py_None;
        return view;
    }
    ViewOwner *owner = new_view_owner(object, PyBUF_RECORDS);
    if (owner == nullptr) {
        add_traceback_entry(kAcquireLabel, kViewsFile, kAcquireLine);
        return view;
    }
    owner->descriptor = &double_descriptor;
    if (validate_buffer(owner->buffer, dimensions) < 0) {
        Py_DECREF(owner);
        return view;
    }
    initialise_record(view, owner, dimensions);
    return view;
}

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(owner_dealloc)},
    {0, nullptr},
};

PyType_Slot slice_slots[] = {
    {Py_tp_doc, const_cast<char *>("Internal class for passing memoryview slices to Python")},
    {0, nullptr},
};

PyType_Slot plain_slots[] = {
    {0, nullptr},
};

// None of these types is instantiable from Python code or reachable from the namespace.
constexpr unsigned kInternalFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Spec array_spec = {"flowkern.array", sizeof(PyObject), 0, kInternalFlags, plain_slots};
PyType_Spec enum_spec = {"flowkern.Enum", sizeof(PyObject), 0, kInternalFlags, plain_slots};
PyType_Spec owner_spec = {"flowkern.memoryview", sizeof(ViewOwner), 0,
                          kInternalFlags | Py_TPFLAGS_BASETYPE, owner_slots};
PyType_Spec slice_spec = {"flowkern._memoryviewslice", sizeof(ViewOwner), 0, kInternalFlags,
                          slice_slots};

PyTypeObject *ready_type(PyType_Spec &spec, PyTypeObject *base)
{
    return reinterpret_cast<PyTypeObject *>(
        PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject *>(base)));
}

}  // namespace

MemviewSlice acquire_view_1d(PyObject *object)
{
    return acquire_view(object, 1);
}
MemviewSlice acquire_view_2d(PyObject *object)
{
    return acquire_view(object, 2);
}

void release_view(MemviewSlice &view, int site)
{
    if (view.owner == nullptr) {
        return;
    }
    if (view.owner == Py_None) {
        view.owner = nullptr;
        return;
    }
    ViewOwner *owner = reinterpret_cast<ViewOwner *>(view.owner);
    if (owner->acquisition_count <= 0) {
        char message[200];
        std::snprintf(message, sizeof message, "Acquisition count is %d (line %d)",
                      owner->acquisition_count, site);
        Py_FatalError(message);
    }
    PyThread_acquire_lock(owner->lock, WAIT_LOCK);
    int previous = owner->acquisition_count;
    owner->acquisition_count = previous - 1;
    PyThread_release_lock(owner->lock);
    view.data = nullptr;
    view.owner = nullptr;
    if (previous == 1) {
        Py_DECREF(reinterpret_cast<PyObject *>(owner));
    }
}

int ready_view_types()
{
    if (owner_type != nullptr) {
        return 0;  // a retried import after a failed one
    }
    array_type = ready_type(array_spec, nullptr);
    enum_type = ready_type(enum_spec, nullptr);
    owner_type = array_type && enum_type ? ready_type(owner_spec, nullptr) : nullptr;
    slice_type = owner_type ? ready_type(slice_spec, owner_type) : nullptr;
    if (slice_type == nullptr) {
        Py_CLEAR(array_type);
        Py_CLEAR(enum_type);
        Py_CLEAR(owner_type);
        return -1;
    }
    return 0;
}

void set_up_lock_pool()
{
    if (lock_pool_ready) {
        return;
    }
    locks_in_use = 0;
    for (PyThread_type_lock &entry : lock_pool) {
        entry = PyThread_allocate_lock();  // a failure leaves a hole, filled on first use
    }
    lock_pool_ready = true;
}

}  // namespace flowkern
