"""quillon_ibp.reduce: exact tables from finite-field samples.

Tables are compared with the fraction-free rows of quillon.solve_ibps
(I_p = -c_m / c_p as rational functions of d) and, in several variables, with
modular solves at random points.
"""

import random

import pytest
from flint import fmpz_poly

import quillon
import quillon_num
import quillon_ibp as qi
from quillon_ibp import sampling as reduce_mod


def _poly(p):
    return fmpz_poly(list(p))


def _assert_normalised(num, den):
    """Integer polynomials without common factor, denominator leading coefficient > 0."""
    n, d = _poly(num), _poly(den)
    assert num and num[-1] != 0 and den and den[-1] > 0
    g = n.gcd(d)
    assert g.degree() == 0 and abs(g[0]) == 1


def _expected_from_solver(rows, targets=None):
    """target -> {master: (num, den)} from quillon.solve_ibps rows."""
    res = quillon.solve_ibps(qi.to_quillon(rows, quillon), False)
    exp = {}
    for p, row in res:
        cp = _poly(row[p].get_coeffs())
        exp[p] = {m: (-_poly(v.get_coeffs()), cp) for m, v in row.items() if m != p}
    masters = qi.masters(res)
    for m in masters:
        exp[m] = {m: (fmpz_poly([1]), fmpz_poly([1]))}
    if targets is not None:
        exp = {t: exp[t] for t in targets}
    return masters, exp


def _assert_table_equals(table, expected):
    assert table.keys() == expected.keys()
    for t, row in expected.items():
        got = table[t]
        assert got.keys() == row.keys(), t
        for m, (n, d) in row.items():
            gn, gd = got[m]
            _assert_normalised(gn, gd)
            assert _poly(gn) * d == n * _poly(gd), (t, m)


SYSTEMS = {
    "box": lambda: qi.box1l().generate(1, 1),
    "propagator": lambda: qi.prop2l().generate(1, 1),
    "doublebox": lambda: qi.doublebox().generate(0, 1),
}


@pytest.mark.parametrize("name", SYSTEMS)
def test_univariate_tables_equal_fraction_free_rows(name):
    rows = SYSTEMS[name]().rows_symbolic()
    masters, expected = _expected_from_solver(rows)
    red = qi.reduce(rows, workers=1)
    assert red.masters == masters
    assert red.variables == ("x",)
    _assert_table_equals(red.table, expected)
    assert red.stats["samples"] > 0 and red.stats["primes"] >= 1


def test_targets_subset_gives_their_rows_only():
    system = qi.doublebox().generate(0, 1)
    rows = system.rows_symbolic()
    targets = system.select(0, 0)[:40]
    masters, expected = _expected_from_solver(rows, targets)
    red = qi.reduce(rows, targets, workers=1, variables=("d",))
    assert red.masters == masters
    assert red.variables == ("d",)
    _assert_table_equals(red.table, expected)
    # Only what the targets depend on is replayed.
    assert red.stats["replayed"] < red.stats["pivots"]


def test_large_coefficients_and_ids_need_several_primes():
    big = 3**90 + 7
    a, b = 2**70, -(2**65)          # ids beyond 64 bits, one negative
    eqs = [{a: [big, -5], b: [1, 0, 11]},
           {b: [-big, 2], 12: [3 * big]}]
    red = qi.reduce(eqs)
    # b < 12 < a: b is eliminated first, then 12; a is the master.
    assert red.masters == [a]
    assert red.stats["primes"] > 1
    # I_b = -(big - 5x)/(1 + 11x^2) I_a;  I_12 = -(2x - big)/(3 big) I_b.
    exp_b = (_poly([-big, 5]), _poly([1, 0, 11]))
    exp_12 = (_poly([big, -2]) * exp_b[0], _poly([3 * big]) * exp_b[1])
    _assert_table_equals(red.table, {b: {a: exp_b}, 12: {a: exp_12},
                                     a: {a: (_poly([1]), _poly([1]))}})


def test_unlucky_learning_point_is_replaced():
    """The second equation equals the first at the learning point only."""
    p0 = reduce_mod._prime(0)
    x0 = reduce_mod._point(0, reduce_mod._LEARN, 0, 0, 1, p0)[0]
    eqs = [{1: [1], 2: [1]}, {1: [1], 2: [1 - x0, 1]}]
    red = qi.reduce(eqs)
    assert red.stats["relearned"] == 1
    assert red.masters == []
    assert red.table == {1: {}, 2: {}}


def test_unlucky_sample_point_is_replaced():
    """A pivot coefficient vanishes at the first sample point."""
    p0 = reduce_mod._prime(0)
    a = reduce_mod._points(0, 0, 1, 1, 1, p0)[0][0]
    eqs = [{1: [-a, 1], 2: [3]}, {2: [1], 3: [5, 2]}]
    red = qi.reduce(eqs)
    assert red.stats["unlucky"] >= 1
    assert red.masters == [3]
    _assert_table_equals(red.table, {
        1: {3: (_poly([15, 6]), _poly([-a, 1]))},
        2: {3: (_poly([-5, -2]), _poly([1]))},
        3: {3: (_poly([1]), _poly([1]))},
    })


@pytest.mark.parametrize("eqs", [[], [{}], [{1: [], 2: [0, 0]}]])
def test_empty_system(eqs):
    red = qi.reduce(eqs)
    assert red.table == {} and red.masters == []


@pytest.mark.parametrize("eqs, targets, exc, match", [
    ([{1: [1], 2: [1.5]}], None, TypeError, r"equation 0, id 2: coefficient 1\.5"),
    ([{1: [1]}, {1: [1], "a": [2]}], None, TypeError, r"equation 1, id 'a'"),
    ([{1: [1]}, {2: {(1,): 3}}], None, ValueError, r"equation 1, id 2: a dict polynomial"),
    ([{1: {(1, 0): 2}}, {1: {(0,): 1}, 3: {(1, 1): 1}}], None, ValueError,
     r"equation 1, id 1: exponent tuple \(0,\) has length 1, expected 2"),
    ([{1: {(1, -1): 2}}], None, ValueError, r"equation 0, id 1: exponent -1"),
    ([{1: 5}], None, TypeError, r"equation 0, id 1: a coefficient must be"),
    ([{1: [1], 2: [1]}], [3], ValueError, r"unknown target id 3"),
    ([], [0], ValueError, r"unknown target id 0"),
    ([[1, 2]], None, TypeError, r"equation 0 is not a dict"),
])
def test_bad_input(eqs, targets, exc, match):
    with pytest.raises(exc, match=match):
        qi.reduce(eqs, targets)
