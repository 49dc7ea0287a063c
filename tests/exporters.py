"""Buffer exporters built with ctypes, for buffers that no Python-level
exporter makes: a missing shape, any format and item size, and a release that
runs Python code."""

import ctypes


class Py_buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p),
                ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
                ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p),
                ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
                ("internal", ctypes.c_void_p)]


class _TypeSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class _TypeSpec(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int),
                ("itemsize", ctypes.c_int), ("flags", ctypes.c_uint),
                ("slots", ctypes.POINTER(_TypeSlot))]


_GETBUFFER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(Py_buffer),
                              ctypes.c_int)
_RELEASEBUFFER = ctypes.CFUNCTYPE(None, ctypes.py_object, ctypes.POINTER(Py_buffer))
_incref = ctypes.pythonapi.Py_IncRef
_incref.argtypes = [ctypes.py_object]


@_GETBUFFER
def _getbuffer(exporter, view, flags):
    view[0] = exporter.info
    _incref(exporter)
    view[0].obj = id(exporter)
    exporter.outstanding += 1
    return 0


@_RELEASEBUFFER
def _releasebuffer(exporter, view):
    exporter.outstanding -= 1
    exporter.on_release()


# Slot numbers of the buffer protocol in PyType_Slot (typeslots.h).
_BF_GETBUFFER, _BF_RELEASEBUFFER = 1, 2
_TPFLAGS_DEFAULT, _TPFLAGS_BASETYPE = 0, 1 << 10
_slots = (_TypeSlot * 3)(
    _TypeSlot(_BF_GETBUFFER, ctypes.cast(_getbuffer, ctypes.c_void_p)),
    _TypeSlot(_BF_RELEASEBUFFER, ctypes.cast(_releasebuffer, ctypes.c_void_p)),
    _TypeSlot(0, None))
# The type refers to the spec's name for as long as it lives: both are kept.
_spec = _TypeSpec(b"exporters.SlotExporterBase", ctypes.sizeof(ctypes.c_ssize_t) * 2, 0,
                  _TPFLAGS_DEFAULT | _TPFLAGS_BASETYPE, _slots)
_from_spec = ctypes.pythonapi.PyType_FromSpec
_from_spec.argtypes = [ctypes.POINTER(_TypeSpec)]
_from_spec.restype = ctypes.py_object
_SlotExporterBase = _from_spec(ctypes.byref(_spec))


class SlotExporter(_SlotExporterBase):
    """A writable buffer of float64 items exported exactly as described: with
    or without a shape (shape=None) and strides, and a release that runs Python code
    (on_release). `outstanding` counts the exports not yet released."""

    def __init__(self, values, shape=..., strides=True, fmt="d", itemsize=8, ndim=None):
        if shape is ...:
            shape = (len(values),)
        self.shape = shape  # for callers that ask for it, as bpr_new_array does
        self.outstanding = 0
        self.releases = 0
        self._memory = (ctypes.c_double * max(1, len(values)))(*values)
        self._format = ctypes.c_char_p(fmt.encode())
        ndim = (1 if shape is None else len(shape)) if ndim is None else ndim
        if shape is not None:
            self._shape = (ctypes.c_ssize_t * len(shape))(*shape)
            steps = [itemsize] * len(shape)
            for i in range(len(shape) - 2, -1, -1):
                steps[i] = steps[i + 1] * shape[i + 1]
        else:
            self._shape = None
            steps = [itemsize] * max(1, ndim)
        self._strides = (ctypes.c_ssize_t * len(steps))(*steps) if strides else None
        self.info = Py_buffer(ctypes.addressof(self._memory), None, 8 * len(values), itemsize,
                              0, ndim, self._format, self._shape, self._strides, None, None)

    def on_release(self):
        # Python code with allocations of its own, on every release.
        self.releases += 1
        self.trail = [self.releases] * 3

    def values(self):
        return list(self._memory)
