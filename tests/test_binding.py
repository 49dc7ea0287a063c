"""Argument binding, conversion of cores, and the traceback entries of failures."""

import ctypes
import gc
import json
import pathlib
import random
import warnings

import numpy as np
import pytest

import flowkern
from helpers import IntRaises, IntReturnsFloat, call_failing, run_python, tb_entries

# name, parameters, traceback file, binding line
FUNCTIONS = [
    ("pure_python", ["link_flows", "capacity", "fftime", "alpha", "beta"], "bpr", 8),
    ("bpr_new_array", ["link_flows", "capacity", "fftime", "alpha", "beta", "cores"], "bpr", 12),
    ("bpr", ["congested_times", "link_flows", "capacity", "fftime", "alpha", "beta", "cores"],
     "bpr", 26),
    ("bpr_cython", ["congested_time", "link_flows", "capacity", "fftime", "alpha", "beta", "cores"],
     "bpr", 41),
    ("sum_axis1_parallel_pre_allocated", ["totals", "multiples", "cores"], "flowkern", 7),
    ("sum_axis1_parallel", ["multiples", "cores"], "flowkern", 16),
    ("sum_axis1_pre_allocated", ["totals", "multiples"], "flowkern", 27),
    ("sum_axis1_cython", ["totals", "multiples", "cores"], "flowkern", 37),
    ("sum_axis1_cython_single_thread", ["totals", "multiples"], "flowkern", 54),
]


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                        ctypes.py_object]
_vectorcall.restype = ctypes.py_object

_call_with_dict = ctypes.pythonapi.PyObject_Call
_call_with_dict.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
_call_with_dict.restype = ctypes.py_object


def vectorcall(func, args, kwargs):
    """func called as C code calls it: the keys of kwargs, whatever their type,
    become the keyword names of the call."""
    values = (ctypes.py_object * max(1, len(args) + len(kwargs)))(*args, *kwargs.values())
    return _vectorcall(func, values, len(args), tuple(kwargs))


def bind_failure(func, args, kwargs):
    """Call func(*args, **kwargs), which must raise TypeError; return (exception, entries).

    Keys that are not strings never reach a function called from Python code
    (the interpreter refuses them first), so such calls are made from C.
    """
    try:
        if all(isinstance(key, str) for key in kwargs):
            func(*args, **kwargs)
        else:
            vectorcall(func, args, kwargs)
    except TypeError as exc:
        # The entries the module added: every frame but this file's own.
        return exc, [entry for entry in tb_entries(exc) if entry[0] != __file__]
    pytest.fail(f"{func!r} did not raise TypeError")


def arity(name, n, given):
    return f"{name}() takes exactly {n} positional arguments ({given} given)"


def binding_cases(name, params):
    """(positional, keywords, message) for failures every function shares."""
    n = len(params)
    rest = {p: None for p in params[1:]}
    return [
        ((), {}, arity(name, n, 0)),
        ((None,) * (n - 1), {}, arity(name, n, n - 1)),
        ((None,) * (n + 1), {}, arity(name, n, n + 1)),
        ((None,) * (n + 1), {params[-1]: None}, arity(name, n, n + 1)),
        # The first parameter missing: no other keyword is looked at.
        ((), dict(rest, gamma=None), arity(name, n, 0)),
        ((None,) * n, {"gamma": None}, f"{name}() got an unexpected keyword argument 'gamma'"),
        ((None,), dict(rest, **{params[0]: None}),
         f"{name}() got multiple values for keyword argument '{params[0]}'"),
        ((None,) * n, {1: None}, f"{name}() keywords must be strings"),
    ]


@pytest.mark.parametrize(
    "name, args, kwargs, message, site",
    [pytest.param(name, args, kwargs, message, (file, line, f"flowkern.{name}"),
                  id=f"{name}-{i}")
     for name, params, file, line in FUNCTIONS
     for i, (args, kwargs, message) in enumerate(binding_cases(name, params))])
