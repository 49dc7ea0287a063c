"""Calls that release the interpreter lock, at interpreter exit and under Ctrl-C.

Each case runs in a fresh interpreter. A call runs long on little memory:
its inputs are single values spread with a zero stride. Whether a call is
still running is read from its output, which another thread may watch
while the lock is released: elements still holding the sentinel have not
been written yet.
"""

import json
import pathlib

import pytest

from helpers import run_python

# What the children share: long calls of each lock-releasing function over
# an output that the caller owns, and a way to tell that a call has begun and
# is still running.
CHILD_PRELUDE = """
import json, os, signal, sys, threading, time, traceback, types
import numpy as np
import flowkern

SENTINEL = -1.5
LINKS = 4_000_000
ROWS, COLS = 64, 20_000_000


def spread(value, shape):
    return np.lib.stride_tricks.as_strided(np.array([value]), shape, (0,) * len(shape),
                                           writeable=True)


def long_call(name, zero_capacity_at_end=False):
    '''(output, call): the call fills the output, first element early.'''
    if name.startswith("bpr"):
        out = np.full(LINKS, SENTINEL)
        capacity = np.full(LINKS, 9000.0)
        if zero_capacity_at_end:
            capacity[-1] = 0.0
        inputs = [spread(5321.0, (LINKS,)), capacity, spread(1.25, (LINKS,)),
                  spread(0.15, (LINKS,)), spread(4.3, (LINKS,))]
        return out, lambda: getattr(flowkern, name)(out, *inputs, 2)
    out = np.full(ROWS, SENTINEL)
    multiples = spread(1.0, (ROWS, COLS))
    return out, lambda: getattr(flowkern, name)(out, multiples, 4)


def wait_until_begun(out):
    while out[0] == SENTINEL:
        time.sleep(0.0005)


def still_running(out):
    # The last link of BPR is the zero-capacity one in some cases, never written.
    return bool(out[-2] == SENTINEL)
"""

LOCK_RELEASING = ["bpr_cython", "bpr", "sum_axis1_cython", "sum_axis1_parallel_pre_allocated"]

EXIT_CHILD = CHILD_PRELUDE + """
out, call = long_call(%r)


class HoldFinalisation:
    '''Dropped while the interpreter finalises, when it no longer hands the
    lock to other threads: waits until the daemon thread's call has ended
    and asked for the lock back.'''

    def __init__(self, view, sleep, write):
        self.view, self.sleep, self.write = view, sleep, write

    def __del__(self):
        if self.view[-2] == SENTINEL:
            self.write(1, b"call ended during finalisation\\n")
        for _ in range(30_000):
            if self.view[-2] != SENTINEL:
                break
            self.sleep(0.001)
        self.sleep(0.2)


# A module of its own is torn down after finalisation has begun.
holder = types.ModuleType("hold_finalisation")
holder.instance = HoldFinalisation(memoryview(out), time.sleep, os.write)
sys.modules["hold_finalisation"] = holder
del holder

threading.Thread(target=call, daemon=True).start()
wait_until_begun(out)
"""


@pytest.mark.parametrize("name", LOCK_RELEASING)
def test_exit_while_a_daemon_thread_is_inside_a_call(name):
    exercised = False
    for _ in range(3):
        result = run_python(EXIT_CHILD % name)
        assert (result.returncode, result.stderr) == (0, "")
        exercised = "call ended during finalisation" in result.stdout
        if exercised:
            break
    assert exercised, "the call never outlasted the start of finalisation"


