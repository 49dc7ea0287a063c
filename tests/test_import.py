"""Module initialisation: namespace, function objects, re-import, failed imports."""

import builtins
import importlib
import json
import shutil
import subprocess
import sys
import types

import numpy
import pytest

import flowkern
from helpers import run_python

METHOD_TABLE = {
    "bpr_cython": "bpr_cython(double[:] congested_time, double[:] link_flows, "
                  "double[:] capacity, double[:] fftime, double[:] alpha, "
                  "double[:] beta, int cores) -> void",
    "sum_axis1_cython": "sum_axis1_cython(double[:] totals, double[:, :] multiples, "
                        "int cores) -> void",
    "sum_axis1_cython_single_thread": "sum_axis1_cython_single_thread(double[:] totals, "
                                      "double[:, :] multiples) -> void",
}

BODY_FUNCTIONS = [
    "pure_python",
    "bpr_new_array",
    "bpr",
    "sum_axis1_parallel_pre_allocated",
    "sum_axis1_parallel",
    "sum_axis1_pre_allocated",
]

NAMESPACE_KEYS = [
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
    "bpr_cython", "sum_axis1_cython", "sum_axis1_cython_single_thread",
    "__builtins__", "np",
    *BODY_FUNCTIONS,
    "__test__",
]


@pytest.fixture
def restore_sys_modules():
    saved = sys.modules["flowkern"]
    yield
    sys.modules["flowkern"] = saved


def test_namespace_keys_in_insertion_order():
    assert list(vars(flowkern)) == NAMESPACE_KEYS


def test_module_attributes():
    assert flowkern.__name__ == "flowkern"
    assert flowkern.__doc__ is None
    assert flowkern.__package__ == ""
    assert flowkern.__spec__.name == "flowkern"
    assert flowkern.__file__ == flowkern.__spec__.origin
    assert flowkern.__loader__.path == flowkern.__file__
    assert flowkern.__builtins__ is builtins
    assert type(flowkern.__test__) is dict and flowkern.__test__ == {}
    assert flowkern.np is numpy


@pytest.mark.parametrize("name, doc", METHOD_TABLE.items())
def test_method_table_functions(name, doc):
    func = getattr(flowkern, name)
    assert isinstance(func, types.BuiltinFunctionType)
    assert func.__name__ == name
    assert func.__doc__ == doc
    assert func.__self__ is flowkern
    assert func.__module__ == "flowkern"


@pytest.mark.parametrize("name", BODY_FUNCTIONS)
def test_module_body_functions(name):
    func = getattr(flowkern, name)
    assert isinstance(func, types.BuiltinFunctionType)
    assert func.__name__ == name
    assert func.__doc__ is None
    assert func.__self__ is None
    assert func.__module__ == "flowkern"


def test_import_after_removal_from_sys_modules_returns_same_module(restore_sys_modules):
    before = dict(vars(flowkern))
    del sys.modules["flowkern"]
    again = importlib.import_module("flowkern")
    assert again is flowkern
    assert sys.modules["flowkern"] is flowkern
    assert list(vars(flowkern)) == NAMESPACE_KEYS
    # The interpreter adds the method-table functions again; the body is not re-run.
    for name, doc in METHOD_TABLE.items():
        func = getattr(flowkern, name)
        assert func is not before[name]
        assert func.__doc__ == doc and func.__self__ is flowkern
    for name in BODY_FUNCTIONS + ["np", "__builtins__", "__test__"]:
        assert vars(flowkern)[name] is before[name], name


def test_reload_leaves_module_unchanged():
    before = dict(vars(flowkern))
    assert importlib.reload(flowkern) is flowkern
    assert list(vars(flowkern)) == NAMESPACE_KEYS
    for name in BODY_FUNCTIONS + ["np", "__builtins__", "__test__"]:
        assert vars(flowkern)[name] is before[name], name


