"""Worked examples with known answers, checked against both the modules and the
reference model.

Integer coefficients stand for constant polynomials in ``quillon``; tuples are
polynomial coefficients (ascending powers of x).  ``BOTH`` rows hold for both
modules with the same answer.
"""

import pytest

import reference as ref
from conftest import Adapter, Outcome

BOTH = ("quillon", "quillon_num")
SYM = ("quillon",)
NUM = ("quillon_num",)
ERR = (IndexError, ref.MAP_AT)
X = (0, 1)
X2 = (0, 0, 1)
P = 1000003

# (modules, function, args, expected result or ERR, progress text)
CASES = []


def case(modules, fn, args, expected, text=""):
    for m in modules:
        CASES.append(pytest.param(m, fn, args, expected, text, id=f"{m}-{fn}-{len(CASES)}"))


# --- grouping ---------------------------------------------------------------
G = "ibps_to_blocks"
case(BOTH, G, ([],), [])
case(BOTH, G, ([{}, {}],), [])
case(BOTH, G, ([{3: 1, 5: 2}, {1: 4}, {3: 6}],), [(3, [{3: 1, 5: 2}, {3: 6}]), (1, [{1: 4}])])
case(BOTH, G, ([{0: 1}, {-2: 1, 4: 1}, {7: 1}],), [(7, [{7: 1}]), (0, [{0: 1}]), (-2, [{-2: 1, 4: 1}])])
case(BOTH, G, ([{5: 0, 7: 1}],), [(5, [{5: 0, 7: 1}])])
case(BOTH, G, ([{2: i + 1, 3 + i: 1} for i in range(10)],), [(2, [{2: i + 1, 3 + i: 1} for i in range(10)])])
case(BOTH, G, ([{-(2**31): 1, 2**31 - 1: 2}, {}, {2**31 - 1: 3}],),
     [(2**31 - 1, [{2**31 - 1: 3}]), (-(2**31), [{-(2**31): 1, 2**31 - 1: 2}])])
case(SYM, G, ([{4: (1, -2, 3), 2: (0, 0, 9)}],), [(2, [{2: (0, 0, 9), 4: (1, -2, 3)}])])
case(NUM, G, ([{4: -1, 7: 1000004}],), [(4, [{4: 1000002, 7: 1}])])
case(NUM, G, ([{2: 1000003, 9: 5}],), [(2, [{2: 0, 9: 5}])])
case(NUM, G, ([{1: -1, 2: 1000003}],), [(1, [{1: 1000002, 2: 0}])])
case(NUM, G, ([{1000003: 1}],), [(1000003, [{1000003: 1}])])
case(NUM, G, ([{1: True}],), [(1, [{1: 1}])])
case(NUM, G, ([{1: -1, 2: 1000003, 3: -1000003, 4: 1000004, 5: -1000004,
                6: 2147483647, 7: -2147483648, 8: 0}],),
     [(1, [{1: 1000002, 2: 0, 3: 0, 4: 1, 5: 1000002, 6: 477206, 7: 522796, 8: 0}])])
case(NUM, G, ([{3: -1, 8: 2000006, 9: 4}],), [(3, [{3: 1000002, 8: 0, 9: 4}])])

