"""Python-facing behaviour of both modules: argument conversion and rejection,
keywords and defaults, result objects, docstrings, FlintPoly, import facts."""

import collections.abc
import importlib
import operator
import sys

import pytest

import reference as ref

I32_MIN, I32_MAX = -(2**31), 2**31 - 1
FUNCS = ("ibps_to_blocks", "replace_sint", "gauss_fwd_elim", "gauss_bwd_elim", "solve_ibps")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Eqmap(collections.abc.Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, d):
        self._d = dict(d)

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def assert_incompatible(excinfo, name):
    msg = str(excinfo.value)
    assert msg.startswith(f"{name}(): incompatible function arguments"), msg
    assert "Invoked with:" in msg, msg


# --- module level facts --------------------------------------------------------


@pytest.mark.parametrize("name, doc", [("quillon", "Symbolic quillon"), ("quillon_num", "quillon using finite fields")])
def test_module_docstring_and_names(name, doc):
    m = importlib.import_module(name)
    assert m.__doc__ == doc
    assert set(FUNCS) <= set(dir(m))
    assert hasattr(m, "FlintPoly") == (name == "quillon")


DOCS = [
    ("quillon", "ibps_to_blocks", "Groups IBP equations", ["arg0"]),
    ("quillon", "replace_sint", "Replaces variables in the system", ["arg0", "arg1"]),
    ("quillon", "gauss_fwd_elim", "Forward elimination of Gauss", ["blocked_ibps", "verbose: bool = True"]),
    ("quillon", "gauss_bwd_elim", "Back substitution of Gauss", ["fwd_ibps", "verbose: bool = True"]),
    ("quillon", "solve_ibps", "Performs the entire process of solving IBP equations", ["ibps", "verbose: bool = True"]),
    ("quillon_num", "ibps_to_blocks", "Groups IBP equations", ["arg0"]),
    ("quillon_num", "replace_sint", "Replaces variables in the IBP system", ["arg0", "arg1"]),
    ("quillon_num", "gauss_fwd_elim", "Gauss forward elimination", ["arg0", "arg1: bool"]),
    ("quillon_num", "gauss_bwd_elim", "Gauss backward elimination", ["arg0", "arg1: bool"]),
    ("quillon_num", "solve_ibps", "Solves IBP system", ["arg0", "arg1: bool"]),
]


@pytest.mark.parametrize("module, fn, text, params", DOCS)
def test_function_docstrings(module, fn, text, params):
    f = getattr(importlib.import_module(module), fn)
    lines = f.__doc__.rstrip("\n").split("\n")
    assert len(lines) == 3 and lines[1] == "", f.__doc__
    sig = lines[0]
    assert sig.startswith(fn + "(") and ") -> " in sig, sig
    for p in params:
        assert p in sig, sig
    assert ("verbose" in sig) == (module == "quillon" and fn not in ("ibps_to_blocks", "replace_sint"))
    assert ("quillon.FlintPoly" in sig) == (module == "quillon"), sig
    assert lines[2] == text


def test_flintpoly_docs():
    import quillon

    assert not quillon.FlintPoly.__doc__
    doc = quillon.FlintPoly.get_coeffs.__doc__.rstrip("\n").split("\n")
    assert doc[1:] == ["", "Returns the coefficients of the polynomial as a list, where the index is the exponent"]


@pytest.mark.parametrize("module_name", ["quillon", "quillon_num"])
def test_reimport_gives_same_module(module_name):
    first = importlib.import_module(module_name)
    del sys.modules[module_name]
    try:
        again = importlib.import_module(module_name)
        assert again is first
    finally:
        sys.modules[module_name] = first
    assert importlib.reload(first) is first
    assert first.ibps_to_blocks([]) == []


@pytest.mark.parametrize("module_name", ["quillon", "quillon_num"])
def test_subinterpreter_import_refused(module_name):
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, f"import {module_name}")
    finally:
        interpreters.destroy(interp)
    assert failure is not None and failure.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in failure.msg


def test_modules_side_by_side():
    import quillon
    import quillon_num

    assert quillon is not quillon_num
    assert quillon.solve_ibps is not quillon_num.solve_ibps
    p = quillon.FlintPoly([2])
    (k, row), = quillon.solve_ibps([{4: p}], False)
    assert (k, list(row), row[4].get_coeffs()) == (4, [4], [2])
    assert quillon_num.solve_ibps([{4: 2}], False) == [(4, {4: 2})]


# --- keywords, defaults, argument counts ------------------------------------------

