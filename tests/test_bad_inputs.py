"""Every module function, every argument position, a table of bad values.

Each function's cases run in a subprocess of their own (this file run as a
script), which prints one JSON line when a case starts and one when it ends,
so that a crash shows as a crash and names the case it happened in. Every
case must end with the outcome expected for that kind of parameter and that
value: a Python exception of the right type with its message, or the
documented result. After every call the arrays that the call may only read
are bitwise unchanged, and when the call raised, so is the output (except
for the links before a zero capacity, which the serial BPR kernel has
written when it stops there).
"""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from helpers import MODULE_SIGNATURES, IntRaises, IntReturnsFloat

N = 6          # links, and rows of the 2-D inputs
COLS = 3
SENTINEL = -7.25

# ------------------------------------------------------------- the bad values


def read_only(shape):
    a = np.ones(shape)
    a.flags.writeable = False
    return a


def zero_stride(shape):
    return np.lib.stride_tricks.as_strided(np.ones(1), shape, (0,) * len(shape), writeable=True)


def bad_values(two_d):
    """label -> factory of a value to put at a parameter of that kind."""
    shape = (N, COLS) if two_d else (N,)
    return {
        "None": lambda: None,
        "list": lambda: [1.0] * N,
        "str": lambda: "1.0",
        "0-d float64": lambda: np.array(1.0),
        "NumPy scalar": lambda: np.float64(1.0),
        "3-d float64": lambda: np.ones((N, 2, 2)),
        "float32": lambda: np.ones(shape, np.float32),
        "int64": lambda: np.ones(shape, np.int64),
        "big-endian >f8": lambda: np.ones(shape, ">f8"),
        "read-only": lambda: read_only(shape),
        "zero-stride writable": lambda: zero_stride(shape),
        "cores 2**31-1": lambda: 2**31 - 1,
        "cores -5": lambda: -5,
        "cores 2**31": lambda: 2**31,
        "__int__ raises": IntRaises,
        "__int__ returns float": IntReturnsFloat,
    }


# Values, not types: a zero or NaN capacity is valid input with a documented result.
CAPACITY_VALUES = {
    "capacity with zeros": lambda: np.array([5.0, 0.0, 5.0, -0.0, 5.0, 5.0]),
    "capacity with NaN": lambda: np.array([5.0, math.nan, 5.0, 5.0, 5.0, 5.0]),
}

SIGNATURES = MODULE_SIGNATURES
OUTPUTS = {"congested_time", "congested_times", "totals"}
BPR_FUNCTIONS = {"bpr_cython", "bpr", "bpr_new_array"}


def good_value(parameter, cores):
    if parameter == "cores":
        return cores
    if parameter in OUTPUTS:
        return np.full(N, SENTINEL)
    if parameter == "multiples":
        return np.arange(N * COLS, dtype=np.float64).reshape(N, COLS)
    return np.linspace(1.0, 2.0, N) * {"link_flows": 30.0, "capacity": 20.0, "fftime": 1.0,
                                        "alpha": 0.15, "beta": 4.0}[parameter]


def cases_for(function):
    """(case id, parameter, label, cores, factory) for one function."""
    cases = []
    parameters = SIGNATURES[function]
    # Every bad value at a parallel call too, where the function takes cores.
    cores_values = [1, 4] if "cores" in parameters else [None]
    for parameter in parameters:
        values = dict(bad_values(parameter == "multiples"))
        if parameter == "capacity" and function in BPR_FUNCTIONS:
            values.update(CAPACITY_VALUES)
        for label, make in values.items():
            for cores in cores_values:
                if parameter == "cores" and cores != 1:
                    continue
                case_id = f"{parameter}={label}" + (f" cores={cores}" if cores else "")
                cases.append((case_id, parameter, label, cores, make))
    return cases


# ------------------------------------------------------ the subprocess's side

def snapshot(value):
    if isinstance(value, np.ndarray):
        return value.tobytes()
    return None


def run_case(function, parameter, label, cores, make):
    import flowkern

    parameters = SIGNATURES[function]
    args = [good_value(p, cores) for p in parameters]
    position = parameters.index(parameter)
    args[position] = make()
    before = [snapshot(a) for a in args]
    reports = []
    sys.unraisablehook = reports.append
    # Nothing may be printed; should anything be, keep the pipe quiet.
    stderr, sys.stderr = sys.stderr, open(os.devnull, "w")
    try:
        result = getattr(flowkern, function)(*args)
    except Exception as exc:  # noqa: BLE001 - every exception is recorded
        outcome = {"outcome": "raised", "type": type(exc).__name__, "message": str(exc),
                   "label": _module_label(exc)}
    else:
        outcome = {"outcome": "ok", "result": type(result).__name__}
    finally:
        sys.unraisablehook = sys.__unraisablehook__
        sys.stderr.close()
        sys.stderr = stderr
    outcome["reports"] = [type(r.exc_value).__name__ for r in reports]

    changed = []
    for p, value, old in zip(parameters, args, before):
        if old is None:
            continue
        may_write = p in OUTPUTS and (outcome["outcome"] == "ok" or label == "capacity with zeros")
        if not may_write and value.tobytes() != old:
            changed.append(p)
    outcome["changed"] = changed
    return outcome


def _module_label(exc):
    """The name of the traceback entry just below this frame: the entry that
    the module function added (those of an owner construction and of a
    failing __int__ come after it)."""
    import traceback

    entries = traceback.extract_tb(exc.__traceback__)
    return entries[1].name if len(entries) > 1 else None