def test_binding_failures_of_every_function(name, args, kwargs, message, site):
    exc, entries = bind_failure(getattr(flowkern, name), args, kwargs)
    assert type(exc) is TypeError
    assert str(exc) == message
    assert entries == [site]


# Keyword names that repeat, which only a call made from C can pass:
# function, number of positional values, keyword names.
REPEATED_KEYWORDS = [
    ("pure_python", 4, ("beta", "beta")),
    ("pure_python", 2, ("fftime", "beta", "alpha", "fftime")),
    ("bpr", 5, ("beta", "cores", "beta")),
    ("sum_axis1_parallel", 0, ("multiples", "cores", "multiples")),
]


@pytest.mark.parametrize("name, positional, names", REPEATED_KEYWORDS)
def test_keyword_named_twice_in_a_vector_call(name, positional, names):
    func = getattr(flowkern, name)
    values = (ctypes.py_object * (positional + len(names)))(*[None] * (positional + len(names)))
    with pytest.raises(TypeError) as excinfo:
        _vectorcall(func, values, positional, names)
    assert str(excinfo.value) == (f"{name}() got multiple values for keyword argument "
                                  f"'{names[-1]}'")
    file, line = next((file, line) for n, _, file, line in FUNCTIONS if n == name)
    assert [e for e in tb_entries(excinfo.value) if e[0] != __file__] == [
        (file, line, f"flowkern.{name}")]


class Key(str):
    """A string subclass: equal keys bind like the interned names."""


PURE_PYTHON_CASES = [
    # positional, keywords, message
    ((1, 2, 3, 4), {}, arity("pure_python", 5, 4)),
    ((1, 2, 3, 4, 5, 6), {}, arity("pure_python", 5, 6)),
    ((1, 2, 3, 4, 5, 6), {"beta": 5}, arity("pure_python", 5, 6)),
    # fftime, at position 2, is the first parameter missing.
    ((), {"link_flows": 1, "capacity": 2, "alpha": 4, "beta": 5}, arity("pure_python", 5, 2)),
    ((1, 2, 3, 4), {"gamma": 6}, arity("pure_python", 5, 4)),
    ((1, 2, 3, 4), {"beta": 5, "gamma": 6},
     "pure_python() got an unexpected keyword argument 'gamma'"),
    ((1, 2, 3, 4, 5), {"beta": 5}, "pure_python() got multiple values for keyword argument 'beta'"),
    ((1, 2, 3, 4, 5), {Key("beta"): 5},
     "pure_python() got multiple values for keyword argument 'beta'"),
    ((1, 2, 3), {"alpha": 4, "beta": 5, "link_flows": 1},
     "pure_python() got multiple values for keyword argument 'link_flows'"),
    # The first offending key in iteration order decides the message.
    ((1, 2, 3, 4, 5), {"gamma": 6, "beta": 5},
     "pure_python() got an unexpected keyword argument 'gamma'"),
    ((1, 2, 3, 4, 5), {"beta": 5, "gamma": 6},
     "pure_python() got multiple values for keyword argument 'beta'"),
    ((1, 2, 3, 4, 5), {"gamma": 6, 1: 2}, "pure_python() got an unexpected keyword argument 'gamma'"),
    ((1, 2, 3, 4, 5), {1: 2, "gamma": 6}, "pure_python() keywords must be strings"),
    ((1, 2, 3, 4), {"beta": 5, 1: 2}, "pure_python() keywords must be strings"),
    # A missing parameter is found before the non-string key is looked at.
    ((1, 2, 3, 4), {1: 2}, arity("pure_python", 5, 4)),
    ((1, 2, 3, 4), {Key("gamma"): 5}, arity("pure_python", 5, 4)),
    ((1, 2, 3, 4, 5), {Key("gamma"): 5}, "pure_python() got an unexpected keyword argument 'gamma'"),
]