# (module, function, args, kwargs, expected result or TypeError)
CALLS = [
    ("quillon", "gauss_fwd_elim", (), {"blocked_ibps": [], "verbose": False}, []),
    ("quillon", "gauss_bwd_elim", (), {"fwd_ibps": [], "verbose": False}, []),
    ("quillon", "solve_ibps", (), {"ibps": [], "verbose": False}, []),
    ("quillon", "solve_ibps", ([],), {"verbose": False}, []),
    ("quillon", "replace_sint", (), {"k": 1, "S": []}, TypeError),
    ("quillon", "replace_sint", (1,), {"arg1": []}, TypeError),
    ("quillon", "ibps_to_blocks", (), {"ibps": []}, TypeError),
    ("quillon", "gauss_fwd_elim", ([],), {"blocked_ibps": []}, TypeError),
    ("quillon", "solve_ibps", ([],), {"verbose": False, "extra": 1}, TypeError),
    ("quillon", "solve_ibps", ([], False, 1), {}, TypeError),
    ("quillon", "ibps_to_blocks", ([], []), {}, TypeError),
    ("quillon", "replace_sint", (1,), {}, TypeError),
    ("quillon_num", "solve_ibps", ([{1: 1}], False), {}, [(1, {1: 1})]),
    ("quillon_num", "solve_ibps", ([{1: 1}],), {}, TypeError),
    ("quillon_num", "solve_ibps", ([{1: 1}],), {"verbose": False}, TypeError),
    ("quillon_num", "gauss_fwd_elim", ([],), {}, TypeError),
    ("quillon_num", "gauss_bwd_elim", ([],), {}, TypeError),
    ("quillon_num", "gauss_fwd_elim", (), {"blocked_ibps": [], "verbose": False}, TypeError),
    ("quillon_num", "replace_sint", (), {"k": 1, "S": []}, TypeError),
    ("quillon_num", "ibps_to_blocks", ([], []), {}, TypeError),
]


@pytest.mark.parametrize("module, fn, args, kwargs, expected", CALLS)
def test_keywords_and_arity(module, fn, args, kwargs, expected, fdcap):
    f = getattr(importlib.import_module(module), fn)
    res, exc, text = fdcap.run(f, *args, **kwargs)
    if expected is TypeError:
        assert type(exc) is TypeError, exc
        assert str(exc).startswith(f"{fn}(): incompatible function arguments"), str(exc)
        assert text == ""
    else:
        assert exc is None and res == expected and text == ""


def test_verbose_defaults_to_true(fdcap):
    import quillon

    p = quillon.FlintPoly
    S = [{1: p(1), 2: p(1)}, {1: p(1), 3: p(1)}]
    _, _, text_default = fdcap.run(quillon.solve_ibps, S)
    _, _, text_true = fdcap.run(quillon.solve_ibps, S, True)
    assert text_default == text_true and text_true.startswith("Performing forward elimination on 1 blocks...\n")
    _, _, text = fdcap.run(quillon.gauss_fwd_elim, [])
    assert text == "\rBlocks left: 0 / 0    \n"
    _, _, text = fdcap.run(quillon.gauss_bwd_elim, [(1, {1: p(1)})])
    assert text == "\rRows solved: 1 / 1    "


# verbose value -> prints (True/False) or TypeError
VERBOSE = [(True, True), (False, False), (None, False), (0, False), (2, True), (-1, True),
           (0.0, False), (1.5, True), ("yes", TypeError), ("", TypeError), ([], TypeError), ({}, TypeError)]


@pytest.mark.parametrize("flag, prints", VERBOSE, ids=repr)
def test_verbose_forms(mod, flag, prints):
    S = mod.system([{1: mod.const(1), 2: mod.const(1)}, {1: mod.const(1), 3: mod.const(2)}])
    want = mod.expect("solve_ibps", [{1: mod.const(1), 2: mod.const(1)}, {1: mod.const(1), 3: mod.const(2)}], True)
    for fn, args in (("solve_ibps", (S,)), ("gauss_fwd_elim", ([],)), ("gauss_bwd_elim", ([(1, {})],))):
        res, exc, text = mod.cap.run(getattr(mod.module, fn), *args, flag)
        if prints is TypeError:
            assert type(exc) is TypeError, exc
            assert text == ""
            continue
        assert exc is None
        assert (text != "") == prints, (fn, text)
        if fn == "solve_ibps":
            assert mod.read_rows(res) == want.value
            assert text == (want.text if prints else "")