def child_main(function):
    for case_id, parameter, label, cores, make in cases_for(function):
        print(json.dumps({"case": case_id, "start": True}), flush=True)
        outcome = run_case(function, parameter, label, cores, make)
        outcome["case"] = case_id
        print(json.dumps(outcome), flush=True)


# ------------------------------------------------------------ the expectations

TYPE_FROM_BUFFER_REQUEST = ("TypeError", "a bytes-like object is required")
NOT_AN_INTEGER = ("TypeError", "an integer is required")


def mismatch(found):
    return ("ValueError", f"Buffer dtype mismatch, expected 'double' but got {found}")


def wrong_ndim(expected, got):
    return ("ValueError", f"Buffer has wrong number of dimensions (expected {expected}, got {got})")


OK = ("ok", None)


def expected_outcome(function, parameter, label):
    """("ok", result type or None) or (exception type, message start)."""
    if function == "pure_python":
        return None  # generic arithmetic: any result or Python exception
    output = {"bpr_cython": "congested_time"}.get(function, "congested_times")
    if parameter == "cores":
        return {
            "None": NOT_AN_INTEGER, "list": NOT_AN_INTEGER, "str": NOT_AN_INTEGER,
            "0-d float64": OK,  # its __int__ gives 1
            "NumPy scalar": OK,
            "cores 2**31-1": OK, "cores -5": OK,
            "cores 2**31": ("OverflowError", ""),
            "__int__ raises": ("RuntimeError", "no int here"),
            "__int__ returns float": ("TypeError", "__int__ returned non-int (type float)"),
        }.get(label, ("TypeError", "only 0-dimensional arrays can be converted"))

    # The first extent of these sizes the new output, before any view exists.
    shapes_output = (function, parameter) in {("bpr_new_array", "link_flows"),
                                              ("sum_axis1_parallel", "multiples")}
    dims = 2 if parameter == "multiples" else 1
    not_an_exporter = (("AttributeError", "") if shapes_output else TYPE_FROM_BUFFER_REQUEST)
    table = {
        "list": not_an_exporter,
        "str": not_an_exporter,
        "cores 2**31-1": not_an_exporter, "cores -5": not_an_exporter,
        "cores 2**31": not_an_exporter,
        "__int__ raises": not_an_exporter, "__int__ returns float": not_an_exporter,
        "0-d float64": ("IndexError", "") if shapes_output else wrong_ndim(dims, 0),
        # Its shape is (); elsewhere it exports a read-only buffer.
        "NumPy scalar": (("IndexError", "tuple index out of range") if shapes_output
                         else ("BufferError", "scalar buffer is readonly")),
        "3-d float64": wrong_ndim(dims, 3),
        "float32": mismatch("'float'"),
        "int64": mismatch("'long'"),
        "big-endian >f8": ("ValueError", "Big-endian buffer not supported on little-endian compiler"),
        "read-only": ("ValueError", "buffer source array is read-only"),
        "zero-stride writable": OK,
        "capacity with zeros": ("ZeroDivisionError", "float division"),
        "capacity with NaN": OK,
    }
    if label != "None":
        return table[label]
    # None is the empty view: fine as an output (nothing to do) and as a
    # multiples without columns; an input too short for a non-empty output.
    if shapes_output:
        return ("AttributeError", "")
    if parameter in OUTPUTS or parameter == "multiples":
        return OK
    if function == "bpr_new_array":
        return ("ValueError", f"{parameter} has 0 elements but congested_times has {N}")
    return ("ValueError", f"{parameter} has 0 elements but {output} has {N}")


def check(function, outcome, parameter, label):
    """A list of complaints about one case's outcome (empty when as expected)."""
    complaints = []
    if outcome["changed"]:
        complaints.append(f"wrote to {outcome['changed']}")
    expected = expected_outcome(function, parameter, label)
    if outcome["reports"]:
        complaints.append(f"unexpected unraisable reports {outcome['reports']}")
    if expected is None:  # pure_python: any Python-level outcome
        return complaints
    kind, text = expected
    if kind == "ok":
        if outcome["outcome"] != "ok":
            complaints.append(f"raised {outcome['type']}: {outcome['message']}")
        return complaints
    if outcome["outcome"] != "raised":
        complaints.append(f"returned instead of raising {kind}")
        return complaints
    if outcome["type"] != kind or not outcome["message"].startswith(text):
        complaints.append(f"raised {outcome['type']}: {outcome['message']!r}, "
                          f"expected {kind}: {text!r}")
    if outcome["label"] != f"flowkern.{function}":
        complaints.append(f"outermost module traceback entry {outcome['label']!r}")
    return complaints


def run_function_cases(function):
    """The outcome of every case of `function` by case id, and how the child ended."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), function],
                          capture_output=True, text=True, timeout=300, env=dict(os.environ))
    outcomes, started = {}, None
    for line in proc.stdout.splitlines():
        record = json.loads(line)
        if record.get("start"):
            started = record["case"]
        else:
            outcomes[record["case"]] = record
            started = None
    return outcomes, started, proc


@pytest.mark.parametrize("function", list(SIGNATURES))
def test_bad_inputs(function):
    outcomes, unfinished, proc = run_function_cases(function)
    assert unfinished is None and proc.returncode == 0, (
        f"the subprocess ended with status {proc.returncode} during case {unfinished!r}\n"
        f"{proc.stderr[-3000:]}")
    cases = cases_for(function)
    assert sorted(outcomes) == sorted(c[0] for c in cases)
    complaints = []
    for case_id, parameter, label, _cores, _make in cases:
        for complaint in check(function, outcomes[case_id], parameter, label):
            complaints.append(f"{function}({case_id}): {complaint}")
    assert not complaints, "\n".join(complaints)


if __name__ == "__main__":
    child_main(sys.argv[1])