@pytest.mark.parametrize("args, kwargs, message", PURE_PYTHON_CASES)
def test_pure_python_binding_failures(args, kwargs, message):
    exc, entries = bind_failure(flowkern.pure_python, args, kwargs)
    assert type(exc) is TypeError
    assert str(exc) == message
    assert entries == [("bpr", 8, "flowkern.pure_python")]


@pytest.mark.parametrize("args, kwargs", [
    ((1.0, 2.0, 3.0, 0.5, 2.0), {}),
    ((), {"link_flows": 1.0, "capacity": 2.0, "fftime": 3.0, "alpha": 0.5, "beta": 2.0}),
    ((), {"beta": 2.0, "alpha": 0.5, "fftime": 3.0, "capacity": 2.0, "link_flows": 1.0}),
    ((1.0, 2.0), {"alpha": 0.5, "fftime": 3.0, "beta": 2.0}),
    ((1.0, 2.0, 3.0, 0.5), {Key("beta"): 2.0}),
    ((), {Key(p): v for p, v in zip(["link_flows", "capacity", "fftime", "alpha", "beta"],
                                     [1.0, 2.0, 3.0, 0.5, 2.0])}),
])
def test_pure_python_binds_positions_and_keywords(args, kwargs):
    assert flowkern.pure_python(*args, **kwargs) == 3.375


def bpr_arrays():
    flows = np.array([100.0, 50.0, 0.0])
    capacity = np.array([200.0, 100.0, 10.0])
    fftime = np.array([10.0, 1.0, 2.0])
    alpha = np.array([0.15, 1.0, 0.5])
    beta = np.array([4.0, 1.0, 2.0])
    return flows, capacity, fftime, alpha, beta


BPR_EXPECTED = [10.09375, 1.5, 2.0]


def test_keyword_calls_of_the_array_functions():
    flows, capacity, fftime, alpha, beta = bpr_arrays()
    inputs = dict(link_flows=flows, capacity=capacity, fftime=fftime, alpha=alpha, beta=beta)

    out = np.zeros(3)
    assert flowkern.bpr(cores=1, congested_times=out, **inputs) is None
    assert out.tolist() == BPR_EXPECTED

    out = np.zeros(3)
    assert flowkern.bpr_cython(out, flows, capacity, cores=2, fftime=fftime, alpha=alpha,
                               beta=beta) is None
    assert out.tolist() == BPR_EXPECTED

    assert flowkern.bpr_new_array(**inputs, cores=1).tolist() == BPR_EXPECTED

    multiples = np.arange(6.0).reshape(2, 3)
    totals = np.zeros(2)
    flowkern.sum_axis1_cython(totals, cores=1, multiples=multiples)
    assert totals.tolist() == [3.0, 12.0]
    totals = np.zeros(2)
    flowkern.sum_axis1_cython_single_thread(multiples=multiples, totals=totals)
    assert totals.tolist() == [3.0, 12.0]
    assert flowkern.sum_axis1_parallel(cores=2, multiples=multiples).tolist() == [3.0, 12.0]


@pytest.mark.parametrize("name, wrong_first", [("bpr", "congested_time"),
                                               ("bpr_cython", "congested_times")])
def test_first_bpr_parameter_named_as_in_the_other_function(name, wrong_first):
    flows, capacity, fftime, alpha, beta = bpr_arrays()
    out = np.zeros(3)
    exc, entries = call_failing(getattr(flowkern, name), **{wrong_first: out}, link_flows=flows,
                                capacity=capacity, fftime=fftime, alpha=alpha, beta=beta, cores=1)
    assert type(exc) is TypeError
    assert str(exc) == arity(name, 7, 0)
    assert entries == [("bpr", {"bpr": 26, "bpr_cython": 41}[name], f"flowkern.{name}")]
    assert out.tolist() == [0.0, 0.0, 0.0]


def test_keyword_that_is_not_a_string_refused_before_the_call():
    # From Python code such a keyword never reaches the function: the
    # interpreter refuses it while building the call, so no entry of the module.
    with pytest.raises(TypeError) as caught:
        flowkern.pure_python(1, 2, 3, 4, 5, **{1: 2})
    assert str(caught.value) == "keywords must be strings"
    assert tb_entries(caught.value)[1:] == []