# --- integral ids: signed 32-bit and their accepted forms -------------------------

ID_POSITIONS = {
    "equation key": lambda m, v: ("ibps_to_blocks", ([{v: m.coef(m.const(1))}],)),
    "replace_sint k": lambda m, v: ("replace_sint", (v, [{1: m.coef(m.const(1))}, {2: m.coef(m.const(3))}])),
    "block key": lambda m, v: ("gauss_fwd_elim", ([(v, [{1: m.coef(m.const(1))}])], False)),
    "block equation key": lambda m, v: ("gauss_fwd_elim", ([(1, [{v: m.coef(m.const(1))}])], False)),
    "pivot id": lambda m, v: ("gauss_bwd_elim", ([(v, {7: m.coef(m.const(1))})], False)),
    "row key": lambda m, v: ("gauss_bwd_elim", ([(7, {v: m.coef(m.const(1))})], False)),
    "solve key": lambda m, v: ("solve_ibps", ([{v: m.coef(m.const(1))}], False)),
}
ID_VALUES = [I32_MIN, I32_MAX, True, Index(-5), I32_MAX + 1, I32_MIN - 1, 2**64, 1.0, "1", None]


@pytest.mark.parametrize("position", list(ID_POSITIONS))
@pytest.mark.parametrize("value", ID_VALUES, ids=lambda v: type(v).__name__ + "_" + str(getattr(v, "v", v)))
def test_integral_id_conversion(mod, position, value):
    fn, args = ID_POSITIONS[position](mod, value)
    f = getattr(mod.module, fn)
    accepted = isinstance(value, (int, Index)) and I32_MIN <= operator.index(value) <= I32_MAX
    if not accepted:
        with pytest.raises(TypeError) as excinfo:
            f(*args)
        assert_incompatible(excinfo, fn)
        return
    got = mod.run_py(fn, *args)[0]
    v = operator.index(value)
    model_args = ID_POSITIONS[position](_ModelForm(mod), v)[1]
    assert got == mod.expect(fn, *model_args)


class _ModelForm:
    """Stands in for the adapter so that ID_POSITIONS builds model-form args."""

    def __init__(self, mod):
        self.mod = mod

    def const(self, v):
        return self.mod.const(v)

    def coef(self, c):
        return c


# --- coefficients -----------------------------------------------------------------

NUM_COEFS = [(I32_MIN, 522796), (I32_MAX, 477206), (True, 1), (False, 0), (Index(-1), 1000002),
             (1000003, 0), (I32_MAX + 1, TypeError), (I32_MIN - 1, TypeError), (1.0, TypeError),
             ("1", TypeError), (None, TypeError)]


@pytest.mark.parametrize("value, residue", NUM_COEFS, ids=lambda v: repr(getattr(v, "v", v)))
def test_num_coefficient_conversion(value, residue):
    import quillon_num as qn

    calls = [("ibps_to_blocks", ([{1: value}],)), ("replace_sint", (9, [{1: 1}, {1: value}])),
             ("gauss_bwd_elim", ([(1, {1: value})], False)), ("solve_ibps", ([{1: 1, 2: value}], False))]
    for fn, args in calls:
        f = getattr(qn, fn)
        if residue is TypeError:
            with pytest.raises(TypeError) as excinfo:
                f(*args)
            assert_incompatible(excinfo, fn)
    if residue is not TypeError:
        assert qn.ibps_to_blocks([{1: value}]) == [(1, [{1: residue}])]
        assert qn.replace_sint(9, [{1: 1}, {1: value}]) == [{1: residue}]
        assert qn.gauss_bwd_elim([(1, {1: value})], False) == [(1, {1: residue})]


@pytest.mark.parametrize("value", [1, 0, None, 1.0, "x", [1], (1,)], ids=repr)
def test_symbolic_coefficient_must_be_flintpoly(value):
    import quillon

    for fn, args in (("solve_ibps", ([{1: value}],)), ("replace_sint", (1, [{1: value}])),
                     ("ibps_to_blocks", ([{1: value}],)), ("gauss_bwd_elim", ([(1, {1: value})],))):
        with pytest.raises(TypeError) as excinfo:
            getattr(quillon, fn)(*args)
        assert_incompatible(excinfo, fn)


