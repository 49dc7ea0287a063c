"""The type stub flowkern.pyi: installed beside the module, true to the
module's signatures, and strict enough for mypy to catch wrong calls."""

import ast
import importlib
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import flowkern

SAMPLE = pathlib.Path(__file__).with_name("typing_sample.py")
INSTALLED_STUB = pathlib.Path(flowkern.__file__).with_name("flowkern.pyi")

FUNCTIONS = ["pure_python", "bpr_cython", "bpr", "bpr_new_array",
             "sum_axis1_cython_single_thread", "sum_axis1_cython", "sum_axis1_pre_allocated",
             "sum_axis1_parallel", "sum_axis1_parallel_pre_allocated"]

# A valid argument for every parameter name the module uses.
VALID_ARGUMENTS = {
    "congested_time": lambda: np.zeros(3),
    "congested_times": lambda: np.zeros(3),
    "link_flows": lambda: np.array([100.0, 200.0, 300.0]),
    "capacity": lambda: np.full(3, 250.0),
    "fftime": lambda: np.full(3, 2.0),
    "alpha": lambda: np.full(3, 0.15),
    "beta": lambda: np.full(3, 4.0),
    "totals": lambda: np.zeros(3),
    "multiples": lambda: np.ones((3, 2)),
    "cores": lambda: 2,
}


def stub_functions():
    """{name: [parameter lists of each definition]} from the installed stub."""
    tree = ast.parse(INSTALLED_STUB.read_text())
    functions = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, []).append(node.args)
    return functions


def load_sample():
    if str(SAMPLE.parent) not in sys.path:
        sys.path.insert(0, str(SAMPLE.parent))
    return importlib.import_module(SAMPLE.stem)


def test_stub_is_installed_beside_the_module():
    assert INSTALLED_STUB.is_file(), f"no flowkern.pyi beside {flowkern.__file__}"


def test_stub_names_exactly_the_module_functions():
    runtime = {name for name, value in vars(flowkern).items()
               if callable(value) and not name.startswith("_")}
    assert runtime == set(FUNCTIONS)
    assert set(stub_functions()) == runtime


def test_every_stub_definition_has_a_docstring():
    # Editors show these: the module's own docstrings are fixed by its interface.
    tree = ast.parse(INSTALLED_STUB.read_text())
    missing = [node.name for node in tree.body
               if isinstance(node, ast.FunctionDef) and not ast.get_docstring(node)]
    assert not missing


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_parameters_bind_at_run_time(name):
    definitions = stub_functions()[name]
    names = [a.arg for a in definitions[0].args]
    for args in definitions:
        # Every parameter required, positional or keyword, nothing else.
        assert [a.arg for a in args.args] == names
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg)
        assert not (args.defaults or args.kw_defaults)
    function = getattr(flowkern, name)
    # The stub's names are the module's keywords...
    function(**{p: VALID_ARGUMENTS[p]() for p in names})
    # ...and its parameter count the module's arity.
    with pytest.raises(TypeError) as info:
        function(*[VALID_ARGUMENTS[p]() for p in names[:-1]])
    assert str(info.value) == (f"{name}() takes exactly {len(names)} positional arguments "
                               f"({len(names) - 1} given)")


def test_sample_calls_behave_at_run_time_as_the_stub_says():
    sample = load_sample()
    sample.correct_calls()
    wrong = sample.wrong_calls()
    assert len(wrong) >= 10
    for index, call in enumerate(wrong):
        try:
            call()
        except (TypeError, ValueError, AttributeError):
            continue
        pytest.fail(f"wrong call #{index} of the sample ran without error")


def run_mypy(stub_text, tmp_path, cache_dir):
    stub_dir = tmp_path / "stubs"
    stub_dir.mkdir(exist_ok=True)
    (stub_dir / "flowkern.pyi").write_text(stub_text)
    env = dict(os.environ, MYPYPATH=str(stub_dir))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--warn-unused-ignores",
         "--no-error-summary", "--hide-error-context", "--cache-dir", str(cache_dir),
         str(SAMPLE)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="session")
def mypy_cache(request, tmp_path_factory):
    try:
        importlib.import_module("mypy")
    except ImportError:
        pytest.skip("mypy is not installed (pip install mypy)")
    # NumPy's own stubs take most of mypy's time: keep their analysis between
    # runs where pytest's cache is on, and at least between the runs of a session.
    cache = getattr(request.config, "cache", None)
    if cache is not None:
        return cache.mkdir("mypy")
    return tmp_path_factory.mktemp("mypy-cache")


def test_mypy_accepts_the_correct_calls_and_rejects_the_wrong_ones(tmp_path, mypy_cache):
    result = run_mypy(INSTALLED_STUB.read_text(), tmp_path, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


# Weakened stubs that mypy must notice through the sample.
WEAKENINGS = [
    pytest.param("cores: SupportsInt", "cores: Any", "unused-ignore", id="cores-any"),
    pytest.param("_Float64Buffer: TypeAlias = NDArray[np.float64]",
                 "_Float64Buffer: TypeAlias = NDArray[Any]", "unused-ignore", id="any-dtype"),
    pytest.param("cores: SupportsInt) -> NDArray[np.float64]:",
                 "cores: SupportsInt) -> Any:", "assert-type", id="any-result"),
    pytest.param("    beta: _Float64Buffer,\n    cores: SupportsInt,\n) -> None:",
                 "    beta: _Float64Buffer,\n    cores: SupportsInt = ...,\n) -> None:",
                 "unused-ignore", id="optional-cores"),
]


@pytest.mark.parametrize("original, weakened, expected_code", WEAKENINGS)
def test_mypy_run_notices_a_weakened_stub(tmp_path, mypy_cache, original, weakened,
                                          expected_code):
    stub = INSTALLED_STUB.read_text()
    assert original in stub
    result = run_mypy(stub.replace(original, weakened), tmp_path, mypy_cache)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"[{expected_code}]" in result.stdout