# --- pivot elimination --------------------------------------------------------
R = "replace_sint"
case(BOTH, R, (1, []), [])
case(BOTH, R, (7, [{1: 1, 2: 3}]), [])
case(BOTH, R, (1, [{1: 1}, {2: 2, 3: 4}]), [{2: 2, 3: 4}])
case(BOTH, R, (1, [{1: 1}, {}]), [{}])
case(BOTH, R, (1, [{1: 1, 2: 1}, {1: 2, 2: 2}]), [])
case(BOTH, R, (1, [{1: 1, 2: 1}, {1: 1, 2: 1}, {3: 5}]), [{3: 5}])
case(BOTH, R, (5, [{5: 2}, {5: 3}]), [])
case(BOTH, R, (2, [{2: 7}, {2: 3, 9: 1}]), [{9: 1}])
case(BOTH, R, (1, [{1: 1, 2: 5}, {1: 1}]), [{2: 1}])
case(SYM, R, (1, [{1: 1, 2: 2}, {1: 1, 3: 4}]), [{2: -1, 3: 2}])
case(SYM, R, (1, [{1: X, 2: 1}, {1: X2, 3: X}]), [{2: -1, 3: 1}])
case(SYM, R, (1, [{1: X, 2: 1}, {1: (1, 1), 2: 1}]), [{2: 1}])
case(SYM, R, (1, [{2: 1}, {1: 3, 2: 5, 4: 7}]), [{2: -1, 4: 0}])
case(SYM, R, (1, [{2: 1}, {1: 3, 2: 5}, {3: 4}]), [{2: 1}, {3: 4}])
# gcd with a non-constant common factor, and a sign that stays negative
case(SYM, R, (1, [{1: (0, 2), 2: (0, 4)}, {1: (0, 0, 6), 3: (0, 0, 0, 2)}]), [{2: -6, 3: X}])
# a reduction whose coefficients are all zero is kept as it stands
case(SYM, R, (1, [{2: 0}, {1: 3, 4: 5}]), [{2: 0, 4: 0}])
case(NUM, R, (1, [{1: 1}, {2: -1}]), [{2: 1000002}])
case(NUM, R, (5, [{1: 1}, {2: -3}]), [{2: 1000000}])
case(NUM, R, (1, [{1: 1, 2: 2}, {1: 1, 3: 4}]), [{2: 1, 3: 1000001}])
case(NUM, R, (1, [{1: 2, 3: 1}, {1: 1, 2: 3}]), [{2: 1, 3: 166667}])
case(NUM, R, (1, [{1: 3, 4: 1}, {1: 5, 4: 1, 6: 2}]), [{4: 1, 6: 1000000}])
case(NUM, R, (1, [{2: 1}, {1: 3, 2: 5}]), ERR)
case(NUM, R, (1, [{2: 1}, {3: 4}, {1: 3}]), ERR)
case(NUM, R, (1, [{2: 1}, {3: 4}]), [{3: 4}])
case(NUM, R, (1, [{1: 1, 2: 1}, {1: 1000003, 3: 5}]), [{2: 0, 3: 0}])
# inverses by powering: 1/2 = 500002, 1/3 = 666669, 1/-1 = -1
case(NUM, R, (1, [{1: 1}, {1: 1, 2: 2, 3: 1}]), [{2: 1, 3: 500002}])
case(NUM, R, (1, [{1: 1}, {1: 1, 2: 3, 3: 1}]), [{2: 1, 3: 666669}])
case(NUM, R, (1, [{1: 1}, {1: 1, 2: -1, 3: 1}]), [{2: 1, 3: 1000002}])
# 1000002 * 1000002 = 1 must not overflow
case(NUM, R, (1, [{1: -1, 2: -1}, {1: -1, 3: 1}]), [{2: 1, 3: 1}])

# --- forward elimination ------------------------------------------------------
F = "gauss_fwd_elim"
A, B, C = {1: 1, 2: 1}, {1: 1, 3: 1}, {2: 1, 3: 1}
case(BOTH, F, ([], True), [], "\rBlocks left: 0 / 0    \n")
case(BOTH, F, ([], False), [])
case(BOTH, F, ([(4, []), (2, [{2: 1}])], True), [(2, {2: 1})], "\rBlocks left: 0 / 2    \n")
case(BOTH, F, ([(1, [{1: 2}]), (5, [{5: 3, 6: 1}]), (3, [{3: 1}])], True),
     [(5, {5: 3, 6: 1}), (3, {3: 1}), (1, {1: 2})], "\rBlocks left: 0 / 3    \n")
case(BOTH, F, ([(2, [C]), (1, [A, B])], True), [(3, {3: 1}), (2, C), (1, A)],
     "\rBlocks left: 1 / 2    " * 2 + "\rBlocks left: 0 / 2    \n")
case(BOTH, F, ([(2, [C]), (1, [A, B])], False), [(3, {3: 1}), (2, C), (1, A)])
case(BOTH, F, ([(1, [{1: 1, 2: 1}, {1: 2, 2: 2}])], True), [(1, {1: 1, 2: 1})],
     "\rBlocks left: 1 / 1    \rBlocks left: 0 / 1    \n")
case(BOTH, F, ([(1, [{1: 1, 2: 1}, {}])], True), [(1, {1: 1, 2: 1})],
     "\rBlocks left: 1 / 1    \rBlocks left: 0 / 1    \n")
case(BOTH, F, ([(7, [{3: 1, 7: 1}]), (9, [{3: 1, 9: 1}])], True), [(3, {3: 1, 7: 1})],
     "\rBlocks left: 0 / 2    \n")
# first pass under a wrong key: the pivot equation lacks the key
case(SYM, F, ([(1, [{2: 1}, {1: 3, 2: 5}])], True), [(2, {2: 1})],
     "\rBlocks left: 1 / 1    \rBlocks left: 1 / 1    \rBlocks left: 0 / 1    \n")
case(NUM, F, ([(3, [{3: 1}]), (1, [{2: 1}, {1: 3, 2: 5}])], True), ERR)

# --- back substitution --------------------------------------------------------
BW = "gauss_bwd_elim"
case(BOTH, BW, ([], True), [])
case(BOTH, BW, ([(3, {3: 2, 7: 4})], True), [(3, {3: 2, 7: 4})], "\rRows solved: 1 / 1    ")
case(BOTH, BW, ([(5, {5: 1, 6: 1}), (2, {2: 2, 4: 4})], False), [(5, {5: 1, 6: 1}), (2, {2: 2, 4: 4})])
case(BOTH, BW, ([(2, {2: 1, 3: 1}), (2, {2: 2, 3: 2})], True), [(2, {2: 1, 3: 1}), (2, {2: 2, 3: 2})],
     "\rRows solved: 1 / 2    \rRows solved: 2 / 2    ")