def test_symbolic_accepts_subclass_and_returns_base_class():
    import quillon

    class Sub(quillon.FlintPoly):
        pass

    s = Sub([3, 1])
    assert s.get_coeffs() == [3, 1]
    ((k, [eq]),) = quillon.ibps_to_blocks([{5: s}])
    assert k == 5 and type(eq[5]) is quillon.FlintPoly and eq[5].get_coeffs() == [3, 1]
    got = quillon.solve_ibps([{1: s, 2: Sub(1)}, {1: Sub([1]), 3: Sub([0, 2])}], False)
    want = ref.call(ref.SYMBOLIC, "solve_ibps", [{1: (3, 1), 2: (1,)}, {1: (1,), 3: (0, 2)}], False)[0]
    assert [(k, {i: tuple(c.get_coeffs()) for i, c in e.items()}) for k, e in got] == want
    assert all(type(c) is quillon.FlintPoly for _, e in got for c in e.values())


# --- containers: accepted shapes ------------------------------------------------


def _gen(items):
    yield from items


def _raising_gen(items):
    yield from items
    raise ZeroDivisionError("from the caller")


class _BadItems(Eqmap):
    def items(self):
        raise KeyError("items failed")


# (function, builder of args from (eq1, eq2), expected model result builder or an exception type)
SHAPES = [
    ("ibps_to_blocks", lambda a, b: ((a, b),), "ok"),
    ("ibps_to_blocks", lambda a, b: (_gen([a, b]),), "ok"),
    ("ibps_to_blocks", lambda a, b: (map(dict, [a, b]),), "ok"),
    ("ibps_to_blocks", lambda a, b: ({0: a, 1: b}.values(),), "ok"),
    ("ibps_to_blocks", lambda a, b: (zip([a, b]),), TypeError),  # items are 1-tuples
    ("ibps_to_blocks", lambda a, b: ([Eqmap(a), b],), "ok"),
    ("ibps_to_blocks", lambda a, b: ([list(a.items())],), TypeError),
    ("ibps_to_blocks", lambda a, b: ({0: a},), TypeError),
    ("ibps_to_blocks", lambda a, b: ("ab",), TypeError),
    ("ibps_to_blocks", lambda a, b: (b"ab",), TypeError),
    ("ibps_to_blocks", lambda a, b: (None,), TypeError),
    ("ibps_to_blocks", lambda a, b: (a,), TypeError),
    ("ibps_to_blocks", lambda a, b: (_raising_gen([a, b]),), ZeroDivisionError),
    ("ibps_to_blocks", lambda a, b: ([_BadItems(a)],), KeyError),
    ("replace_sint", lambda a, b: (1, (a, b)), "ok"),
    ("replace_sint", lambda a, b: (1, _gen([a, b])), "ok"),
    ("gauss_fwd_elim", lambda a, b: ([[1, [a, b]]], False), "ok"),
    ("gauss_fwd_elim", lambda a, b: (((1, (a, b)),), False), "ok"),
    ("gauss_fwd_elim", lambda a, b: ([(1, _gen([a, b]))], False), "ok"),
    ("gauss_fwd_elim", lambda a, b: ([(1, [a, b], 0)], False), TypeError),
    ("gauss_fwd_elim", lambda a, b: ([(1,)], False), TypeError),
    ("gauss_fwd_elim", lambda a, b: ([{1: [a, b]}], False), TypeError),
    ("gauss_bwd_elim", lambda a, b: ([[1, a], [2, b]], False), "ok"),
    ("gauss_bwd_elim", lambda a, b: (((1, a), (2, Eqmap(b))), False), "ok"),
    ("gauss_bwd_elim", lambda a, b: ([(1, a, 0)], False), TypeError),
    ("gauss_bwd_elim", lambda a, b: ([(1, [a])], False), TypeError),
    ("solve_ibps", lambda a, b: (_gen([a, b]), False), "ok"),
    ("solve_ibps", lambda a, b: ((Eqmap(a), b), False), "ok"),
]


@pytest.mark.parametrize("fn, build, expected", SHAPES)
def test_container_forms(mod, fn, build, expected):
    a_model = {1: mod.const(2), 3: mod.const(1)}
    b_model = {1: mod.const(1), 2: mod.const(-1)}
    a, b = mod.eq(a_model), mod.eq(b_model)
    args = build(a, b)
    f = getattr(mod.module, fn)
    if expected == "ok":
        # the same call on plain lists, tuples and dicts gives the answer
        plain = build(a_model, b_model)
        model_args = [_plain(x) for x in plain]
        got = mod.run_py(fn, *args)[0]
        assert got == mod.expect(fn, *model_args)
        for x in args:
            if hasattr(x, "__next__"):
                assert next(x, None) is None  # a generator is consumed
    else:
        with pytest.raises(expected) as excinfo:
            f(*args)
        if expected is TypeError:
            assert_incompatible(excinfo, fn)
        else:
            assert "from the caller" in str(excinfo.value) or "items failed" in str(excinfo.value)


