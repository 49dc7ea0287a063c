"""Shared helpers for the flowkern test suite."""

import os
import subprocess
import sys
import textwrap
import traceback

import pytest


def tb_entries(exc):
    """The traceback of exc as (filename, lineno, name) triples, outermost first."""
    return [(e.filename, e.lineno, e.name)
            for e in traceback.extract_tb(exc.__traceback__)]


def call_failing(func, *args, **kwargs):
    """Call func, which must raise; return (exception, entries).

    entries are the traceback entries added below this helper's own frame,
    outermost first: for a module function called directly, exactly the
    entries that the module added to the exception.
    """
    try:
        func(*args, **kwargs)
    except Exception as exc:
        return exc, tb_entries(exc)[1:]
    pytest.fail(f"{func!r} did not raise")


def run_python(code, *interpreter_args):
    """Run code in a fresh interpreter that sees the same modules as this one."""
    return subprocess.run(
        [sys.executable, *interpreter_args, "-c", textwrap.dedent(code)],
        env=dict(os.environ), capture_output=True, text=True, timeout=120)
