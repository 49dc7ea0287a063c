"""Typed float64 views: which exporters are accepted, the refusals, and releasing exports."""

import array
import ctypes
import gc
import importlib.util
import sys
import sysconfig

import numpy as np
import pytest

import flowkern
from helpers import build_shared_library, call_failing
from exporters import Py_buffer, SlotExporter

single_thread = flowkern.sum_axis1_cython_single_thread
TOTALS_SITE = ("flowkern", 54, "flowkern.sum_axis1_cython_single_thread")
MULTIPLES_SITE = ("flowkern", 55, "flowkern.sum_axis1_cython_single_thread")
# Added by a failed owner construction, innermost last.
OWNER_ENTRIES = [("views", 30, "flowkern.acquire_view"),
                 ("views", 12, "flowkern.memoryview.__new__")]


def mismatch(found, expected="'double'"):
    return f"Buffer dtype mismatch, expected {expected} but got {found}"


def dims(expected, got):
    return f"Buffer has wrong number of dimensions (expected {expected}, got {got})"


def row_sums(rows):
    """Each row summed left to right from +0.0, one addition at a time."""
    totals = []
    for row in rows:
        total = 0.0
        for x in row:
            total += x
        totals.append(total)
    return totals


_memoryview_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
_memoryview_from_buffer.argtypes = [ctypes.POINTER(Py_buffer)]
_memoryview_from_buffer.restype = ctypes.py_object


class RawExporter:
    """A one-dimensional writable buffer with any format string and item size.

    The interpreter's memoryview passes format and item size on exactly as
    described here, so this reaches formats that no ordinary exporter makes.
    The memory belongs to this object, which the view does not keep alive, so
    every instance is kept for the whole session.
    """

    _instances = []

    def __init__(self, fmt, itemsize, n=2):
        self._instances.append(self)
        self._memory = ctypes.create_string_buffer(max(1, itemsize * n))
        self._shape = (ctypes.c_ssize_t * 1)(n)
        self._strides = (ctypes.c_ssize_t * 1)(itemsize)
        self._format = ctypes.c_char_p(fmt.encode())
        self._info = Py_buffer(ctypes.addressof(self._memory), None, itemsize * n, itemsize,
                               0, 1, self._format, self._shape, self._strides, None, None)
        self.view = _memoryview_from_buffer(ctypes.byref(self._info))

    def __repr__(self):
        return f"RawExporter({self._format.value!r}, {self._info.itemsize})"


class OneDouble(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double)]


def structured(description):
    return lambda: np.zeros(2, np.dtype(description))


# Exporters of two float64 items that become a view, and how to read them back.
ACCEPTED = {
    "ndarray": (lambda: np.zeros(2), lambda a: a.tolist()),
    "little-endian ndarray": (lambda: np.zeros(2, "<f8"), lambda a: a.tolist()),
    "one-field structure": (structured([("a", "f8")]), lambda a: a["a"].tolist()),
    "cast memoryview": (lambda: memoryview(bytearray(16)).cast("d"), lambda m: m.tolist()),
    "array.array": (lambda: array.array("d", [0.0, 0.0]), list),
    "ctypes doubles": (lambda: (ctypes.c_double * 2)(), list),
    "ctypes structures": (lambda: (OneDouble * 2)(), lambda s: [e.x for e in s]),
    "raw 'd'": (lambda: RawExporter("d", 8).view, lambda m: m.tolist()),
    "raw '=d'": (lambda: RawExporter("=d", 8).view, lambda m: m.cast("B").cast("d").tolist()),
    "raw 'T{d}x'": (lambda: RawExporter("T{d}x", 8).view,
                    lambda m: m.cast("B").cast("d").tolist()),
    "raw ' d:value:'": (lambda: RawExporter(" d:value:", 8).view,
                        lambda m: m.cast("B").cast("d").tolist()),
}


