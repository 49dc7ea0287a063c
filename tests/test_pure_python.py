"""pure_python: the BPR formula through the interpreter's generic arithmetic."""

import gc
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from flowkern import pure_python
from helpers import call_failing

SITE = ("bpr", 9, "flowkern.pure_python")


@pytest.mark.parametrize("args, kwargs, expected", [
    ((100.0, 200.0, 10.0, 0.15, 4.0), {}, 10.09375),
    ((1, 1, 1, 1, 1), {}, 2.0),
    ((4, 2, 2, 2, 2), {}, 18.0),
    ((), dict(link_flows=1.0, capacity=2.0, fftime=3.0, alpha=0.5, beta=2.0), 3.375),
    ((1.0, 2.0, 3.0, 0.5, 2.0), {}, 3.375),
    ((0.0, 5.0, 7.0, 0.15, 0.0), {}, 7.0 * (1.0 + 0.15)),   # 0 ** 0 is 1
    ((Fraction(1), Fraction(2), Fraction(3), Fraction(1, 2), 2), {}, 3.375),
    ((np.float64(100.0), np.float64(200.0), 10.0, 0.15, 4.0), {}, 10.09375),
])
def test_values(args, kwargs, expected):
    result = pure_python(*args, **kwargs)
    assert result == expected
    assert isinstance(result, float)


def test_result_follows_the_formula_operation_by_operation():
    flows, capacity, fftime, alpha, beta = 1234.5, 987.25, 3.3, 0.15, 3.7
    assert pure_python(flows, capacity, fftime, alpha, beta) == \
        fftime * (1.0 + alpha * ((flows / capacity) ** beta))


def test_negative_ratio_with_fractional_beta_gives_complex():
    result = pure_python(-1.0, 4.0, 2.0, 3.0, 0.5)
    assert type(result) is complex
    assert result == 2.0 * (1.0 + 3.0 * ((-1.0 / 4.0) ** 0.5))


@pytest.mark.parametrize("args, exc_type, message", [
    ((1, 0, 1, 1, 1), ZeroDivisionError, "division by zero"),
    ((1.0, 0.0, 1.0, 1.0, 1.0), ZeroDivisionError, "float division by zero"),
    ((0.0, 1.0, 1.0, 1.0, -1.0), ZeroDivisionError, "0.0 cannot be raised to a negative power"),
    ((10.0, 1.0, 1.0, 1.0, 1000.0), OverflowError, None),
    (("a", 1, 1, 1, 1), TypeError, "unsupported operand type(s) for /: 'str' and 'int'"),
    ((1, 1, "a", 1, 1), TypeError, "can't multiply sequence by non-int of type 'float'"),
    ((Decimal(1), Decimal(2), Decimal(3), Decimal(1), Decimal(2)), TypeError,
     "unsupported operand type(s) for +: 'float' and 'decimal.Decimal'"),
    ((1.0, 1.0, 1.0, None, 1.0), TypeError,
     "unsupported operand type(s) for *: 'NoneType' and 'float'"),
])
def test_arithmetic_failures(args, exc_type, message):
    exc, entries = call_failing(pure_python, *args)
    assert type(exc) is exc_type
    if message is not None:
        assert str(exc) == message
    assert entries == [SITE]


class Probe:
    """An operand that logs every operator called on it and which intermediates are alive.

    Each result is a new Probe named after the next step of the formula.
    """

    def __init__(self, name, world):
        self.name = name
        self.world = world
        world["alive"][name] = self

    def _op(self, op, other, mod=None):
        world = self.world
        alive = sorted(n for n in world["alive"] if n in ("q", "p", "m", "s"))
        other_name = other.name if isinstance(other, Probe) else other
        world["log"].append((self.name, op, other_name, mod, alive))
        if op == world.get("fail_at"):
            raise RuntimeError(f"refused in {self.name}.{op}")
        replies = world.get("replies", {})
        if (self.name, op) in replies:
            return replies[(self.name, op)]
        return Probe(world["names"].pop(0), world)

    def __truediv__(self, other): return self._op("__truediv__", other)
    def __rtruediv__(self, other): return self._op("__rtruediv__", other)
    def __pow__(self, other, mod=None): return self._op("__pow__", other, mod)
    def __rpow__(self, other, mod=None): return self._op("__rpow__", other, mod)
    def __mul__(self, other): return self._op("__mul__", other)
    def __rmul__(self, other): return self._op("__rmul__", other)
    def __add__(self, other): return self._op("__add__", other)
    def __radd__(self, other): return self._op("__radd__", other)


def probes(**world_settings):
    world = {"log": [], "alive": weakref.WeakValueDictionary(),
             "names": ["q", "p", "m", "s", "result"], **world_settings}
    inputs = [Probe(n, world) for n in ("flows", "capacity", "fftime", "alpha", "beta")]
    return world, inputs


ORDER = [
    # (operand, operator, other operand, modulus, intermediates alive during the call)
    ("flows", "__truediv__", "capacity", None, []),
    ("q", "__pow__", "beta", None, ["q"]),
    ("alpha", "__mul__", "p", None, ["p"]),
    ("m", "__radd__", 1.0, None, ["m"]),
    ("fftime", "__mul__", "s", None, ["s"]),
]