INTERRUPT_CHILD = CHILD_PRELUDE + """
# A runner started as a background job of a shell script hands its children
# SIGINT ignored, and Python then installs no handler of its own: install it.
signal.signal(signal.SIGINT, signal.default_int_handler)


def entries(exc):
    return [[e.name, e.filename, e.lineno] for e in traceback.extract_tb(exc.__traceback__)
            if e.name.startswith("flowkern.")]


def interrupted(name, zero_capacity_at_end):
    '''Sends SIGINT while the call runs: (what the call raised, whether the
    signal surely arrived before the call ended).'''
    out, call = long_call(name, zero_capacity_at_end)
    arrived_while_running = []

    def interrupt():
        wait_until_begun(out)
        os.kill(os.getpid(), signal.SIGINT)
        arrived_while_running.append(still_running(out))

    helper = threading.Thread(target=interrupt)
    helper.start()
    try:
        try:
            call()
            outcome = ["returned"]
        except BaseException as exc:
            context = exc.__context__
            outcome = [type(exc).__name__, entries(exc),
                       type(context).__name__ if context else None,
                       entries(context) if context else None]
    except KeyboardInterrupt:
        outcome = ["KeyboardInterrupt after the call"]
    helper.join()
    return outcome, arrived_while_running[0]


for _ in range(3):
    outcome, conclusive = interrupted(%r, %r)
    if conclusive:
        break
print(json.dumps({"outcome": outcome, "conclusive": conclusive}))
"""

# function, zero capacity at the last link, what the caller sees: the
# exception, the module's traceback entries, the __context__ and its entries
INTERRUPTED_CALLS = [
    ("sum_axis1_cython", False,
     ["KeyboardInterrupt", [["flowkern.sum_axis1_cython", "flowkern", 41]], None, None]),
    ("sum_axis1_parallel_pre_allocated", False,
     ["KeyboardInterrupt", [["flowkern.sum_axis1_parallel_pre_allocated", "flowkern", 13]],
      None, None]),
    ("bpr_cython", False,
     ["KeyboardInterrupt", [["flowkern.bpr_cython", "bpr", 49]], None, None]),
    ("bpr", False,
     ["KeyboardInterrupt", [["flowkern.bpr", "bpr", 36]], None, None]),
    # KeyboardInterrupt wins over the call's own error, which it keeps as context.
    ("bpr", True,
     ["KeyboardInterrupt", [["flowkern.bpr", "bpr", 36]],
      "ZeroDivisionError", [["flowkern.bpr", "bpr", 36], ["flowkern.bpr_cython", "bpr", 50]]]),
    ("bpr_cython", True,
     ["KeyboardInterrupt", [["flowkern.bpr_cython", "bpr", 49]],
      "ZeroDivisionError", [["flowkern.bpr_cython", "bpr", 50]]]),
]


@pytest.mark.parametrize("name, zero_capacity_at_end, expected", INTERRUPTED_CALLS)
def test_ctrl_c_during_a_call_raises_keyboard_interrupt_from_the_call(
        name, zero_capacity_at_end, expected):
    result = run_python(INTERRUPT_CHILD % (name, zero_capacity_at_end))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["conclusive"], "the call always ended before the signal arrived"
    assert report["outcome"] == expected