@pytest.mark.parametrize("make, read", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_exporters(make, read):
    totals = make()
    multiples = np.array([[1.0, 2.0, 3.5], [-4.0, 0.25, 0.0]])
    assert single_thread(totals, multiples) is None
    assert read(totals) == [6.5, -3.75]


# Exporters refused for a double[:] argument: (factory, exception message).
REFUSED = {
    "float32": (lambda: np.zeros(2, np.float32), mismatch("'float'")),
    "int64": (lambda: np.zeros(2, np.int64), mismatch("'long'")),
    "uint64": (lambda: np.zeros(2, np.uint64), mismatch("'unsigned long'")),
    "int32": (lambda: np.zeros(2, np.int32), mismatch("'int'")),
    "uint32": (lambda: np.zeros(2, np.uint32), mismatch("'unsigned int'")),
    "int16": (lambda: np.zeros(2, np.int16), mismatch("'short'")),
    "uint16": (lambda: np.zeros(2, np.uint16), mismatch("'unsigned short'")),
    "int8": (lambda: np.zeros(2, np.int8), mismatch("'signed char'")),
    "uint8": (lambda: np.zeros(2, np.uint8), mismatch("'unsigned char'")),
    "bool": (lambda: np.zeros(2, np.bool_), mismatch("'bool'")),
    "complex64": (lambda: np.zeros(2, np.complex64), mismatch("'complex float'")),
    "complex128": (lambda: np.zeros(2, np.complex128), mismatch("'complex double'")),
    "clongdouble": (lambda: np.zeros(2, np.clongdouble), mismatch("'complex long double'")),
    "object": (lambda: np.zeros(2, object), mismatch("Python object")),
    "bytes S8": (lambda: np.zeros(2, "S8"), mismatch("a string")),
    "big-endian": (lambda: np.zeros(2, ">f8"),
                   "Big-endian buffer not supported on little-endian compiler"),
    "float16": (lambda: np.zeros(2, np.float16),
                "Does not understand character buffer dtype format string ('e')"),
    # Native long double is an 8-byte real to the format check; its items are 16 bytes.
    "longdouble": (lambda: np.zeros(2, np.longdouble),
                   "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
    "two fields": (structured([("a", "f8"), ("b", "f8")]), mismatch("'double'", "end")),
    "double then byte": (structured([("a", "f8"), ("b", "u1")]),
                         mismatch("'unsigned char'", "end")),
    "aligned byte then double": (lambda: np.zeros(2, np.dtype([("a", "u1"), ("b", "f8")],
                                                              align=True)),
                                 mismatch("'unsigned char'")),
    "padding before the field": (structured({"names": ["a"], "formats": ["f8"],
                                             "offsets": [8], "itemsize": 16}),
                                 "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    "sub-array field": (structured([("a", "f8", (2,))]), "Expected 0 dimension(s), got 1"),
    "bytearray": (lambda: bytearray(16), mismatch("'unsigned char'")),
    "cast 'P'": (lambda: memoryview(bytearray(16)).cast("P"),
                 "Does not understand character buffer dtype format string ('P')"),
    "cast 'q'": (lambda: memoryview(bytearray(16)).cast("q"), mismatch("'long long'")),
    "cast 'Q'": (lambda: memoryview(bytearray(16)).cast("Q"), mismatch("'unsigned long long'")),
    "cast 'l'": (lambda: memoryview(bytearray(16)).cast("l"), mismatch("'long'")),
    "cast '?'": (lambda: memoryview(bytearray(16)).cast("?"), mismatch("'bool'")),
    "cast 'B'": (lambda: memoryview(bytearray(16)).cast("B"), mismatch("'unsigned char'")),
    "cast 'c'": (lambda: memoryview(bytearray(16)).cast("c"), mismatch("'char'")),
    "array.array 'f'": (lambda: array.array("f", [0.0, 0.0]), mismatch("'float'")),
    "array.array 'l'": (lambda: array.array("l", [0, 0]), mismatch("'long'")),
    "ctypes floats": (lambda: (ctypes.c_float * 2)(), mismatch("'float'")),
    "ctypes long longs": (lambda: (ctypes.c_longlong * 2)(), mismatch("'long long'")),
    # An empty format counts as unsigned bytes, as for an exporter that gives none.
    "raw '' of 8 bytes": (lambda: RawExporter("", 8).view, mismatch("'unsigned char'")),
    "raw 'd' of 4 bytes": (lambda: RawExporter("d", 4).view,
                           "Item size of buffer (4 bytes) does not match size of 'double' (8 bytes)"),
    "raw 'd' of 1 byte": (lambda: RawExporter("d", 1).view,
                          "Item size of buffer (1 byte) does not match size of 'double' (8 bytes)"),
    # The format is checked before the item size.
    "raw 'f' of 8 bytes": (lambda: RawExporter("f", 8).view, mismatch("'float'")),
    "raw '=g'": (lambda: RawExporter("=g", 8).view, mismatch("'long double'")),
    "raw '=xd'": (lambda: RawExporter("=xd", 8).view,
                  "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    "raw 'T{}'": (lambda: RawExporter("T{}", 8).view, mismatch("end")),
    "raw '(2)d'": (lambda: RawExporter("(2)d", 8).view, "Expected 0 dimension(s), got 1"),
    "raw '2(2)d'": (lambda: RawExporter("2(2)d", 8).view,
                    "Cannot handle repeated arrays in format string"),
    "raw '('": (lambda: RawExporter("(", 8).view, "Unexpected end of format string, expected ')'"),
    "raw 'Zx'": (lambda: RawExporter("Zx", 8).view, "Unexpected format string character: 'Z'"),
    "raw 'T'": (lambda: RawExporter("T", 8).view, "Buffer acquisition: Expected '{' after 'T'"),
    "raw tab": (lambda: RawExporter("\td", 8).view,
                "Does not understand character buffer dtype format string ('\t')"),
}


@pytest.mark.parametrize("make, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_formats_and_item_sizes(make, message):
    totals = make()
    exc, entries = call_failing(single_thread, totals, np.ones((2, 3)))
    assert type(exc) is ValueError
    assert str(exc) == message
    # Found by the validation: only the function's own entry.
    assert entries == [TOTALS_SITE]


def test_refused_format_of_a_two_dimensional_argument():
    exc, entries = call_failing(single_thread, np.zeros(2), np.ones((2, 3), np.float32))
    assert (type(exc), str(exc)) == (ValueError, mismatch("'float'"))
    assert entries == [MULTIPLES_SITE]


@pytest.mark.parametrize("totals, multiples, message, site", [
    (np.zeros((2, 2)), np.ones((2, 2)), dims(1, 2), TOTALS_SITE),
    (np.zeros(()), np.ones((2, 2)), dims(1, 0), TOTALS_SITE),
    (np.zeros((2, 1, 1)), np.ones((2, 2)), dims(1, 3), TOTALS_SITE),
    (np.zeros(2), np.ones(2), dims(2, 1), MULTIPLES_SITE),
    (np.zeros(2), np.ones((2, 2, 1)), dims(2, 3), MULTIPLES_SITE),
    # The dimension count is checked before the format and the item size.
    (np.zeros((2, 2), np.float32), np.ones((2, 2)), dims(1, 2), TOTALS_SITE),
    (np.zeros((2, 2), np.longdouble), np.ones((2, 2)), dims(1, 2), TOTALS_SITE),
    (np.zeros(2), np.ones(2, np.int8), dims(2, 1), MULTIPLES_SITE),
    (memoryview(bytearray(16)).cast("d", (2, 1)), np.ones((2, 2)), dims(1, 2), TOTALS_SITE),
    (np.zeros(2), memoryview(bytearray(16)).cast("d"), dims(2, 1), MULTIPLES_SITE),
], ids=lambda v: v if isinstance(v, str) else None)
def test_wrong_number_of_dimensions(totals, multiples, message, site):
    exc, entries = call_failing(single_thread, totals, multiples)
    assert (type(exc), str(exc)) == (ValueError, message)
    assert entries == [site]


# Exporters that give no shape although one was requested.
SHAPELESS = {
    "1-D with strides": (SlotExporter([-1.0] * 2, shape=None), None),
    "1-D without strides": (SlotExporter([-1.0] * 2, shape=None, strides=False), None),
    # As for the interpreter's memoryview: whole items only.
    "1-D of 2.5 items": (SlotExporter([-1.0] * 2, shape=None), 20),
    "2-D": (SlotExporter([-1.0] * 4, shape=None, ndim=2),
            "Buffer has 2 dimensions but no shape"),
}


@pytest.mark.parametrize("exporter, outcome", SHAPELESS.values(), ids=SHAPELESS.keys())
def test_buffer_without_a_shape(exporter, outcome):
    multiples = np.array([[1.0, 2.0], [3.0, 4.5], [5.0, 6.0]])
    if isinstance(outcome, str):
        exc, entries = call_failing(single_thread, np.zeros(3), exporter)
        assert (type(exc), str(exc)) == (ValueError, outcome)
        assert entries == [MULTIPLES_SITE]
    else:
        if outcome is not None:
            exporter.info.len = outcome
        assert single_thread(exporter, multiples) is None
        assert exporter.values() == [3.0, 7.5]
    assert exporter.outstanding == 0


def readonly_array(shape):
    a = np.zeros(shape)
    a.flags.writeable = False
    return a


# Objects that cannot give a writable buffer with strides and format: the
# exporter's or the interpreter's own exception, raised by the owner construction.
class ReadOnlyGrant(SlotExporter):
    """Grants every request a read-only buffer, the writable one too, as a C
    exporter that ignores the request's flags can."""

    def __init__(self, values, shape=...):
        super().__init__(values, shape)
        self.info.readonly = 1


NO_BUFFER = {
    "list": (lambda shape: [0.0] * shape[0], TypeError,
             "a bytes-like object is required, not 'list'"),
    "int": (lambda shape: 5, TypeError, "a bytes-like object is required, not 'int'"),
    "read-only ndarray": (readonly_array, ValueError, None),
    "bytes": (lambda shape: bytes(8 * np.prod(shape, dtype=int)), BufferError, None),
    "read-only memoryview": (lambda shape: memoryview(bytes(8 * np.prod(shape, dtype=int)))
                             .cast("d", shape), BufferError, None),
    "read-only grant": (lambda shape: ReadOnlyGrant([0.0] * int(np.prod(shape)), shape),
                        BufferError, "Object is not writable."),
}


@pytest.mark.parametrize("argument", ["totals", "multiples"])
@pytest.mark.parametrize("make, exc_type, message", NO_BUFFER.values(), ids=NO_BUFFER.keys())
def test_owner_construction_failures(argument, make, exc_type, message):
    if argument == "totals":
        args, site = (make((2,)), np.ones((2, 3))), TOTALS_SITE
    else:
        args, site = (np.full(2, -1.0), make((2, 3))), MULTIPLES_SITE
    exc, entries = call_failing(single_thread, *args)
    assert type(exc) is exc_type
    if message is not None:
        assert str(exc) == message
    assert entries == [site] + OWNER_ENTRIES
    if argument == "multiples":
        assert args[0].tolist() == [-1.0, -1.0]


def test_read_only_grant_given_back_unwritten():
    out = ReadOnlyGrant([-1.0] * 3)
    exc, _ = call_failing(flowkern.bpr_cython, out, *[np.ones(3) for _ in range(5)], 1)
    assert type(exc) is BufferError
    assert (out.values(), out.outstanding, out.releases) == ([-1.0] * 3, 0, 1)


@pytest.mark.parametrize("position", range(6))
def test_read_only_input_refused_by_bpr_cython(position):
    arrays = [np.ones(3) for _ in range(6)]
    arrays[position].flags.writeable = False
    exc, entries = call_failing(flowkern.bpr_cython, *arrays, 1)
    assert type(exc) is ValueError
    assert entries == [("bpr", 41 + position, "flowkern.bpr_cython")] + OWNER_ENTRIES
    assert arrays[0].tolist() == [1.0, 1.0, 1.0]


def test_none_is_an_empty_view():
    multiples = np.arange(6.0).reshape(2, 3)
    assert single_thread(None, multiples) is None
    assert multiples.tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]

    totals = np.full(3, -1.0)
    assert single_thread(totals, None) is None
    assert totals.tolist() == [0.0, 0.0, 0.0]
    assert not np.signbit(totals).any()

    assert single_thread(None, None) is None
    assert flowkern.bpr_cython(None, None, None, None, None, None, 4) is None
    assert flowkern.bpr_cython(None, None, None, None, None, None, 1) is None


# ---------------------------------------------------------------------------
# Layouts: strides of either sign and any size are honoured, for reads and writes.

SENTINEL = -7.0


def layout(values, kind):
    """An array whose elements are values, laid out as kind, and its base array."""
    n = len(values)
    if kind == "contiguous":
        base = np.array(values, dtype=float)
        return base, base
    if kind == "every second":
        base = np.full(2 * n, SENTINEL)
        view = base[::2]
    elif kind == "reversed":
        base = np.full(n, SENTINEL)
        view = base[::-1]
    elif kind == "every third reversed":
        base = np.full(3 * n + 1, SENTINEL)
        view = base[-1::-3][:n]
    elif kind == "column of C array":
        base = np.full((n, 3), SENTINEL)
        view = base[:, 1]
    elif kind == "row of Fortran array":
        base = np.full((3, n), SENTINEL, order="F")
        view = base[2, :]
    view[...] = values
    return base, view


LAYOUTS_1D = ["contiguous", "every second", "reversed", "every third reversed",
              "column of C array", "row of Fortran array"]


@pytest.mark.parametrize("kind", LAYOUTS_1D)
def test_one_dimensional_layouts(kind):
    flows = [100.0, 50.0, 0.0, 30.0, 7.5]
    capacity = [200.0, 100.0, 10.0, 60.0, 2.5]
    fftime = [10.0, 1.0, 2.0, 4.0, 0.5]
    alpha = [0.15, 1.0, 0.5, 2.0, 0.25]
    beta = [4.0, 1.0, 2.0, 3.0, 2.0]
    expected = [t * (1.0 + a * ((f / c) ** b))
                for f, c, t, a, b in zip(flows, capacity, fftime, alpha, beta)]
    out_base, out = layout([SENTINEL] * 5, kind)
    inputs = [layout(v, kind)[1] for v in (flows, capacity, fftime, alpha, beta)]
    assert flowkern.bpr_cython(out, *inputs, 1) is None
    assert out.tolist() == expected
    # Nothing outside the view was written.
    assert np.count_nonzero(out_base == SENTINEL) == out_base.size - len(expected)


def base_and_rows(rows, kind):
    """A two-dimensional array holding rows, laid out as kind."""
    a = np.array(rows, dtype=float).reshape(len(rows), -1)
    r, c = a.shape
    if kind == "C":
        return a
    if kind == "Fortran":
        return np.asfortranarray(a)
    if kind == "transposed":
        return np.ascontiguousarray(a.T).T
    if kind == "stepped":
        big = np.full((2 * r, 3 * c), SENTINEL)
        big[::2, ::3] = a
        return big[::2, ::3]
    if kind == "reversed":
        return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    if kind == "rows reversed, columns stepped":
        big = np.full((r, 2 * c), SENTINEL)
        big[::-1, ::2] = a
        return big[::-1, ::2]
    raise ValueError(kind)


LAYOUTS_2D = ["C", "Fortran", "transposed", "stepped", "reversed",
              "rows reversed, columns stepped"]


@pytest.mark.parametrize("totals_kind", ["contiguous", "every second", "reversed"])
@pytest.mark.parametrize("kind", LAYOUTS_2D)
def test_two_dimensional_layouts(kind, totals_kind):
    rows = [[1.0, 2.0, 3.0, 1e16], [0.1, 0.2, 0.3, -1e16], [-0.0, -0.0, -0.0, -0.0]]
    multiples = base_and_rows(rows, kind)
    assert multiples.tolist() == rows
    totals_base, totals = layout([SENTINEL] * 3, totals_kind)
    assert single_thread(totals, multiples) is None
    assert totals.tolist() == row_sums(rows)
    assert not np.signbit(totals[2])
    assert np.count_nonzero(totals_base == SENTINEL) == totals_base.size - 3


@pytest.mark.parametrize("totals, multiples, expected", [
    (np.zeros(0), np.zeros((0, 3)), []),
    (np.zeros(0), np.zeros((0, 0)), []),
    (np.full(2, -1.0), np.zeros((2, 0)), [0.0, 0.0]),
    (np.full(2, -1.0), np.zeros((2, 0), order="F"), [0.0, 0.0]),
])
def test_empty_extents(totals, multiples, expected):
    assert single_thread(totals, multiples) is None
    assert totals.tolist() == expected
    empty = np.zeros(0)
    assert flowkern.bpr_cython(empty, empty, empty, empty, empty, empty, 1) is None
    assert flowkern.bpr_cython(empty, empty, empty, empty, empty, empty, 4) is None


# ---------------------------------------------------------------------------
# No buffer export and no reference outlives a call.


def doubles(values, shape=None):
    """A memoryview of doubles over a bytearray; release() fails while it is exported."""
    m = memoryview(bytearray(8 * len(values))).cast("d")
    m[:] = array.array("d", values)
    return m if shape is None else m.cast("B").cast("d", shape)


def assert_releasable(*views):
    for view in views:
        view.release()    # BufferError while an export of it is outstanding


def bpr_views():
    return [doubles([-1.0, -1.0]), doubles([1.0, 2.0]), doubles([1.0, 1.0]),
            doubles([3.0, 3.0]), doubles([0.5, 0.5]), doubles([2.0, 2.0])]


@pytest.mark.parametrize("cores", [1, 3])
def test_exports_released_after_success(cores):
    views = bpr_views()
    assert flowkern.bpr_cython(*views, cores) is None
    assert views[0].tolist() == [3.0 * (1.0 + 0.5 * 1.0), 3.0 * (1.0 + 0.5 * 4.0)]
    assert_releasable(*views)

    totals, multiples = doubles([9.0, 9.0]), doubles([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], (2, 3))
    assert single_thread(totals, multiples) is None
    assert totals.tolist() == [6.0, 15.0]
    assert_releasable(totals, multiples)

    # One exporter for every argument: six owners, six exports, all given back.
    shared = doubles([1.0, 1.0])
    flowkern.bpr_cython(shared, shared, shared, shared, shared, shared, cores)
    assert_releasable(shared)


class CoresCountingExports:
    """A cores for bpr_cython, converted after the six views: records how many
    exports of `exporter` are outstanding at that moment."""

    def __init__(self, exporter):
        self.exporter = exporter
        self.seen = None

    def __int__(self):
        self.seen = self.exporter.outstanding
        return 1


@pytest.mark.parametrize("name", ["bpr_cython", "bpr", "bpr_new_array"])
def test_one_array_as_every_argument(name):
    # Each argument has a view and an export of its own, all held at once; the
    # output is written element by element from the same element's inputs.
    arrays = {"numpy": np.full(4, 2.0), "exporter": SlotExporter([2.0] * 4)}
    for kind, shared in arrays.items():
        count = 5 if name == "bpr_new_array" else 6
        result = getattr(flowkern, name)(*[shared] * count, 1)
        if name == "bpr_new_array":
            assert result.tolist() == [6.0] * 4, kind
        else:
            assert (shared.values() if kind == "exporter" else shared.tolist()) == [6.0] * 4, kind
    assert arrays["exporter"].outstanding == 0
    arrays["numpy"].resize(8)  # refused while any export or reference remains

    exporter = SlotExporter([2.0] * 4)
    cores = CoresCountingExports(exporter)
    assert flowkern.bpr_cython(*[exporter] * 6, cores) is None
    assert cores.seen == 6
    assert (exporter.outstanding, exporter.releases) == (0, 6)


class ExporterReleasingWithPythonCode(SlotExporter):
    """Its release runs Python code; run while a failing call's exception is
    pending, that code would lose the exception (the caller then sees a
    SystemError instead)."""

    def on_release(self):
        super().on_release()
        self.trail = [float(x) for x in range(4)]


# The end of every C exporter module below: its definition and the
# initialisation that adds its type `exporter_type` as `Exporter`.
C_EXPORTER_MODULE_END = r"""
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "%(name)s", NULL, -1};

PyMODINIT_FUNC PyInit_%(name)s(void)
{
    if (PyType_Ready(&exporter_type) < 0) {
        return NULL;
    }
    PyObject *m = PyModule_Create(&module);
    if (m != NULL && PyModule_AddObjectRef(m, "Exporter", (PyObject *)&exporter_type) < 0) {
        Py_CLEAR(m);
    }
    return m;
}
"""


def c_exporter_type(tmp_path_factory, name, source):
    """The type `Exporter` of the C extension module `name` built from source."""
    folder = tmp_path_factory.mktemp(name)
    library = build_shared_library(folder, name, source + C_EXPORTER_MODULE_END % {"name": name},
                                   "-O1", "-I", sysconfig.get_paths()["include"],
                                   suffix=sysconfig.get_config_var("EXT_SUFFIX"))
    spec = importlib.util.spec_from_file_location(name, library)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.Exporter


# A C exporter of three writable doubles whose release leaves an exception
# set, which no exporter written in Python can do.
RELEASE_LEAVES_ERROR_C = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
    PyObject_HEAD
    double values[3];
    Py_ssize_t shape, stride, outstanding, releases;
} Exporter;

static int getbuffer(PyObject *self, Py_buffer *view, int flags)
{
    Exporter *e = (Exporter *)self;
    e->shape = 3;
    e->stride = sizeof(double);
    view->buf = e->values;
    view->obj = Py_NewRef(self);
    view->len = sizeof e->values;
    view->itemsize = sizeof(double);
    view->readonly = 0;
    view->ndim = 1;
    view->format = "d";
    view->shape = &e->shape;
    view->strides = &e->stride;
    view->suboffsets = NULL;
    view->internal = NULL;
    e->outstanding += 1;
    return 0;
}

static void releasebuffer(PyObject *self, Py_buffer *view)
{
    Exporter *e = (Exporter *)self;
    e->outstanding -= 1;
    e->releases += 1;
    PyErr_SetString(PyExc_RuntimeError, "left set by the release");
}

static PyObject *state(PyObject *self, PyObject *unused)
{
    Exporter *e = (Exporter *)self;
    return Py_BuildValue("nn[ddd]", e->outstanding, e->releases,
                         e->values[0], e->values[1], e->values[2]);
}

static PyMethodDef methods[] = {{"state", state, METH_NOARGS, NULL}, {NULL}};
static PyBufferProcs buffer_procs = {getbuffer, releasebuffer};
static PyTypeObject exporter_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "release_leaves_error.Exporter",
    .tp_basicsize = sizeof(Exporter),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_as_buffer = &buffer_procs,
    .tp_methods = methods,
    .tp_new = PyType_GenericNew,
};
"""


@pytest.fixture(scope="module")
def release_leaves_error(tmp_path_factory):
    return c_exporter_type(tmp_path_factory, "release_leaves_error", RELEASE_LEAVES_ERROR_C)


# The exporter as bpr_cython's output; the call's own outcome, then what the
# output holds afterwards.
RELEASES_LEAVING_ERRORS = [
    pytest.param(1, None, [2.0] * 3, id="success"),
    pytest.param("four", TypeError, [0.0] * 3, id="failed call"),
]


@pytest.mark.parametrize("cores, exc_type, values", RELEASES_LEAVING_ERRORS)
def test_exception_left_by_a_release_is_reported_as_unraisable(
        release_leaves_error, monkeypatch, cores, exc_type, values):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    out = release_leaves_error()
    args = [out] + [np.ones(3) for _ in range(5)] + [cores]
    if exc_type is None:
        assert flowkern.bpr_cython(*args) is None
    else:
        exc, entries = call_failing(flowkern.bpr_cython, *args)
        assert type(exc) is exc_type and entries == [("bpr", 47, "flowkern.bpr_cython")]
    assert out.state() == (0, 1, values)
    assert [(type(u.exc_value), str(u.exc_value), u.object) for u in seen] == [
        (RuntimeError, "left set by the release", out)]
    # Refused by the view's checks after the export was granted.
    seen.clear()
    exc, entries = call_failing(single_thread, np.zeros(3), out)
    assert (type(exc), str(exc)) == (ValueError, dims(2, 1))
    assert out.state() == (0, 2, values)
    assert [type(u.exc_value) for u in seen] == [RuntimeError]


@pytest.mark.parametrize("cores, exc_type", [("four", TypeError), (1, None)])
def test_release_that_runs_python_code(cores, exc_type):
    exporters = [ExporterReleasingWithPythonCode([1.0] * 3) for _ in range(6)]
    if exc_type is None:
        assert flowkern.bpr_cython(*exporters, cores) is None
    else:
        exc, entries = call_failing(flowkern.bpr_cython, *exporters, cores)
        assert type(exc) is exc_type and entries == [("bpr", 47, "flowkern.bpr_cython")]
    assert [(e.outstanding, e.releases) for e in exporters] == [(0, 1)] * 6

    # Refused by the view's checks after the export was granted.
    refused = ExporterReleasingWithPythonCode([1.0] * 3, fmt="f")
    exc, entries = call_failing(single_thread, refused, np.ones((3, 2)))
    assert (type(exc), str(exc)) == (ValueError, mismatch("'float'"))
    assert (refused.outstanding, refused.releases) == (0, 1)


# A bad argument at a later position, found at each stage of the acquisition.
LATER_FAILURES = {
    "no buffer": lambda: [1.0, 1.0],
    "read-only": lambda: memoryview(bytes(16)).cast("d"),
    "format": lambda: memoryview(bytearray(16)).cast("q"),
    "dimensions": lambda: memoryview(bytearray(16)).cast("d", (1, 2)),
    "item size": lambda: RawExporter("d", 4).view,
}


@pytest.mark.parametrize("bad", LATER_FAILURES.values(), ids=LATER_FAILURES.keys())
@pytest.mark.parametrize("position", range(1, 6))
def test_exports_released_after_failure_at_a_later_argument(position, bad):
    views = bpr_views()
    arguments = list(views)
    arguments[position] = bad_argument = bad()
    exc, entries = call_failing(flowkern.bpr_cython, *arguments, 1)
    assert entries[0] == ("bpr", 41 + position, "flowkern.bpr_cython")
    assert views[0].tolist() == [-1.0, -1.0]
    assert_releasable(*views)
    if isinstance(bad_argument, memoryview):
        assert_releasable(bad_argument)


def test_exports_released_after_failure_at_cores():
    views = bpr_views()
    exc, entries = call_failing(flowkern.bpr_cython, *views, "four")
    assert entries == [("bpr", 47, "flowkern.bpr_cython")]
    assert views[0].tolist() == [-1.0, -1.0]
    assert_releasable(*views)


@pytest.mark.parametrize("multiples", [
    [[1.0]], np.ones(2), np.ones((2, 2), np.float32), memoryview(bytearray(16)).cast("d"),
], ids=["list", "1-D", "float32", "1-D memoryview"])
def test_totals_export_released_when_multiples_refused(multiples):
    totals = doubles([5.0, 5.0])
    call_failing(single_thread, totals, multiples)
    assert totals.tolist() == [5.0, 5.0]
    assert_releasable(totals)


def test_no_reference_to_the_arrays_kept():
    gc.collect()
    arrays = [np.ones(4) for _ in range(6)]
    multiples = np.ones((4, 3))
    counts = [sys.getrefcount(a) for a in arrays + [multiples]]
    flowkern.bpr_cython(*arrays, 1)
    single_thread(arrays[0], multiples)
    call_failing(flowkern.bpr_cython, *arrays[:5], np.ones((4, 1)), 1)
    call_failing(flowkern.bpr_cython, *arrays, None)
    call_failing(single_thread, arrays[0], np.ones(4))
    call_failing(single_thread, arrays[0], readonly_array((4, 3)))
    gc.collect()
    assert [sys.getrefcount(a) for a in arrays + [multiples]] == counts


def test_array_resizable_after_calls():
    # NumPy refuses to resize an array that anything else still refers to.
    totals = np.ones(2)
    single_thread(totals, np.ones((2, 3)))
    call_failing(single_thread, totals, np.ones(2))
    call_failing(flowkern.sum_axis1_cython, totals, np.ones((2, 3)), "x")
    gc.collect()
    totals.resize(5)
    assert totals.tolist() == [3.0, 3.0, 0.0, 0.0, 0.0]


# ---------------------------------------------------------------------------
# The internal types exist, and no caller can change or instantiate them.


def internal_types():
    found = {t.__name__: t for t in gc.get_objects()
             if isinstance(t, type) and t.__module__ == "flowkern"}
    assert sorted(found) == ["Enum", "_memoryviewslice", "array", "memoryview"]
    return found.values()


def test_internal_types_are_immutable_and_not_instantiable():
    def new(cls, *args):
        return object.__new__(cls)

    for cls in internal_types():
        for attribute, value in [("__new__", new), ("__new__", staticmethod(new)),
                                 ("__init__", lambda self: None), ("extra", 1)]:
            with pytest.raises(TypeError):
                setattr(cls, attribute, value)
            assert attribute not in vars(cls)
        with pytest.raises(TypeError):
            delattr(cls, "__doc__")
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            object.__new__(cls)


def test_subclass_of_the_internal_base_is_not_instantiable():
    base = next(t for t in internal_types() if t.__name__ == "memoryview")

    class Derived(base):
        pass

    with pytest.raises(TypeError):
        Derived()
    Derived.__new__ = lambda cls: object.__new__(cls)
    with pytest.raises(TypeError):
        Derived()


# A C exporter that breaks the buffer protocol in one of three ways, which no
# exporter written in Python can: its getbuffer fails without setting an
# exception ("silent failure"), succeeds with an exception left set ("grant
# with error"), or grants a view whose shape claims `rows` items over a
# length of 32 bytes ("short length"; its memory holds only 4 doubles).
PROTOCOL_BREAKERS_C = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
    PyObject_HEAD
    int mode, ndim;
    double values[4];
    Py_ssize_t shape[2], strides[2], outstanding;
} Exporter;

static int getbuffer(PyObject *self, Py_buffer *view, int flags)
{
    Exporter *e = (Exporter *)self;
    if (e->mode == 0) {
        return -1;
    }
    view->buf = e->values;
    view->obj = Py_NewRef(self);
    view->len = sizeof e->values;
    view->itemsize = sizeof(double);
    view->readonly = 0;
    view->ndim = e->ndim;
    view->format = "d";
    view->shape = e->shape;
    view->strides = e->strides;
    view->suboffsets = NULL;
    view->internal = NULL;
    e->outstanding += 1;
    if (e->mode == 1) {
        PyErr_SetString(PyExc_RuntimeError, "left set by the export");
    }
    return 0;
}

static void releasebuffer(PyObject *self, Py_buffer *view)
{
    ((Exporter *)self)->outstanding -= 1;
}

static int init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    Exporter *e = (Exporter *)self;
    Py_ssize_t rows;
    if (!PyArg_ParseTuple(args, "iin", &e->mode, &e->ndim, &rows)) {
        return -1;
    }
    /* Modes other than the short length describe their 32 bytes truly. */
    e->shape[0] = e->mode == 2 ? rows : 4 / e->ndim;
    e->shape[1] = 1;
    e->strides[0] = e->strides[1] = sizeof(double);
    return 0;
}

static PyObject *outstanding(PyObject *self, void *unused)
{
    return PyLong_FromSsize_t(((Exporter *)self)->outstanding);
}

static PyObject *shape(PyObject *self, void *unused)
{
    Exporter *e = (Exporter *)self;
    return e->ndim == 1 ? Py_BuildValue("(n)", e->shape[0])
                        : Py_BuildValue("(nn)", e->shape[0], e->shape[1]);
}

static PyGetSetDef getset[] = {
    {"outstanding", outstanding, NULL, NULL, NULL},
    {"shape", shape, NULL, NULL, NULL},
    {NULL},
};
static PyBufferProcs buffer_procs = {getbuffer, releasebuffer};
static PyTypeObject exporter_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "protocol_breakers.Exporter",
    .tp_basicsize = sizeof(Exporter),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_as_buffer = &buffer_procs,
    .tp_getset = getset,
    .tp_init = init,
    .tp_new = PyType_GenericNew,
};
"""


@pytest.fixture(scope="module")
def protocol_breaker(tmp_path_factory):
    return c_exporter_type(tmp_path_factory, "protocol_breakers", PROTOCOL_BREAKERS_C)


def _every_array_argument():
    """(function, arguments with None at one array position, that position,
    its dimensions) for every array argument of every function."""
    n = 4
    def bpr_arrays():
        return [np.full(n, 100.0), np.full(n, 1000.0), np.ones(n), np.full(n, 0.15),
                np.full(n, 4.0)]
    cases = []
    for name in ("bpr_cython", "bpr"):
        for k in range(6):
            args = [np.full(n, -1.0)] + bpr_arrays() + [2]
            cases.append((name, args, k, 1))
    for k in range(5):
        cases.append(("bpr_new_array", bpr_arrays() + [2], k, 1))
    for name, takes_cores in (("sum_axis1_cython_single_thread", False),
                              ("sum_axis1_cython", True),
                              ("sum_axis1_pre_allocated", False),
                              ("sum_axis1_parallel_pre_allocated", True)):
        for k in range(2):
            args = [np.full(n, -1.0), np.ones((n, 1))] + ([2] if takes_cores else [])
            cases.append((name, args, k, 1 if k == 0 else 2))
    cases.append(("sum_axis1_parallel", [np.ones((n, 1)), 2], 0, 2))
    return [pytest.param(name, args, k, ndim, id=f"{name}-{k}")
            for name, args, k, ndim in cases]


class ShapedWithoutBuffer:
    """No buffer, but a shape for the functions that size their output by it."""

    def __init__(self, ndim):
        self.shape = (4,) * ndim


PROTOCOL_BREAKS = {
    # mode, the exception, its message (the type's name filled in)
    "silent failure": (0, SystemError,
                       "the buffer export of a '{}' object failed without setting an exception"),
    "grant with error": (1, SystemError,
                         "the buffer export of a '{}' object succeeded with an exception set"),
    "short length": (2, BufferError,
                     "Buffer length (32 bytes) does not match its shape and item size"),
}


@pytest.mark.parametrize("name, args, position, ndim", _every_array_argument())
@pytest.mark.parametrize("mode, exc_type, message", PROTOCOL_BREAKS.values(),
                         ids=PROTOCOL_BREAKS.keys())
def test_exporter_breaking_the_protocol_is_refused(protocol_breaker, name, args, position, ndim,
                                                   mode, exc_type, message):
    function = getattr(flowkern, name)
    breaker = protocol_breaker(mode, ndim, 1_000_000)
    args = list(args)
    args[position] = breaker
    output_before = [a.copy() for a in args if isinstance(a, np.ndarray)]
    exc, entries = call_failing(function, *args)
    assert (type(exc), str(exc)) == (exc_type, message.format("protocol_breakers.Exporter"))
    if mode == 1:
        # the stray exception goes with the refusal, as its cause
        assert (type(exc.__cause__), str(exc.__cause__)) == (RuntimeError, "left set by the export")
    assert breaker.outstanding == 0
    assert [a.tolist() for a in args if isinstance(a, np.ndarray)] == \
        [a.tolist() for a in output_before]
    # The traceback and the note name the argument as for any refusal at the
    # same stage: a failed request as for an object without a buffer, a
    # refused view as for a wrong item type.
    args[position] = ShapedWithoutBuffer(ndim) if mode < 2 else np.ones((4,) * ndim, np.float32)
    stand_in_exc, expected_entries = call_failing(function, *args)
    assert entries == expected_entries
    assert exc.__notes__ == stand_in_exc.__notes__
