"""A failed conversion of an argument (its view, or `cores`) carries a note
naming the parameter and the function; the message, type and traceback entries
stay as they are. Failures that are no argument's conversion carry none."""

import numpy as np
import pytest

import flowkern
from helpers import call_failing

N = 4


def ok(n=N):
    return np.ones(n)


def bpr_args(**changes):
    args = dict(link_flows=ok(), capacity=ok(), fftime=ok(), alpha=ok(), beta=ok(), cores=1)
    args.update(changes)
    return args


CASES = {
    # function, call arguments, expected note (None: no note)
    "bpr_new_array beta float32": (
        flowkern.bpr_new_array, bpr_args(beta=np.ones(N, np.float32)),
        "while converting argument 'beta' of bpr_new_array"),
    "bpr_new_array cores str": (
        flowkern.bpr_new_array, bpr_args(cores="4"),
        "while converting argument 'cores' of bpr_new_array"),
    "bpr_cython capacity 2-d": (
        flowkern.bpr_cython, dict(congested_time=ok(), **bpr_args(capacity=np.ones((2, 2)))),
        "while converting argument 'capacity' of bpr_cython"),
    "sum_axis1_parallel multiples 1-d": (
        flowkern.sum_axis1_parallel, dict(multiples=ok(), cores=2),
        "while converting argument 'multiples' of sum_axis1_parallel"),
    "sum_axis1_pre_allocated totals int64": (
        flowkern.sum_axis1_pre_allocated,
        dict(totals=np.zeros(2, np.int64), multiples=np.ones((2, 3))),
        "while converting argument 'totals' of sum_axis1_pre_allocated"),
    "sum_axis1_cython cores list": (
        flowkern.sum_axis1_cython, dict(totals=np.zeros(2), multiples=np.ones((2, 3)), cores=[]),
        "while converting argument 'cores' of sum_axis1_cython"),
    # Not a conversion: a length check and a binding error carry no note.
    "bpr_new_array short capacity": (
        flowkern.bpr_new_array, bpr_args(capacity=ok(N - 1)), None),
    "sum_axis1_parallel missing cores": (
        flowkern.sum_axis1_parallel, dict(multiples=np.ones((2, 3))), None),
}


@pytest.mark.parametrize("function, kwargs, note", CASES.values(), ids=CASES.keys())
def test_failed_conversion_names_the_argument(function, kwargs, note):
    exc, _ = call_failing(function, **kwargs)
    assert getattr(exc, "__notes__", None) == ([note] if note else None)


def test_note_leaves_message_type_and_entries_unchanged():
    args = bpr_args(fftime=np.ones(N, np.float32))
    exc, entries = call_failing(flowkern.bpr_new_array, *args.values())
    assert type(exc) is ValueError
    assert str(exc) == "Buffer dtype mismatch, expected 'double' but got 'float'"
    assert entries == [("bpr", 19, "flowkern.bpr_new_array")]
    assert exc.__notes__ == ["while converting argument 'fftime' of bpr_new_array"]


def test_note_on_a_refused_buffer_request():
    readonly = ok()
    readonly.flags.writeable = False
    exc, entries = call_failing(flowkern.bpr, ok(), ok(), readonly, ok(), ok(), ok(), 1)
    assert entries[0] == ("bpr", 31, "flowkern.bpr")
    assert exc.__notes__ == ["while converting argument 'capacity' of bpr"]
