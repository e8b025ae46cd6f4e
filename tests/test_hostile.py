"""Arbitrary nested Python objects thrown at every function and at the FlintPoly
constructors of both modules. Only a result or one of the expected exception
types may come out (never a crash, SystemError or RuntimeError), and the
caller's objects are unchanged afterwards (generators excepted: a call may
consume them)."""

import collections.abc
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillon
import quillon_num
import reliability_util as ru

# Exception types a call may end with: conversion failures, the solver's own
# out-of-range error, allocation failure, what pybind11 may report for values
# it cannot represent, and errors raised by the caller's own objects.
ALLOWED = (TypeError, IndexError, MemoryError, OverflowError, ValueError)


class Boom(Exception):
    """Raised by the hostile objects below."""


class BadIndex:
    def __index__(self):
        raise Boom("__index__")


class GoodIndex:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BadInt:
    def __int__(self):
        raise Boom("__int__")


class BadBool:
    def __bool__(self):
        raise Boom("__bool__")


class BadLenSeq(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, i):
        return self.items[i]


class BadGetitemSeq(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        raise Boom("__getitem__")


class LyingLenSeq(collections.abc.Sequence):
    """Claims more items than __getitem__ delivers."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items) + 5

    def __getitem__(self, i):
        return self.items[i]


class BadIterSeq(list):
    def __iter__(self):
        raise Boom("__iter__")


class BadItemsMap:
    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def items(self):
        raise Boom("items")


class WeirdItemsMap:
    """items() returns something that is not pairs."""

    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def items(self):
        return list(self.d)


class BadIterMap(collections.abc.Mapping):
    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def __iter__(self):
        raise Boom("mapping __iter__")

    def __len__(self):
        return len(self.d)


class RaisingGen:
    """Builds a generator that yields the items, then raises."""

    def __init__(self, items):
        self.items = items

    def make(self):
        def gen():
            yield from self.items
            raise Boom("generator")

        return gen()


# --- strategies ----------------------------------------------------------------

big_ints = st.one_of(
    st.integers(-(2**31) - 2, 2**31 + 1),
    st.integers(),
    st.sampled_from([0, 1, -1, 2**31 - 1, -(2**31), 2**31, 2**63 - 1, 2**63, -(2**63), 2**64, 10**40, -(10**40)]),
)

polys = st.lists(st.integers(-(2**63), 2**63 - 1), max_size=5).map(quillon.FlintPoly)

scalars = st.one_of(
    big_ints,
    st.booleans(),
    st.floats(allow_nan=True),
    st.none(),
    st.text(max_size=4),
    st.binary(max_size=4),
    polys,
    st.builds(BadIndex),
    st.builds(GoodIndex, big_ints),
    st.builds(BadInt),
    st.builds(BadBool),
)

hashables = st.one_of(big_ints, st.booleans(), st.none(), st.text(max_size=3), st.builds(GoodIndex, big_ints))


def containers(children):
    return st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.dictionaries(hashables, children, max_size=4),
        st.frozensets(hashables, max_size=3),
        st.sets(st.integers(-5, 5), max_size=3),
        st.lists(children, max_size=3).map(BadLenSeq),
        st.lists(children, max_size=3).map(BadGetitemSeq),
        st.lists(children, max_size=3).map(LyingLenSeq),
        st.lists(children, max_size=3).map(BadIterSeq),
        st.dictionaries(hashables, children, max_size=3).map(BadItemsMap),
        st.dictionaries(hashables, children, max_size=3).map(WeirdItemsMap),
        st.dictionaries(hashables, children, max_size=3).map(BadIterMap),
        st.lists(children, max_size=3).map(RaisingGen),
        st.lists(children, max_size=3).map(lambda xs: ("gen", xs)),
    )


anything = st.recursive(scalars, containers, max_leaves=12)

# Well-shaped values with hostile parts mixed in, so conversion gets deep.
ids = st.one_of(st.integers(-3, 8), big_ints, st.builds(GoodIndex, st.integers(-3, 8)), scalars)


def coefs(modname):
    good = polys if modname == "quillon" else st.integers(-(2**31), 2**31 - 1)
    return st.one_of(good, good, good, anything)


def equations(modname):
    return st.one_of(
        st.dictionaries(ids, coefs(modname), max_size=4),
        st.dictionaries(ids, coefs(modname), max_size=4),
        st.dictionaries(ids, coefs(modname), max_size=3).map(BadItemsMap),
        anything,
    )


def sequences(elem):
    return st.one_of(
        st.lists(elem, max_size=5),
        st.lists(elem, max_size=5),
        st.lists(elem, max_size=5).map(tuple),
        st.lists(elem, max_size=4).map(lambda xs: ("gen", xs)),
        st.lists(elem, max_size=4).map(RaisingGen),
        st.lists(elem, max_size=4).map(LyingLenSeq),
        anything,
    )


def pairs(second):
    return st.one_of(st.tuples(ids, second), st.tuples(ids, second).map(list), anything)


def arguments(modname, func):
    system = sequences(equations(modname))
    flag = st.one_of(st.booleans(), st.booleans(), st.none(), anything)
    shapes = {
        "ibps_to_blocks": st.tuples(system),
        "replace_sint": st.tuples(ids, system),
        "gauss_fwd_elim": st.tuples(sequences(pairs(sequences(equations(modname)))), flag),
        "gauss_bwd_elim": st.tuples(sequences(pairs(equations(modname))), flag),
        "solve_ibps": st.tuples(system, flag),
    }
    wrong_arity = st.lists(anything, max_size=3).map(tuple)
    return st.one_of(shapes[func], shapes[func], shapes[func], wrong_arity)


# --- snapshots and calls ---------------------------------------------------------


def materialise(obj):
    """Replace ("gen", items) markers by fresh generators (and RaisingGen by
    raising generators), recursively inside plain containers."""
    if isinstance(obj, tuple) and len(obj) == 2 and obj[0] == "gen" and isinstance(obj[1], list):
        return (materialise(x) for x in obj[1])
    if isinstance(obj, RaisingGen):
        return RaisingGen([materialise(x) for x in obj.items]).make()
    if type(obj) is list:
        return [materialise(x) for x in obj]
    if type(obj) is tuple:
        return tuple(materialise(x) for x in obj)
    if type(obj) is dict:
        return {k: materialise(v) for k, v in obj.items()}
    return obj


def snapshot(obj, seen=None):
    """Deep, comparable picture of obj: types, identities and values."""
    seen = set() if seen is None else seen
    if isinstance(obj, (bool, int, str, bytes, type(None))):
        return (type(obj).__name__, obj)
    if isinstance(obj, float):
        return ("float", repr(obj))
    if id(obj) in seen:
        return ("cycle", id(obj))
    seen = seen | {id(obj)}
    if isinstance(obj, quillon.FlintPoly):
        return ("FlintPoly", id(obj), tuple(obj.get_coeffs()))
    if isinstance(obj, list):  # BadIterSeq included: list.__iter__ bypasses its __iter__
        return (type(obj).__name__, id(obj), tuple(snapshot(x, seen) for x in list.__iter__(obj)))
    if isinstance(obj, tuple):
        return ("tuple", id(obj), tuple(snapshot(x, seen) for x in obj))
    if isinstance(obj, dict):
        return ("dict", id(obj), tuple((snapshot(k, seen), snapshot(v, seen)) for k, v in obj.items()))
    if isinstance(obj, (set, frozenset)):
        return (type(obj).__name__, id(obj), tuple(snapshot(x, seen) for x in obj))
    if isinstance(obj, (BadLenSeq, BadGetitemSeq, LyingLenSeq, RaisingGen)):
        return (type(obj).__name__, id(obj), snapshot(obj.items, seen))
    if isinstance(obj, (BadItemsMap, WeirdItemsMap, BadIterMap)):
        return (type(obj).__name__, id(obj), snapshot(obj.d, seen))
    if isinstance(obj, GoodIndex):
        return ("GoodIndex", id(obj), obj.v)
    if isinstance(obj, (BadIndex, BadInt, BadBool)):
        return (type(obj).__name__, id(obj))
    if isinstance(obj, collections.abc.Generator):
        return ("generator", id(obj))  # a call may consume it
    raise AssertionError(f"no snapshot for {type(obj)}")


TRIED = {}
OUTCOMES = {}


def call_checked(label, fn, args, kwargs=None):
    kwargs = kwargs or {}
    before = [snapshot(args), snapshot(kwargs)]
    outcome = "result"
    try:
        result = fn(*args, **kwargs)
    except ALLOWED + (Boom, KeyError) as e:  # KeyError: from the mappings' own __getitem__
        result = None
        outcome = type(e).__name__
    after = [snapshot(args), snapshot(kwargs)]
    assert after == before, "arguments changed"
    TRIED[label] = TRIED.get(label, 0) + 1
    OUTCOMES[outcome] = OUTCOMES.get(outcome, 0) + 1
    return result


def check_result(modname, func, result):
    """A successful call returns new plain lists/tuples/dicts of ints and coefficients."""
    if result is None:
        return
    assert type(result) is list
    coef_type = quillon.FlintPoly if modname == "quillon" else int

    def eq_ok(e):
        assert type(e) is dict
        assert list(e) == sorted(e)
        for k, v in e.items():
            assert type(k) is int and -(2**31) <= k < 2**31
            assert type(v) is coef_type
            if coef_type is int:
                assert 0 <= v < ru.PRIME

    for item in result:
        if func == "replace_sint":
            eq_ok(item)
        elif func == "ibps_to_blocks":
            assert type(item) is tuple and type(item[1]) is list
            for e in item[1]:
                eq_ok(e)
        else:
            assert type(item) is tuple and len(item) == 2
            eq_ok(item[1])


SETTINGS = settings(
    max_examples=150,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much,
                           HealthCheck.function_scoped_fixture],
)


@pytest.fixture(scope="module", autouse=True)
def report_counts():
    yield
    total = sum(TRIED.values())
    sys.stderr.write(f"\nhostile calls tried: {total} ({', '.join(f'{k}: {v}' for k, v in sorted(TRIED.items()))})\n")
    sys.stderr.write(f"outcomes: {', '.join(f'{k}: {v}' for k, v in sorted(OUTCOMES.items()))}\n")


@pytest.mark.parametrize("func", ru.FUNCS)
@pytest.mark.parametrize("modname", sorted(ru.MODULES))
@SETTINGS
@given(data=st.data())
def test_functions_survive_hostile_arguments(modname, func, data, capfd):
    args = data.draw(arguments(modname, func))
    args = materialise(args)
    kwargs = {}
    if modname == "quillon" and func in ("gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps") and len(args) == 2:
        if data.draw(st.booleans()):
            name = {"gauss_fwd_elim": "blocked_ibps", "gauss_bwd_elim": "fwd_ibps", "solve_ibps": "ibps"}[func]
            kwargs = {data.draw(st.sampled_from([name, "verbose", "k", "ibps"])): args[-1]}
            args = args[:-1]
    fn = getattr(ru.MODULES[modname], func)
    result = call_checked(f"{modname}.{func}", fn, args, kwargs)
    check_result(modname, func, result)
    capfd.readouterr()  # progress text of verbose calls


@SETTINGS
@given(args=st.lists(st.one_of(anything, st.lists(big_ints, max_size=6), st.lists(big_ints).map(tuple)),
                     max_size=2).map(tuple))
def test_flintpoly_constructor_survives_hostile_arguments(args):
    args = materialise(args)
    p = call_checked("FlintPoly", quillon.FlintPoly, args)
    if p is not None:
        assert type(p) is quillon.FlintPoly
        c = p.get_coeffs()
        assert all(type(x) is int for x in c) and (not c or c[-1] != 0)
        assert repr(p) == str(p)