# ---------------------------------------------------------------------------
# Bound values stay alive, and binding runs no Python code of its own.


class EmptiesKeywords:
    """Empties the keyword dictionary of the call it takes part in, then
    collects, so that any value held only by that dictionary is freed."""

    def __init__(self, kwargs):
        self.kwargs = kwargs

    def empty(self):
        self.kwargs.clear()
        gc.collect()


class CoresThatEmpties(EmptiesKeywords):
    def __int__(self):
        self.empty()
        return 1


class FlowsWithShapeThatEmpties(np.ndarray):
    """Link flows whose `shape` attribute empties the call's keywords."""

    def __array_finalize__(self, obj):
        self.kwargs = getattr(obj, "kwargs", None)

    @property
    def shape(self):
        self.kwargs.clear()
        gc.collect()
        return np.ndarray.shape.__get__(self)


class FlowsThatEmpty(EmptiesKeywords):
    """Link flows for pure_python whose division empties the call's keywords."""

    def __truediv__(self, other):
        self.empty()
        return 1.0 / other


def keywords_emptied_by_cores(name):
    kwargs = {}
    if name == "bpr":
        kwargs["congested_times"] = out = np.zeros(3)
    kwargs.update(zip(["link_flows", "capacity", "fftime", "alpha", "beta"],
                      (a.copy() for a in bpr_arrays())))
    kwargs["cores"] = CoresThatEmpties(kwargs)
    return kwargs, (lambda result: out.tolist()) if name == "bpr" else (lambda r: r.tolist())


def keywords_emptied_by_shape(name):
    kwargs = dict(zip(["link_flows", "capacity", "fftime", "alpha", "beta"],
                      (a.copy() for a in bpr_arrays())))
    flows = kwargs["link_flows"].view(FlowsWithShapeThatEmpties)
    flows.kwargs = kwargs
    kwargs["link_flows"], kwargs["cores"] = flows, 1
    return kwargs, lambda result: result.tolist()


def keywords_emptied_by_an_operator(name):
    kwargs = {}
    kwargs.update(link_flows=FlowsThatEmpty(kwargs), capacity=float("2"), fftime=float("3"),
                  alpha=float("0.5"), beta=float("2"))
    return kwargs, lambda result: [result]


@pytest.mark.parametrize("name, make, expected", [
    ("bpr", keywords_emptied_by_cores, BPR_EXPECTED),
    ("bpr_new_array", keywords_emptied_by_cores, BPR_EXPECTED),
    ("bpr_new_array", keywords_emptied_by_shape, BPR_EXPECTED),
    ("pure_python", keywords_emptied_by_an_operator, [3.375]),
], ids=["bpr-cores", "bpr_new_array-cores", "bpr_new_array-shape", "pure_python-operator"])
def test_bound_values_outlive_the_callers_dictionary(name, make, expected):
    # Called with the dictionary itself, as C code may: Python code run by the
    # conversions empties it while the call still needs its values.
    kwargs, read = make(name)
    result = _call_with_dict(getattr(flowkern, name), (), kwargs)
    assert kwargs == {}
    assert read(result) == expected


PARTIAL_CHILD = """
import functools, json, sys
sys.path.insert(0, %r)
import numpy as np
import flowkern
from exporters import SlotExporter


def replaced_state(call):
    # Every stored argument of the partial goes with its old state.
    call.__setstate__((call.func, (), {}, None))


class Cores:
    def __int__(self):
        replaced_state(bound)
        return 1


class Flows:
    def __truediv__(self, other):
        replaced_state(bound)
        return 2.0 / other


class Output(SlotExporter):
    @property
    def info(self):
        replaced_state(bound)
        return self._info

    @info.setter
    def info(self, value):
        self._info = value


def arrays():
    return [np.full(3, value) for value in (2.0, 4.0, 3.0, 0.5, 2.0)]


results = {}
out = np.zeros(3)
bound = functools.partial(flowkern.bpr, out, *arrays(), Cores())
bound()
results["bpr, cores"] = out.tolist()
output = Output([0.0] * 3)
bound = functools.partial(flowkern.bpr_cython, output, *arrays(), Cores())
bound()
results["bpr_cython, exporter"] = output.values()
bound = functools.partial(flowkern.pure_python, Flows(), float("4"), float("3"), float("0.5"),
                          float("2"))
results["pure_python, operator"] = [bound()]
print(json.dumps(results))
"""