case(BOTH, BW, ([(4, {4: 1}), (3, {3: 1}), (2, {2: 1}), (1, {1: 1})], True),
     [(4, {4: 1}), (3, {3: 1}), (2, {2: 1}), (1, {1: 1})],
     "".join(f"\rRows solved: {i} / 4    " for i in range(1, 5)))
case(SYM, BW, ([(5, {5: 1, 6: 1}), (1, {1: 1, 5: 1})], False), [(5, {5: 1, 6: 1}), (1, {1: 1, 6: -1})])
case(NUM, BW, ([(5, {5: 1, 6: 1}), (1, {1: 1, 5: 1})], False), [(5, {5: 1, 6: 1}), (1, {1: 1, 6: P - 1})])
THREE = [(9, {9: 1, 12: 1}), (5, {5: 1, 9: 1}), (2, {2: 1, 5: 1})]
case(SYM, BW, (THREE, False), [(9, {9: 1, 12: 1}), (5, {5: 1, 12: -1}), (2, {2: 1, 12: 1})])
case(NUM, BW, (THREE, False), [(9, {9: 1, 12: 1}), (5, {5: 1, 12: P - 1}), (2, {2: 1, 12: 1})])
# a pivot row without its own pivot
case(SYM, BW, ([(2, {3: 1}), (1, {1: 1, 2: 1})], True), [(2, {3: 1}), (1, {1: 0, 3: -1})],
     "\rRows solved: 1 / 2    \rRows solved: 2 / 2    ")
case(NUM, BW, ([(2, {3: 1}), (1, {1: 1, 2: 1})], True), ERR, "\rRows solved: 1 / 2    ")

# --- whole solve ----------------------------------------------------------------
S = "solve_ibps"
SOLVE_TEXT = ("Performing forward elimination on 1 blocks...\n"
              "\rBlocks left: 1 / 1    \rBlocks left: 0 / 1    \n"
              "\nPerforming back substitution on 2 rows...\n"
              "\rRows solved: 1 / 2    \rRows solved: 2 / 2    ")
case(SYM, S, ([A, B], True), [(2, {2: -1, 3: 1}), (1, {1: -1, 3: -1})], SOLVE_TEXT)
case(SYM, S, ([A, B], False), [(2, {2: -1, 3: 1}), (1, {1: -1, 3: -1})])
case(NUM, S, ([A, B], True), [(2, {2: 1, 3: P - 1}), (1, {1: 1, 3: 1})], SOLVE_TEXT)
case(BOTH, S, ([], True), [],
     "Performing forward elimination on 0 blocks...\n\rBlocks left: 0 / 0    \n"
     "\nPerforming back substitution on 0 rows...\n")
case(BOTH, S, ([{1: 1}], False), [(1, {1: 1})])
case(NUM, S, ([{1: -3, 2: 1000004}, {1: -2**31, 2: 2**31 - 1}], False),
     [(2, {2: 1}), (1, {1: 1})])


# --- lifting integer constants into the module's coefficient kind -------------
def lift(symbolic, shape, v):
    def c(x):
        if symbolic and isinstance(x, int):
            return (x,) if x else ()
        return x

    def eq(e):
        return {k: c(x) for k, x in e.items()}

    if shape == "system":
        return [eq(e) for e in v]
    if shape == "blocks":
        return [(k, [eq(e) for e in s]) for k, s in v]
    if shape == "rows":
        return [(k, eq(e)) for k, e in v]
    return v


RESULT_SHAPE = {G: "blocks", R: "system", F: "rows", BW: "rows", S: "rows"}


def expected_outcome(module, fn, args, expected, text):
    symbolic = module == "quillon"
    args = tuple(lift(symbolic, shape, a) for shape, a in zip(Adapter._ARGS[fn], args))
    if expected is ERR:
        want = Outcome(error=ERR, text=text)
    else:
        want = Outcome(value=lift(symbolic, RESULT_SHAPE[fn], expected), text=text)
    return args, want


@pytest.mark.parametrize("module, fn, args, expected, text", CASES)
def test_reference_model(module, fn, args, expected, text):
    args, want = expected_outcome(module, fn, args, expected, text)
    kind = ref.SYMBOLIC if module == "quillon" else ref.FIELD
    try:
        value, got_text = ref.call(kind, fn, *args)
        got = Outcome(value=value, text=got_text)
    except IndexError as exc:
        got = Outcome(error=(IndexError, str(exc)), text=exc.progress)
    assert got == want


@pytest.mark.parametrize("module, fn, args, expected, text", CASES)
def test_module(module, fn, args, expected, text, fdcap):
    args, want = expected_outcome(module, fn, args, expected, text)
    assert Adapter(module, fdcap).run(fn, *args) == want