def _plain(x):
    """Model form of an argument built from generators, tuples, mappings."""
    if isinstance(x, (bool, int)):
        return x
    if isinstance(x, collections.abc.Mapping):
        return dict(x)
    items = [_plain(i) for i in x]
    if isinstance(x, (tuple, list)) and len(x) == 2 and isinstance(x[0], int):
        return tuple(items)  # a Block or PivotRow
    return items


# --- results are new objects; arguments are left alone --------------------------


def test_results_are_new_objects_symbolic():
    import quillon

    p, q, r = quillon.FlintPoly([1, 1]), quillon.FlintPoly([0, 2]), quillon.FlintPoly(3)
    eq = {3: p, 1: q}
    S = [eq, {5: r}]
    ((k5, [e5]), (k1, [e1])) = quillon.ibps_to_blocks(S)
    assert (k5, k1) == (5, 1) and list(e1) == [1, 3]
    assert e1 is not eq and e1[3] is not p and e1[1] is not q and e5[5] is not r
    assert list(eq) == [3, 1] and eq[3] is p and S == [eq, {5: r}]
    assert [p.get_coeffs(), q.get_coeffs(), r.get_coeffs()] == [[1, 1], [0, 2], [3]]
    # pass-through in every function still copies
    (out,) = quillon.replace_sint(9, [{9: r}, eq])
    assert list(out) == [1, 3] and out is not eq and out[3] is not p and out[3].get_coeffs() == [1, 1]
    ((_, row),) = quillon.gauss_bwd_elim([(1, eq)], False)
    assert list(row) == [1, 3] and row is not eq and row[1] is not q
    ((_, row),) = quillon.gauss_fwd_elim([(1, [eq])], False)
    assert list(row) == [1, 3] and row[1] is not q
    first = quillon.solve_ibps([eq], False)
    second = quillon.solve_ibps([eq], False)
    assert first[0][1][1] is not second[0][1][1] and first[0][1] is not second[0][1]


def test_results_are_new_objects_num():
    import quillon_num as qn

    eq = {3: -1, 1: 1000004}
    S = [eq]
    ((k, [out]),) = qn.ibps_to_blocks(S)
    assert out is not eq and list(out.items()) == [(1, 1), (3, 1000002)]
    assert list(eq.items()) == [(3, -1), (1, 1000004)] and S == [eq]
    ((_, row),) = qn.gauss_bwd_elim([(1, eq)], False)
    assert row is not eq and list(row.items()) == [(1, 1), (3, 1000002)]
    rows = [(2, {3: 1}), (1, {1: 1, 2: 1})]
    with pytest.raises(IndexError, match="^map::at:  key not found$"):
        qn.gauss_bwd_elim(rows, False)
    assert rows == [(2, {3: 1}), (1, {1: 1, 2: 1})]


# --- FlintPoly ----------------------------------------------------------------------

FLINTPOLY_CTORS = [
    ((), []), ((0,), []), (([],), []), (([0, 0],), []),
    (([1, 2, 0],), [1, 2]), (([0, 0, 5],), [0, 0, 5]), ((-7,), [-7]), ((True,), [1]),
    ((I32_MIN,), [I32_MIN]), ((I32_MAX,), [I32_MAX]), ((Index(4),), [4]),
    ((I32_MAX + 1,), TypeError), ((I32_MIN - 1,), TypeError),
    (([2**31],), [2**31]), (([2**63 - 1, -(2**63)],), [2**63 - 1, -(2**63)]),
    (([2**63],), TypeError), (([-(2**63) - 1],), TypeError),
    ((3.0,), TypeError), (("12",), TypeError), ((b"12",), TypeError), ((None,), TypeError),
    (([1.0],), TypeError), (([1, "2"],), TypeError), (((1, 2),), [1, 2]), ((range(3),), [0, 1, 2]),
    ((_gen([4, 0, 6]),), [4, 0, 6]), ((map(int, "305"),), [3, 0, 5]), (({7},), [7]), (([Index(2), True],), [2, 1]),
    ((1, 2), TypeError),
]