def test_bound_values_outlive_the_partial_that_lent_them():
    # functools.partial lends its stored arguments to the call without
    # references of their own; Python code the call runs replaces its state,
    # freeing the values the call has not used yet. Freed memory is poisoned.
    tests = str(pathlib.Path(__file__).resolve().parent)
    result = run_python(PARTIAL_CHILD % tests, env={"PYTHONMALLOC": "debug"})
    assert (result.returncode, result.stderr) == (0, "")
    assert json.loads(result.stdout) == {"bpr, cores": [3.375] * 3,
                                         "bpr_cython, exporter": [3.375] * 3,
                                         "pure_python, operator": [3.375]}


class KeyWithEq(str):
    """A keyword whose own comparison would empty the call's keywords."""

    compared = 0
    kwargs = {}

    def __eq__(self, other):
        KeyWithEq.compared += 1
        KeyWithEq.kwargs.clear()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("positional, keywords, expected", [
    ((1.0, 2.0, 3.0, 0.5), {"beta": 2.0}, 3.375),
    ((1.0, 2.0), {"fftime": 3.0, "alpha": 0.5, "beta": 2.0}, 3.375),
    ((1.0, 2.0, 3.0, 0.5, 2.0), {"beta": 2.0},
     "pure_python() got multiple values for keyword argument 'beta'"),
    ((1.0, 2.0, 3.0, 0.5), {"beta": 2.0, "gamma": 1.0},
     "pure_python() got an unexpected keyword argument 'gamma'"),
])
@pytest.mark.parametrize("through_dict", [False, True], ids=["call", "dict"])
def test_keywords_compared_by_text_only(positional, keywords, expected, through_dict):
    kwargs = {KeyWithEq(key): value for key, value in keywords.items()}
    KeyWithEq.kwargs, KeyWithEq.compared = kwargs, 0
    try:
        if through_dict:
            result = _call_with_dict(flowkern.pure_python, positional, kwargs)
        else:
            result = flowkern.pure_python(*positional, **kwargs)
    except TypeError as exc:
        result = str(exc)
    assert KeyWithEq.compared == 0
    assert len(kwargs) == len(keywords)
    assert result == expected


# ---------------------------------------------------------------------------
# cores


class IndexOnly:
    def __index__(self):
        return 3


class IntReturnsBool:
    def __int__(self):
        return True


class IntSubclassTrapsInt(int):
    """An int itself: its value counts, its __int__ is never called."""

    def __int__(self):
        raise AssertionError("__int__ of an int subclass called")


DEPRECATION_TEXT = ("__int__ returned non-int (type bool).  The ability to return an instance "
                    "of a strict subclass of int is deprecated, and may be removed in a future "
                    "version of Python.")


def bpr_cython_with_cores(cores, n=3):
    """bpr_cython on small arrays; cores is converted last, after the six views."""
    flows, capacity, fftime, alpha, beta = (a[:n] for a in bpr_arrays())
    out = np.full(n, -1.0)
    result = flowkern.bpr_cython(out, flows, capacity, fftime, alpha, beta, cores)
    return result, out.tolist()


@pytest.mark.parametrize("cores", [
    1, 0, -1, -3, 4, 4.9, 2.5, True, False, np.int64(3), np.float64(2.9), IntSubclassTrapsInt(2),
    IntReturnsBool(), -2**31, -2**31 + 0.5,
], ids=repr)
def test_cores_accepted(cores):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert bpr_cython_with_cores(cores) == (None, BPR_EXPECTED)


