// Typed float64 views over buffer exporters: acquisition with its checks and
// messages, release, and the guard that releases a call's views on every path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py_ref.h"
#include "strided.h"

namespace flowkern {

inline constexpr int kMaxViewDimensions = 8;

// The holder of one buffer export. A plain record that lives in the call's
// view guard: only the calling thread touches it, always with the interpreter
// lock held, so its count needs no lock of its own.
struct ViewOwner {
    Py_buffer buffer;           // the exporter's export while the count is above 0
    int acquisition_count = 0;  // views that refer to `buffer`
};

// The owner of every empty view made from None: it holds nothing and is never
// counted.
inline constinit ViewOwner empty_view_owner = {};

// One typed view. Only the record kept by the acquiring call counts against
// its owner and is released; kernels borrow it.
//   owner null: nothing held (also a failed acquisition, exception set);
//   owner &empty_view_owner: the empty view made from None (no data, extents 0);
//   otherwise: an acquired view whose owner holds the buffer export.
// Only the entries of the view's own dimensions are set; the rest of the
// eight-dimension capacity is never read.
struct MemviewSlice {
    ViewOwner *owner;
    char *data;
    Py_ssize_t shape[kMaxViewDimensions];
    Py_ssize_t strides[kMaxViewDimensions];
    // Written for every view and read by nothing: an accepted view is direct
    // (-1 in each dimension), and the record describes its buffer completely.
    Py_ssize_t suboffsets[kMaxViewDimensions];
};

// Acquires `object`'s buffer into `owner`, which must hold nothing, and
// describes it in `view`, whose owner must be null. True on success (the empty
// view included); false with the exception set and `view` holding nothing.
// An acquired view counts against `owner` until release_view.
bool acquire_view_1d(PyObject *object, ViewOwner &owner, MemviewSlice &view);
bool acquire_view_2d(PyObject *object, ViewOwner &owner, MemviewSlice &view);
// Ends `view`; the last view of an owner gives its export back. The export's
// release may run Python code: the caller must have set any pending exception
// aside (CallViews does). A release that leaves an exception set is reported
// as unraisable, as the interpreter reports a failed __release_buffer__.
void release_view(MemviewSlice &view, int site);

inline StridedVector strided_vector(const MemviewSlice &view)
{
    return StridedVector{view.data, view.shape[0], view.strides[0]};
}

inline StridedMatrix strided_matrix(const MemviewSlice &view)
{
    return StridedMatrix{view.data, view.shape[0], view.shape[1], view.strides[0], view.strides[1]};
}

// The views of one call and the owners of their exports, released in
// acquisition order when the call ends, whichever way it ends. Each slot has
// an owner of its own, so one exporter passed as several arguments is
// exported once per argument.
template <size_t Count>
class CallViews {
public:
    // `site` identifies the call site in the fatal report of a broken count,
    // its only use.
    explicit CallViews(int site) : site_(site)
    {
        for (MemviewSlice &view : views_) {
            view.owner = nullptr;
        }
    }
    CallViews(const CallViews &) = delete;
    CallViews &operator=(const CallViews &) = delete;
    // Releases run the exporters' code, and with it possibly the forced unwind
    // of a thread being ended: not noexcept. On such a thread, which no
    // longer holds the interpreter lock, the exports are left as they are.
    ~CallViews() noexcept(false)
    {
        if (!holds_interpreter_lock()) {
            return;
        }
        // A call that fails releases its views with its exception pending.
        SavedException saved;
        for (size_t i = 0; i < Count; ++i) {
            release_view(views_[i], site_ + static_cast<int>(i));
        }
    }

    // True on success (the empty view included); false with an exception set.
    bool acquire_1d(size_t slot, PyObject *object)
    {
        return acquire_view_1d(object, owners_[slot], views_[slot]);
    }
    bool acquire_2d(size_t slot, PyObject *object)
    {
        return acquire_view_2d(object, owners_[slot], views_[slot]);
    }
    const MemviewSlice &operator[](size_t slot) const { return views_[slot]; }

private:
    MemviewSlice views_[Count];
    ViewOwner owners_[Count];
    int site_;
};

// Makes the internal types ready (module initialisation).
int ready_view_types();

}  // namespace flowkern