@pytest.mark.parametrize("args, coeffs", FLINTPOLY_CTORS, ids=repr)
def test_flintpoly_constructors(args, coeffs):
    import quillon

    if coeffs is TypeError:
        with pytest.raises(TypeError) as excinfo:
            quillon.FlintPoly(*args)
        msg = str(excinfo.value)
        assert "incompatible constructor arguments" in msg and "3. " in msg and "4. " not in msg, msg
        return
    p = quillon.FlintPoly(*args)
    got = p.get_coeffs()
    assert type(got) is list and all(type(c) is int for c in got)
    assert got == coeffs
    assert got is not p.get_coeffs()
    got.append(99)
    assert p.get_coeffs() == coeffs


TEXTS = [[], [5], [-7], [0, 1], [0, -1], [1, 1], [-1, -1], [1, 2, 3], [0, 0, 5], [3, 0, -1],
         [0, 0, -1], [-2, -3, 0, 1], [2**40, 0, -(2**40), 1], [0, 0, 0, -4], [-(2**63), 2**63 - 1]]


@pytest.mark.parametrize("coeffs", TEXTS, ids=repr)
def test_flintpoly_text(coeffs):
    import quillon

    p = quillon.FlintPoly(coeffs)
    assert str(p) == repr(p) == ref.flint_str(coeffs)


def test_flintpoly_text_examples():
    assert [ref.flint_str(c) for c in ([], [1, 2, 3], [0, -1], [-1, 0, -5], [7])] == \
        ["0", "3*x^2+2*x+1", "-x", "-5*x^2-1", "7"]


def test_flintpoly_object_model():
    import quillon

    p = quillon.FlintPoly([1, 2])
    assert not hasattr(p, "__dict__")
    with pytest.raises(AttributeError):
        p.tag = 1
    assert p != quillon.FlintPoly([1, 2]) and p == p
    for op in (operator.add, operator.sub, operator.mul):
        with pytest.raises(TypeError):
            op(p, p)
    assert sorted(n for n in vars(quillon.FlintPoly) if not n.startswith("_")) == ["get_coeffs"]


def test_big_coefficients_survive_get_coeffs():
    import quillon

    fp = quillon.FlintPoly
    big = 2**62 + 1
    # (big x + 1) * ... : the elimination yields coefficients far beyond 64 bits
    S = [{1: fp([big, 3]), 2: fp([1, big])}, {1: fp([5, big]), 3: fp([big, 0, 7])}]
    (row,) = quillon.replace_sint(1, S)
    want = ref.call(ref.SYMBOLIC, "replace_sint", 1, [{1: (big, 3), 2: (1, big)}, {1: (5, big), 3: (big, 0, 7)}])[0]
    assert {k: tuple(v.get_coeffs()) for k, v in row.items()} == want[0]
    assert max(abs(c) for v in want[0].values() for c in v) > 2**64


# --- the whole solve reads a zero coefficient as an absent entry -----------------

# (system, solved rows), coefficients as integer constants; Z is a zero that
# each module receives in its own spelling (quillon_num also gets 1000003).
Z = object()
ZERO_CASES = [
    # I1 with a zero coefficient is a master; I2 = I3 = 0 must not get lost.
    ([{1: Z, 2: 1}, {2: 1, 3: 1}], [(3, {3: 1}), (2, {2: 1})]),
    # a zero off the lead would be carried into the row as a stored zero
    ([{1: 1, 2: Z}, {1: 1, 3: 1}], [(3, {3: 1}), (1, {1: 1})]),
    # an equation of zeros only is empty; an untouched row comes back as given
    ([{1: Z, 4: Z}, {2: 2, 3: 4}], [(2, {2: 2, 3: 4})]),
    ([{5: Z}], []),
]


@pytest.mark.parametrize("system, solved", ZERO_CASES)
def test_solve_drops_zero_coefficients(mod, system, solved):
    zeros = [0] if mod.symbolic else [0, ref.PRIME, -3 * ref.PRIME]
    for z in zeros:
        S = [{k: mod.const(z if c is Z else c) for k, c in e.items()} for e in system]
        want = [(p, {k: mod.const(c) for k, c in e.items()}) for p, e in solved]
        for verbose in (False, True):
            got = mod.run("solve_ibps", S, verbose)
            assert got.value == want, (z, verbose)
            assert got == mod.expect("solve_ibps", S, verbose)
    # the stages keep a stored zero: grouping still keys the equation by it
    blocks = mod.run("ibps_to_blocks", [{1: mod.const(0), 2: mod.const(1)}]).value
    assert blocks == [(1, [{1: mod.const(0), 2: mod.const(1)}])]