def test_operand_order_and_early_release_of_intermediates():
    world, inputs = probes()
    result = pure_python(*inputs)
    assert world["log"] == ORDER
    assert isinstance(result, Probe) and result.name == "result"
    gc.collect()
    assert sorted(n for n in world["alive"] if n in ("q", "p", "m", "s")) == []


@pytest.mark.parametrize("fail_at, calls", [
    ("__truediv__", 1), ("__pow__", 2), ("__mul__", 3), ("__radd__", 4),
])
def test_failing_operator_releases_every_intermediate(fail_at, calls):
    world, inputs = probes(fail_at=fail_at)
    exc, entries = call_failing(pure_python, *inputs)
    assert type(exc) is RuntimeError and str(exc).endswith(fail_at)
    # The module's entry, then the frames of the operator that raised.
    assert entries[0] == SITE
    assert entries[-1][2] == "_op"
    assert world["log"] == ORDER[:calls]
    del exc, entries
    gc.collect()
    assert [n for n in world["alive"] if n in ("q", "p", "m", "s")] == []


@pytest.mark.parametrize("product, expected_sum", [
    (3, 4.0),            # an exact int: converted to double, then 1.0 added
    (0.5, 1.5),          # an exact float
    (True, 2.0),         # an int subclass goes through the generic addition
    (Fraction(1, 4), 1.25),
])
def test_sum_with_one(product, expected_sum):
    world, inputs = probes(replies={("alpha", "__mul__"): product})
    pure_python(*inputs)
    operand, op, received, _, _ = world["log"][-1]
    assert (operand, op) == ("fftime", "__mul__")
    assert type(received) is float and received == expected_sum


class FloatWithReflectedAdd(float):
    def __radd__(self, other):
        return ("reflected", other, float(self))


def test_float_subclass_with_reflected_addition_is_asked_first():
    world, inputs = probes(replies={("alpha", "__mul__"): FloatWithReflectedAdd(2.5)})
    pure_python(*inputs)
    assert world["log"][-1][:3] == ("fftime", "__mul__", ("reflected", 1.0, 2.5))


def test_product_too_large_for_a_double():
    world, inputs = probes(replies={("alpha", "__mul__"): 10**400})
    exc, entries = call_failing(pure_python, *inputs)
    assert type(exc) is OverflowError
    assert entries == [SITE]
    assert [entry[:2] for entry in world["log"]] == [
        ("flows", "__truediv__"), ("q", "__pow__"), ("alpha", "__mul__")]


def test_reflected_operators_of_the_right_operand():
    # Plain numbers on the left: each right operand's reflected operator runs.
    world = {"log": [], "alive": weakref.WeakValueDictionary(),
             "names": ["q", "p", "m", "s", "result"]}
    capacity = Probe("capacity", world)
    result = pure_python(2.0, capacity, 3.0, 4.0, 5.0)
    assert [entry[:3] for entry in world["log"]] == [
        ("capacity", "__rtruediv__", 2.0),
        ("q", "__pow__", 5.0),
        ("p", "__rmul__", 4.0),
        ("m", "__radd__", 1.0),
        ("s", "__rmul__", 3.0),
    ]
    assert result.name == "result"


class TestNumpyArrays:
    def formula(self, flows, capacity, fftime, alpha, beta):
        return fftime * (1.0 + alpha * ((flows / capacity) ** beta))

    def test_equal_shapes(self):
        rng = np.random.default_rng(7)
        args = [rng.uniform(0.1, 10.0, size=(4, 5)) for _ in range(5)]
        copies = [a.copy() for a in args]
        result = pure_python(*args)
        assert type(result) is np.ndarray and result.shape == (4, 5)
        np.testing.assert_array_equal(result, self.formula(*args))
        for a, c in zip(args, copies):
            np.testing.assert_array_equal(a, c)
            assert not np.shares_memory(result, a)

    @pytest.mark.parametrize("shapes, result_shape", [
        (((3,), (3,), (), (3,), ()), (3,)),          # scalar fftime and beta
        (((2, 3), (3,), (2, 1), (), (1, 3)), (2, 3)),
        (((), (), (), (), (4,)), (4,)),
    ])
    def test_broadcasting(self, shapes, result_shape):
        rng = np.random.default_rng(11)
        args = [rng.uniform(0.5, 2.0, size=s) if s else 2.0 for s in shapes]
        result = pure_python(*args)
        assert result.shape == result_shape
        np.testing.assert_array_equal(result, self.formula(*args))

    def test_division_by_zero_follows_numpy_rules(self):
        flows = np.array([1.0, 0.0, 2.0])
        capacity = np.array([0.0, 0.0, 1.0])
        with np.errstate(divide="ignore", invalid="ignore"):
            result = pure_python(flows, capacity, 1.0, 1.0, 1.0)
        assert result[0] == np.inf and np.isnan(result[1]) and result[2] == 3.0
        with np.errstate(divide="raise", invalid="ignore"):
            exc, entries = call_failing(pure_python, flows, capacity, 1.0, 1.0, 1.0)
        assert type(exc) is FloatingPointError
        assert entries == [SITE]