# Daemon threads held inside a call at every place where the call runs Python
# code or lets NumPy release the lock, one thread per place. Each signals once
# it is there, then naps until the finalising interpreter ends it on its next
# attempt to take the lock back; a module torn down during finalisation waits
# until those threads are gone, so the process exits only after every one of
# them has been unwound out of the call.
STALLED_CHILD = """
import os, sys, threading, time, types
sys.path.insert(0, %(tests)r)
import numpy as np
import flowkern
from exporters import SlotExporter

NAME, PLACES = %(name)r, %(places)r
inside = {place: threading.Event() for place in PLACES}


def stall(place):
    inside[place].set()
    while True:
        time.sleep(0.001)


def place_of_this_thread():
    return threading.current_thread().name


class Cores:
    def __int__(self):
        stall("cores")


class Exporter(SlotExporter):
    '''Stalls on the thread of its place: asked for its export (getbuffer) or
    giving it back (release).'''

    def __init__(self, values, shape=..., stall_at=None):
        self.stall_at = stall_at
        super().__init__(values, shape)

    @property
    def info(self):
        if self.stall_at == "getbuffer" == place_of_this_thread():
            stall("getbuffer")
        return self._info

    @info.setter
    def info(self, value):
        self._info = value

    def on_release(self):
        super().on_release()
        if self.stall_at == "release" == place_of_this_thread():
            stall("release")


class Zeros:
    '''np for the module: its zeros stalls where NumPy's own would release the lock.'''
    float64 = np.float64

    def zeros(self, *args):
        if place_of_this_thread() == "zeros":
            stall("zeros")
        return np.zeros(*args)


class Stalling:
    '''pure_python's operands: the quotient's last reference goes inside the
    call, and its __del__ stalls.'''

    def __truediv__(self, other):
        return Quotient()


class Quotient:
    def __pow__(self, other):
        return 1.0

    def __del__(self):
        stall("decref")


def arguments(place):
    if NAME == "pure_python":
        return [Stalling(), 1.0, 1.0, 1.0, 1.0]
    rows = NAME.startswith("sum")
    shapes = ([(4,), (4, 3)] if NAME != "sum_axis1_parallel" else [(4, 3)]) if rows else [(4,)] * 6
    if NAME == "bpr_new_array":
        shapes = shapes[1:]
    arrays = [Exporter([1.0] * int(np.prod(s)), s) for s in shapes]
    # The last array: every other view is held when it stalls.
    arrays[-1].stall_at = place
    cores = [] if NAME in ("sum_axis1_pre_allocated", "sum_axis1_cython_single_thread") else [
        Cores() if place == "cores" else 2]
    return arrays + cores


def loop(place):
    call, args = getattr(flowkern, NAME), arguments(place)
    while True:
        call(*args)


flowkern.np = Zeros()
for place in PLACES:
    threading.Thread(target=loop, args=(place,), name=place, daemon=True).start()
for place in PLACES:
    if not inside[place].wait(60):
        sys.exit("never reached " + place)
tids = [t.native_id for t in threading.enumerate() if t.daemon]


class HoldFinalisation:
    def __init__(self, gone, sleep, write):
        self.gone, self.sleep, self.write = gone, sleep, write

    def __del__(self):
        for _ in range(20_000):
            ended = sum(map(self.gone, tids))
            if ended == len(tids):
                break
            self.sleep(0.001)
        self.write(1, b"%%d of %%d daemon threads ended\\n" %% (ended, len(tids)))


holder = types.ModuleType("hold_finalisation")
holder.instance = HoldFinalisation(lambda tid: not os.path.exists("/proc/self/task/%%d" %% tid),
                                   time.sleep, os.write)
sys.modules["hold_finalisation"] = holder
del holder
"""

# Where each function runs Python code: a `cores` whose int conversion runs
# Python, the last array's export and its release, np.zeros, an operand's
# __del__.
STALL_PLACES = {
    "pure_python": ["decref"],
    "bpr_new_array": ["zeros", "cores", "getbuffer", "release"],
    "bpr": ["cores", "getbuffer", "release"],
    "bpr_cython": ["cores", "getbuffer", "release"],
    "sum_axis1_parallel_pre_allocated": ["cores", "getbuffer", "release"],
    "sum_axis1_parallel": ["zeros", "cores", "getbuffer", "release"],
    "sum_axis1_pre_allocated": ["getbuffer", "release"],
    "sum_axis1_cython": ["cores", "getbuffer", "release"],
    "sum_axis1_cython_single_thread": ["getbuffer", "release"],
}


@pytest.mark.parametrize("name", STALL_PLACES)
def test_exit_while_daemon_threads_run_python_code_inside_a_call(name):
    places = STALL_PLACES[name]
    tests = str(pathlib.Path(__file__).resolve().parent)
    result = run_python(STALLED_CHILD % {"tests": tests, "name": name, "places": places})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"{len(places)} of {len(places)} daemon threads ended\n"
