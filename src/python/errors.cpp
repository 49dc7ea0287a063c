#include "errors.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <frameobject.h>

#include "module_state.h"

namespace flowkern {

namespace {

// Code objects of traceback entries, one per failure site, in
// module_state.traceback_codes. Filled on demand, never emptied.
CodeCache &code_cache = module_state.traceback_codes;
constexpr Py_ssize_t kCodeCacheGrowth = 64;

// Orders sites by line, then label, then file text.
int compare_site(const CachedCode &entry, const char *label, const char *file, int line)
{
    if (entry.line != line) {
        return entry.line < line ? -1 : 1;
    }
    int by_label = std::strcmp(entry.label, label);
    if (by_label != 0) {
        return by_label;
    }
    return std::strcmp(entry.file, file);
}

// Index of the site if present, else the position where it belongs (as ~index).
Py_ssize_t find_site(const char *label, const char *file, int line)
{
    Py_ssize_t low = 0;
    Py_ssize_t high = code_cache.count;
    while (low < high) {
        Py_ssize_t middle = low + (high - low) / 2;
        int order = compare_site(code_cache.entries[middle], label, file, line);
        if (order == 0) {
            return middle;
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return ~low;
}

// Stores a new reference to `code` at `position`; without storage the entry
// simply goes uncached.
void cache_site(Py_ssize_t position, const char *label, const char *file, int line, PyObject *code)
{
    if (code_cache.count == code_cache.capacity) {
        Py_ssize_t capacity = code_cache.capacity + kCodeCacheGrowth;
        void *grown = std::realloc(code_cache.entries, sizeof(CachedCode) * capacity);
        if (grown == nullptr) {
            return;
        }
        code_cache.entries = static_cast<CachedCode *>(grown);
        code_cache.capacity = capacity;
    }
    std::memmove(&code_cache.entries[position + 1], &code_cache.entries[position],
                 sizeof(CachedCode) * (code_cache.count - position));
    Py_INCREF(code);
    code_cache.entries[position] = CachedCode{label, file, line, code};
    code_cache.count += 1;
}

// A new reference to the code object of the site, or null (no exception set).
PyObject *code_for_site(const char *label, const char *file, int line)
{
    Py_ssize_t found = find_site(label, file, line);
    if (found >= 0) {
        return Py_NewRef(code_cache.entries[found].code);
    }
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_NewEmpty(file, label, line));
    if (code == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    cache_site(~found, label, file, line, code);
    return code;
}

// The globals of an entry's frame: the module namespace, or, when the module's
// initialisation failed and let it go while its functions can still be called,
// an empty dictionary of this file's own (a frame needs one). Borrowed; null
// (no exception set) if that dictionary cannot be made.
PyObject *frame_globals()
{
    if (module_state.namespace_ != nullptr) {
        return module_state.namespace_;
    }
    PyObject *&orphan_globals = module_state.orphan_globals;
    if (orphan_globals == nullptr && (orphan_globals = PyDict_New()) == nullptr) {
        PyErr_Clear();
    }
    return orphan_globals;
}

}  // namespace

void add_traceback_entry(const char *label, const char *file, int line)
{
    PyFrameObject *frame = nullptr;
    {
        // Making the code object and the frame must neither see nor disturb the
        // exception being raised: frame creation fails quietly while one is pending.
        SavedException saved;
        PyObject *globals = frame_globals();
        OwnedRef code(code_for_site(label, file, line));
        if (globals == nullptr || !code) {
            return;
        }
        frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()),
                            globals, nullptr);
        if (frame == nullptr) {
            PyErr_Clear();
            return;
        }
    }
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

void add_exception_note(const char *format, ...)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exception = PyErr_GetRaisedException();
#else
    PyObject *type, *exception, *traceback;
    PyErr_Fetch(&type, &exception, &traceback);
    // The note goes on the exception instance, which may not exist yet.
    PyErr_NormalizeException(&type, &exception, &traceback);
#endif
    if (exception != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        OwnedRef note(PyUnicode_FromFormatV(format, arguments));
        va_end(arguments);
        OwnedRef added(note ? PyObject_CallMethod(exception, "add_note", "O", note.get())
                            : nullptr);
        if (!added) {
            PyErr_Clear();
        }
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyErr_Restore(type, exception, traceback);
#endif
}

int run_signal_handlers()
{
    // Handlers are Python code: the call's own exception is set aside while
    // they run. Without one pending (the common case) this costs one check.
    if (!PyErr_Occurred()) {
        return PyErr_CheckSignals();
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *raised = PyErr_GetRaisedException();
    if (PyErr_CheckSignals() == 0) {
        PyErr_SetRaisedException(raised);
        return 0;
    }
    PyObject *interrupt = PyErr_GetRaisedException();
    PyException_SetContext(interrupt, raised);  // steals `raised`
    PyErr_SetRaisedException(interrupt);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // As the context it must be an instance carrying its own traceback; made
    // so now, while no other exception is pending.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    if (PyErr_CheckSignals() == 0) {
        PyErr_Restore(type, value, traceback);
        return 0;
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyObject *interrupt_type, *interrupt, *interrupt_traceback;
    PyErr_Fetch(&interrupt_type, &interrupt, &interrupt_traceback);
    PyErr_NormalizeException(&interrupt_type, &interrupt, &interrupt_traceback);
    PyException_SetContext(interrupt, value);  // steals `value`
    PyErr_Restore(interrupt_type, interrupt, interrupt_traceback);
#endif
    return -1;
}

}  // namespace flowkern
