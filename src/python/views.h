// Typed float64 views over buffer exporters: acquisition with its checks and
// messages, release, and the guard that releases a call's views on every path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py_ref.h"
#include "strided.h"

namespace flowkern {

inline constexpr int kMaxViewDimensions = 8;

// One typed view. Copied freely; only the record kept by the acquiring call
// counts against its owner and is released.
//   owner null: nothing held (also a failed acquisition, exception set);
//   owner None: the empty view made from None (no data);
//   otherwise: an acquired view holding its owner's buffer export.
struct MemviewSlice {
    PyObject *owner;
    char *data;
    Py_ssize_t shape[kMaxViewDimensions];
    Py_ssize_t strides[kMaxViewDimensions];
    Py_ssize_t suboffsets[kMaxViewDimensions];
};

MemviewSlice acquire_view_1d(PyObject *object);
MemviewSlice acquire_view_2d(PyObject *object);
void release_view(MemviewSlice &view, int site);

inline StridedVector strided_vector(const MemviewSlice &view)
{
    return StridedVector{view.data, view.shape[0], view.strides[0]};
}

inline StridedMatrix strided_matrix(const MemviewSlice &view)
{
    return StridedMatrix{view.data, view.shape[0], view.shape[1], view.strides[0], view.strides[1]};
}

// The views of one call, released in acquisition order when the call ends,
// whichever way it ends.
template <size_t Count>
class CallViews {
public:
    // `site` identifies the call site in the fatal report of a broken count.
    explicit CallViews(int site) : site_(site) {}
    CallViews(const CallViews &) = delete;
    CallViews &operator=(const CallViews &) = delete;
    ~CallViews()
    {
        for (size_t i = 0; i < Count; ++i) {
            release_view(views_[i], site_ + static_cast<int>(i));
        }
    }

    // True on success (the empty view included); false with an exception set.
    bool acquire_1d(size_t slot, PyObject *object)
    {
        views_[slot] = acquire_view_1d(object);
        return views_[slot].owner != nullptr;
    }
    bool acquire_2d(size_t slot, PyObject *object)
    {
        views_[slot] = acquire_view_2d(object);
        return views_[slot].owner != nullptr;
    }
    const MemviewSlice &operator[](size_t slot) const { return views_[slot]; }

private:
    MemviewSlice views_[Count] = {};
    int site_;
};

// Makes the internal types ready (module initialisation).
int ready_view_types();
// Allocates the pool of locks that owners draw from (module initialisation).
void set_up_lock_pool();

}  // namespace flowkern