def test_no_warning_at_import():
    result = run_python("import flowkern", "-W", "error")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def run_json(code):
    """Run code in a fresh interpreter; it prints one JSON document as its last line."""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def test_import_as_submodule_of_a_package():
    out = run_json("""
        import importlib.util, json, sys
        origin = importlib.util.find_spec("flowkern").origin
        assert "flowkern" not in sys.modules
        spec = importlib.util.spec_from_file_location("pkg.flowkern", origin)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        names = ["bpr_cython", "sum_axis1_cython", "sum_axis1_cython_single_thread",
                 "pure_python", "bpr_new_array", "bpr", "sum_axis1_parallel_pre_allocated",
                 "sum_axis1_parallel", "sum_axis1_pre_allocated"]
        print(json.dumps({
            "plain_entry": sys.modules.get("flowkern") is module,
            "name": module.__name__,
            "package": module.__package__,
            "file": module.__file__ == origin,
            "modules": [getattr(module, n).__module__ for n in names],
            "result": module.pure_python(4, 2, 2, 2, 2),
        }))
    """)
    assert out == {
        "plain_entry": True,
        "name": "pkg.flowkern",
        "package": "pkg",
        "file": True,
        "modules": ["pkg.flowkern"] * 3 + ["flowkern"] * 6,
        "result": 18.0,
    }


def test_import_without_numpy_fails_and_holds_no_module():
    out = run_json("""
        import json, sys, traceback

        class BlockNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError("numpy is blocked")
                return None

        def attempt():
            try:
                import flowkern
            except ImportError as exc:
                entries = [(e.filename, e.lineno, e.name)
                           for e in traceback.extract_tb(exc.__traceback__)]
                return [type(exc).__name__, str(exc), entries, "flowkern" in sys.modules]
            return "imported"

        assert "numpy" not in sys.modules
        finder = BlockNumpy()
        sys.meta_path.insert(0, finder)
        by_finder = [attempt(), attempt()]
        sys.meta_path.remove(finder)

        sys.modules["numpy"] = None
        by_none = [attempt(), attempt()]
        del sys.modules["numpy"]

        import flowkern, numpy
        print(json.dumps({"by_finder": by_finder, "by_none": by_none,
                          "later": flowkern.np is numpy and flowkern.pure_python(1, 1, 1, 1, 1)}))
    """)
    init_entry = ["flowkern", 3, "init flowkern"]
    for kind, message, entries, in_sys_modules in out["by_finder"]:
        assert (kind, message, in_sys_modules) == ("ImportError", "numpy is blocked", False)
        # The module's entry, then the blocking finder's own frame where it raised.
        assert entries[-2] == init_entry
        assert entries[-1][2] == "find_spec"
    for kind, message, entries, in_sys_modules in out["by_none"]:
        assert kind == "ModuleNotFoundError" and not in_sys_modules
        assert "numpy" in message
        assert entries[-1] == init_entry
        assert init_entry not in entries[:-1]
    assert out["later"] == 2.0


# Calls of the functions that a failed initialisation leaves in its module,
# with their outcome: each raises with its function's entry (or, given empty
# views, does nothing); none may crash. `out`, `flows` and `zero_capacity` are
# arrays of two doubles.
FAILED_MODULE_CALLS = [
    ("bpr_cython", "()", ["TypeError", "flowkern.bpr_cython"]),
    ("bpr_cython", "(1,) * 8", ["TypeError", "flowkern.bpr_cython"]),
    ("bpr_cython", "(None,) * 6 + ('x',)", ["TypeError", "flowkern.bpr_cython"]),
    ("bpr_cython", "(out, flows, zero_capacity, flows, flows, flows, 1)",
     ["ZeroDivisionError", "flowkern.bpr_cython"]),
    ("bpr_cython", "(out, flows, flows, flows, flows, flows, 1)", ["returned", "None"]),
    ("sum_axis1_cython", "(out,)", ["TypeError", "flowkern.sum_axis1_cython"]),
    ("sum_axis1_cython", "(out, flows, 2)", ["ValueError", "flowkern.sum_axis1_cython"]),
    ("sum_axis1_cython_single_thread", "(1, 2)", ["TypeError", "flowkern.memoryview.__new__"]),
    ("sum_axis1_cython_single_thread", "(None, None)", ["returned", "None"]),
]