@pytest.mark.parametrize("cores", [2**31 - 1, 2**31 - 1 + 0.75])
def test_cores_largest_value_accepted(cores):
    # An empty range forms no thread team, however many threads are asked for.
    assert bpr_cython_with_cores(cores, n=0) == (None, [])
    assert flowkern.sum_axis1_parallel(np.zeros((0, 3)), cores).tolist() == []


def test_row_sum_with_cores_of_zero_or_less():
    # The runtime must not be handed a nonsensical team size; run in a child so
    # that a crash inside the OpenMP runtime shows up as a failure, not as the
    # end of the test session.
    result = run_python("""
        import numpy as np, flowkern
        m = np.arange(6.0).reshape(2, 3)
        for cores in (0, -1, -2**31, False):
            assert flowkern.sum_axis1_parallel(m, cores).tolist() == [3.0, 12.0], cores
            t = np.full(2, -1.0)
            flowkern.sum_axis1_parallel_pre_allocated(t, m, cores)
            flowkern.sum_axis1_cython(t, m, cores)
            assert t.tolist() == [3.0, 12.0], cores
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


CORES_FAILURES = [
    # cores, exception type, message (None: the interpreter's own wording)
    ("4", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    ([4], TypeError, "an integer is required"),
    (IndexOnly(), TypeError, "an integer is required"),
    (IntReturnsFloat(), TypeError, "__int__ returned non-int (type float)"),
    (2**31, OverflowError, None),
    (-2**31 - 1, OverflowError, None),
    (2**64, OverflowError, None),
    (-2**70, OverflowError, None),
    (1e10, OverflowError, None),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
]

# function, the arguments before or around cores, line of a cores failure
CORES_SITES = [
    ("bpr_cython", lambda a, m, c: (a, a, a, a, a, a, c), 47),
    ("bpr", lambda a, m, c: (a, a, a, a, a, a, c), 27),
    ("bpr_new_array", lambda a, m, c: (a, a, a, a, a, c), 13),
    ("sum_axis1_parallel_pre_allocated", lambda a, m, c: (a[:2], m, c), 9),
    ("sum_axis1_parallel", lambda a, m, c: (m, c), 18),
    ("sum_axis1_cython", lambda a, m, c: (a[:2], m, c), 39),
]


@pytest.mark.parametrize("name, make_args, line", CORES_SITES, ids=[s[0] for s in CORES_SITES])
@pytest.mark.parametrize("cores, exc_type, message", CORES_FAILURES, ids=repr)
def test_cores_refused(name, make_args, line, cores, exc_type, message):
    array = np.full(3, 7.0)
    multiples = np.ones((2, 3))
    exc, entries = call_failing(getattr(flowkern, name), *make_args(array, multiples, cores))
    assert type(exc) is exc_type
    if message is not None:
        assert str(exc) == message
    file = "bpr" if "bpr" in name else "flowkern"
    assert entries == [(file, line, f"flowkern.{name}")]
    assert array.tolist() == [7.0, 7.0, 7.0]


def test_cores_whose_int_conversion_raises():
    exc, entries = call_failing(flowkern.sum_axis1_parallel, np.ones((2, 3)), IntRaises())
    assert type(exc) is RuntimeError and str(exc) == "no int here"
    # The module's entry is outside the frame of __int__ that raised.
    assert entries[0] == ("flowkern", 18, "flowkern.sum_axis1_parallel")
    assert [e[2] for e in entries[1:]] == ["__int__"]


def test_cores_int_conversion_returning_bool_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert bpr_cython_with_cores(IntReturnsBool()) == (None, BPR_EXPECTED)
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATION_TEXT)]
    assert caught[0].filename == __file__

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        exc, entries = call_failing(flowkern.sum_axis1_parallel, np.ones((2, 3)), IntReturnsBool())
    assert type(exc) is DeprecationWarning and str(exc) == DEPRECATION_TEXT
    assert entries == [("flowkern", 18, "flowkern.sum_axis1_parallel")]


# ---------------------------------------------------------------------------
# Failure sites: the same line in different functions and files keeps its own entry.


def failure_sites():
    a = np.ones(3)
    t = np.ones(2)
    m = np.ones((2, 3))
    owner = [("views", 30, "flowkern.acquire_view"), ("views", 12, "flowkern.memoryview.__new__")]
    f = flowkern
    return [
        (lambda: f.pure_python(1, 0, 1, 1, 1), [("bpr", 9, "flowkern.pure_python")]),
        (lambda: f.pure_python("a", 1, 1, 1, 1), [("bpr", 9, "flowkern.pure_python")]),
        (lambda: f.sum_axis1_parallel_pre_allocated(t, m, "x"),
         [("flowkern", 9, "flowkern.sum_axis1_parallel_pre_allocated")]),
        (lambda: f.bpr(a, a, a, a, a, a, "x"), [("bpr", 27, "flowkern.bpr")]),
        (lambda: f.sum_axis1_pre_allocated(), [("flowkern", 27, "flowkern.sum_axis1_pre_allocated")]),
        (lambda: f.bpr_new_array(a, a, a, a, a, "x"), [("bpr", 13, "flowkern.bpr_new_array")]),
        (lambda: f.sum_axis1_parallel(), [("flowkern", 16, "flowkern.sum_axis1_parallel")]),
        (lambda: f.bpr(m, a, a, a, a, a, 1), [("bpr", 29, "flowkern.bpr")]),
        (lambda: f.sum_axis1_pre_allocated(t, a), [("flowkern", 29, "flowkern.sum_axis1_pre_allocated")]),
        (lambda: f.bpr(a, [1.0], a, a, a, a, 1), [("bpr", 30, "flowkern.bpr")] + owner),
        (lambda: f.bpr_new_array(), [("bpr", 12, "flowkern.bpr_new_array")]),
        (lambda: f.pure_python(), [("bpr", 8, "flowkern.pure_python")]),
        (lambda: f.sum_axis1_parallel_pre_allocated(), [("flowkern", 7, "flowkern.sum_axis1_parallel_pre_allocated")]),
        (lambda: f.bpr_cython(a, a, a, a, a, a, "x"), [("bpr", 47, "flowkern.bpr_cython")]),
        (lambda: f.sum_axis1_cython(t, m, None), [("flowkern", 39, "flowkern.sum_axis1_cython")]),
        (lambda: f.sum_axis1_parallel(m, "x"), [("flowkern", 18, "flowkern.sum_axis1_parallel")]),
        (lambda: f.sum_axis1_cython_single_thread(t, [1.0]),
         [("flowkern", 55, "flowkern.sum_axis1_cython_single_thread")] + owner),
        (lambda: f.bpr_cython(a, a, a, a, a, None, 1, x=1), [("bpr", 41, "flowkern.bpr_cython")]),
        (lambda: f.sum_axis1_cython(), [("flowkern", 37, "flowkern.sum_axis1_cython")]),
        (lambda: f.sum_axis1_cython_single_thread(), [("flowkern", 54, "flowkern.sum_axis1_cython_single_thread")]),
        (lambda: f.bpr(), [("bpr", 26, "flowkern.bpr")]),
    ]


def test_failure_sites_keep_their_own_entries_in_any_order():
    sites = failure_sites()
    orders = [list(range(len(sites))), list(reversed(range(len(sites))))]
    rng = random.Random(20240611)
    for _ in range(3):
        order = list(range(len(sites)))
        rng.shuffle(order)
        orders.append(order)
    for order in orders:
        for index in order:
            call, expected = sites[index]
            _, entries = call_failing(call)
            # entries[0] is the lambda's own frame.
            assert entries[1:] == expected, index