@pytest.mark.parametrize("plain_key", ["absent", "taken"])
def test_failed_import_under_a_package_name_leaves_no_module(plain_key):
    calls = json.dumps([[name, args] for name, args, _ in FAILED_MODULE_CALLS])
    out = run_json("""
        import array, importlib.util, json, sys, traceback

        class BlockNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError("numpy is blocked")
                return None

        taken = %r
        origin = importlib.util.find_spec("flowkern").origin
        other = object()
        if taken:
            sys.modules["flowkern"] = other
        finder = BlockNumpy()
        sys.meta_path.insert(0, finder)
        spec = importlib.util.spec_from_file_location("pkg.flowkern", origin)
        failed = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(failed)
        except ImportError as exc:
            failure = str(exc)
        entry = sys.modules.get("flowkern", "absent")
        plain = {id(other): "other", id(failed): "failed module"}.get(id(entry), entry)

        out = array.array("d", [-1.0, -1.0])
        flows = array.array("d", [1.0, 2.0])
        zero_capacity = array.array("d", [0.0, 1.0])
        outcomes = []
        for name, args in json.loads(%r):
            try:
                result = getattr(failed, name)(*eval(args))
            except Exception as exc:
                entries = traceback.extract_tb(exc.__traceback__)
                outcomes.append([type(exc).__name__, entries[-1].name])
            else:
                outcomes.append(["returned", repr(result)])

        again = later = None
        if not taken:
            try:
                import flowkern
                again = "imported"
            except ImportError as exc:
                again = str(exc)
            sys.meta_path.remove(finder)
            import flowkern
            later = [flowkern is not failed, flowkern.pure_python(1, 1, 1, 1, 1)]
        print(json.dumps({"failure": failure, "plain": plain, "outcomes": outcomes,
                          "again": again, "later": later}))
    """ % (plain_key == "taken", calls))
    assert out["failure"] == "numpy is blocked"
    # The plain key this import entered is gone; one that was there stays.
    assert out["plain"] == ("other" if plain_key == "taken" else "absent")
    assert out["outcomes"] == [outcome for _, _, outcome in FAILED_MODULE_CALLS]
    if plain_key == "absent":
        # A later plain import tries again instead of finding the failed module.
        assert out["again"] == "numpy is blocked"
        assert out["later"] == [True, 2.0]


def test_import_without_builtin_range_fails():
    out = run_json("""
        import builtins, json, sys, traceback
        saved = builtins.range
        del builtins.range
        try:
            import flowkern
        except NameError as exc:
            error = exc
        finally:
            builtins.range = saved
        # Read only now: the traceback module itself may need range.
        failure = [str(error), [(e.filename, e.lineno, e.name)
                                for e in traceback.extract_tb(error.__traceback__)]]
        held = "flowkern" in sys.modules
        import flowkern
        print(json.dumps({"failure": failure, "held": held,
                          "later": flowkern.pure_python(1, 1, 1, 1, 1)}))
    """)
    message, entries = out["failure"]
    assert message == "name 'range' is not defined"
    assert entries[-1] == ["bpr", 55, "init flowkern"]
    assert out["held"] is False
    assert out["later"] == 2.0


def test_np_looked_up_at_every_call():
    out = run_json("""
        import builtins, json, traceback
        import numpy, flowkern

        flows = numpy.ones(3)
        multiples = numpy.ones((2, 3))
        calls = [lambda: flowkern.bpr_new_array(flows, flows, flows, flows, flows, 1),
                 lambda: flowkern.sum_axis1_parallel(multiples, 1)]

        def run(call):
            try:
                return ["ok", call().tolist()]
            except Exception as exc:
                entries = [(e.filename, e.lineno, e.name)
                           for e in traceback.extract_tb(exc.__traceback__)]
                return [type(exc).__name__, str(exc), entries[-1]]

        class StandIn:
            def __init__(self):
                self.float64 = "float64 of the stand-in"
                self.calls = []
            def zeros(self, *args, **kwargs):
                self.calls.append([repr(a) for a in args] + sorted(kwargs))
                return numpy.full(args[0], -1.0)

        first = [run(c) for c in calls]          # fills any remembered lookup
        del flowkern.np
        missing = [run(c) for c in calls]
        stand_in = builtins.np = StandIn()
        from_builtins = [run(c) for c in calls]
        flowkern.np = numpy
        rebound = [run(c) for c in calls]
        del builtins.np
        print(json.dumps({"first": first, "missing": missing,
                          "from_builtins": from_builtins, "calls": stand_in.calls,
                          "rebound": rebound}))
    """)
    expected = [["ok", [2.0, 2.0, 2.0]], ["ok", [3.0, 3.0]]]
    assert out["first"] == expected
    assert out["missing"] == [
        ["NameError", "name 'np' is not defined", ["bpr", 14, "flowkern.bpr_new_array"]],
        ["NameError", "name 'np' is not defined", ["flowkern", 19, "flowkern.sum_axis1_parallel"]],
    ]
    # The stand-in from builtins supplies the output, which the kernels then fill.
    assert out["from_builtins"] == expected
    assert out["calls"] == [["3", "'float64 of the stand-in'"], ["2"]]
    assert out["rebound"] == expected


class RecordingNumpy:
    """A stand-in for the module global np that records how it is used."""

    float64 = object()

    def __init__(self):
        self.calls = []
        self.made = []

    def zeros(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        array = numpy.full(int(args[0]), -1.0)
        self.made.append(array)
        return array


def test_rebinding_np_takes_effect_at_the_next_call():
    flows = numpy.array([100.0, 50.0])
    capacity = numpy.array([200.0, 100.0])
    fftime = numpy.array([10.0, 1.0])
    alpha = numpy.array([0.15, 1.0])
    beta = numpy.array([4.0, 1.0])
    multiples = numpy.arange(6.0).reshape(2, 3)
    expected_bpr = [10.09375, 1.5]

    # Calls before the rebinding, so that any remembered lookup exists.
    assert flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 1).tolist() == expected_bpr
    assert flowkern.sum_axis1_parallel(multiples, 1).tolist() == [3.0, 12.0]

    stand_in = RecordingNumpy()
    flowkern.np = stand_in
    try:
        out = flowkern.bpr_new_array(flows, capacity, fftime, alpha, beta, 1)
        totals = flowkern.sum_axis1_parallel(multiples, 1)
    finally:
        flowkern.np = numpy
    assert out is stand_in.made[0] and totals is stand_in.made[1]
    assert out.tolist() == expected_bpr
    assert totals.tolist() == [3.0, 12.0]
    assert stand_in.calls == [((2, RecordingNumpy.float64), {}), ((2,), {})]
    assert list(vars(flowkern)) == NAMESPACE_KEYS

    # And back to NumPy itself at the next call.
    again = flowkern.sum_axis1_parallel(multiples, 1)
    assert type(again) is numpy.ndarray and again.dtype == numpy.float64
    assert len(stand_in.calls) == 2


def test_create_step_copies_the_attributes_it_finds():
    out = run_json("""
        import _imp, importlib.util, json, sys, types
        origin = importlib.util.find_spec("flowkern").origin
        # No loader attribute; a parent of None; a search path.
        spec = types.SimpleNamespace(name="flowkern", origin=origin, parent=None,
                                     submodule_search_locations=["search", "path"])
        module = _imp.create_dynamic(spec)
        created = {"keys": list(vars(module)), "loader": module.__loader__,
                   "package": module.__package__, "__spec__": module.__spec__,
                   "file": module.__file__ == origin, "path": module.__path__}
        _imp.exec_dynamic(module)
        print(json.dumps({"created": created, "keys": list(vars(module)),
                          "plain_entry": sys.modules.get("flowkern") is module,
                          "result": module.pure_python(1, 1, 1, 1, 1)}))
    """)
    assert out["created"] == {
        "keys": ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                 "__path__", "bpr_cython", "sum_axis1_cython", "sum_axis1_cython_single_thread"],
        "loader": None, "package": None, "__spec__": None, "file": True, "path": ["search", "path"],
    }
    assert out["keys"] == NAMESPACE_KEYS[:6] + ["__path__"] + NAMESPACE_KEYS[6:]
    assert out["plain_entry"] is True
    assert out["result"] == 2.0


def test_second_interpreter_refused():
    out = run_json("""
        import json
        try:
            import _interpreters as interpreters  # 3.13 on
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters
            except ImportError:
                print(json.dumps("unavailable"))
                raise SystemExit
        import flowkern
        # A subinterpreter is isolated by default from 3.12 on, and the
        # interpreter itself refuses modules that do not declare support for
        # that; a legacy one reaches the module's own check.
        if hasattr(interpreters, "new_config"):
            interp = interpreters.create("legacy")
        else:
            try:
                interp = interpreters.create(isolated=False)
            except TypeError:
                interp = interpreters.create()
        try:
            # 3.13 returns what the script raised; earlier versions raise it.
            raised = interpreters.run_string(interp, "import flowkern")
            failure = raised and raised.formatted
        except interpreters.RunFailedError as exc:
            failure = str(exc)
        interpreters.destroy(interp)
        print(json.dumps({"failure": failure, "still_works": flowkern.pure_python(4, 2, 2, 2, 2)}))
    """)
    if out == "unavailable":
        pytest.skip("no subinterpreter support in this interpreter")
    assert "ImportError" in out["failure"]
    assert ("Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in out["failure"]
    assert out["still_works"] == 18.0


def test_only_export_is_the_init_function():
    if shutil.which("nm") is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run(["nm", "-D", "--defined-only", flowkern.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_flowkern"]
