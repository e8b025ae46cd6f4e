"""Differential tests: every module function against the reference model on
seeded random systems.

Each seed builds a few small systems over a small pool of ids (so that ids
collide and blocks form), with extreme int32 ids, zero coefficients, empty
Equations, blocks keyed by something other than their smallest id, duplicate
pivots and pivot rows lacking their own pivot.  Results (ids, order,
coefficients), errors (type and message) and progress text must match
exactly, and the caller's arguments must be unchanged.
"""

import random

import pytest

import reference as ref

I32_MIN, I32_MAX = -(2**31), 2**31 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
P = ref.PRIME
EXTREME_IDS = (I32_MIN, I32_MIN + 1, -1, 0, 1, I32_MAX - 1, I32_MAX)
FIELD_EDGES = (I32_MIN, I32_MIN + 1, I32_MAX, I32_MAX - 1, -1, P - 1, P, P + 1, -P, 2147 * P, -2147 * P)

SEEDS_PER_CHUNK = 100
CHUNKS = 16


def id_pool(rng):
    pool = set()
    size = rng.randint(2, 7)
    while len(pool) < size:
        r = rng.random()
        if r < 0.2:
            pool.add(rng.choice(EXTREME_IDS))
        elif r < 0.4:
            pool.add(rng.randint(-30, 30))
        else:
            pool.add(rng.randint(0, 9))
    return sorted(pool)


def sym_coef(rng, big):
    r = rng.random()
    if r < 0.08:
        return ()
    if big and r < 0.25:
        edge = (I64_MAX, I64_MIN, 2**62 + rng.randint(0, 99), -(2**61) - rng.randint(0, 99))
        return tuple(rng.choice(edge) if rng.random() < 0.6 else rng.randint(-3, 3)
                     for _ in range(rng.randint(1, 2)))
    deg = rng.choice((0, 0, 0, 1, 1, 2))
    c = [rng.randint(-4, 4) for _ in range(deg + 1)]
    if c[-1] == 0 and rng.random() < 0.7:
        c[-1] = rng.choice((1, -1, 2))
    return tuple(c)


def num_coef(rng):
    r = rng.random()
    if r < 0.08:
        return 0
    if r < 0.18:
        return P * rng.randint(-3, 3)
    if r < 0.3:
        return rng.choice(FIELD_EDGES)
    if r < 0.4:
        return rng.randint(I32_MIN, I32_MAX)
    return rng.randint(-5, 5)


class Gen:
    def __init__(self, seed, symbolic):
        self.rng = random.Random(seed)
        self.symbolic = symbolic
        self.pool = id_pool(self.rng)
        self.big = symbolic and self.rng.random() < 0.3

    def coef(self):
        return sym_coef(self.rng, self.big) if self.symbolic else num_coef(self.rng)

    def eq(self, lead=None):
        rng = self.rng
        n = rng.choice((0, 1, 1, 2, 2, 2, 3, 3, 4))
        ids = rng.sample(self.pool, min(n, len(self.pool)))
        if lead is not None:
            ids = [lead] + [i for i in ids if i > lead]
        rng.shuffle(ids)
        return {i: self.coef() for i in ids}

    def system(self, lo=0, hi=7):
        S = []
        for _ in range(self.rng.randint(lo, hi)):
            if S and self.rng.random() < 0.15:
                S.append(dict(self.rng.choice(S)))  # duplicate: cancels completely
            else:
                S.append(self.eq())
        return S

    def key(self):
        return self.rng.choice(self.pool)

    def odd_blocks(self):
        """Blocks with arbitrary keys, empty blocks, repeated keys, any order."""
        return [(self.key(), self.system(0, 3)) for _ in range(self.rng.randint(0, 4))]

    def rows(self):
        rows = []
        for _ in range(self.rng.randint(0, 5)):
            if rows and self.rng.random() < 0.2:
                p = rows[-1][0]  # duplicate pivot
            else:
                p = self.key()
            if self.rng.random() < 0.7:
                e = self.eq(lead=p)  # holds its own pivot as smallest id
            else:
                e = self.eq()
            rows.append((p, e))
        return rows

    def flag(self):
        return self.rng.random() < 0.7


def check(mod, seed, name, *args):
    """Compare module and model on one call; return the module's raw result."""
    py_args = mod.py_args(name, args)
    before = [snapshot(mod, a) for a in py_args]
    got, raw = mod.run_py(name, *py_args)
    want = mod.expect(name, *args)
    assert got == want, f"seed {seed}: {mod.name}.{name}{tuple(args)!r}"
    assert [snapshot(mod, a) for a in py_args] == before, f"seed {seed}: {name} changed its argument"
    return raw, want


def snapshot(mod, a):
    if isinstance(a, list):
        return [snapshot(mod, x) for x in a]
    if isinstance(a, tuple):
        return tuple(snapshot(mod, x) for x in a)
    if isinstance(a, dict):
        return list((k, snapshot(mod, v)) for k, v in a.items())
    if mod.symbolic and isinstance(a, mod.module.FlintPoly):
        return (id(a), tuple(a.get_coeffs()))
    return a


def run_seed(mod, seed):
    g = Gen(seed, mod.symbolic)
    S = g.system()
    check(mod, seed, "ibps_to_blocks", S)

    pivot_keys = [min(S[0])] if S and S[0] else []
    k = g.rng.choice(pivot_keys + [g.key()] + [min(e) for e in S[1:] if e])
    check(mod, seed, "replace_sint", k, S)

    blocks = ref.ibps_to_blocks(S)
    fwd_raw, fwd_want = check(mod, seed, "gauss_fwd_elim", blocks, g.flag())
    check(mod, seed, "gauss_fwd_elim", g.odd_blocks(), g.flag())

    # back substitution on the module's own forward rows (for quillon these can
    # carry coefficients beyond 64 bits), compared with the model's chain
    if fwd_want.error is None:
        flag = g.flag()
        got, _ = mod.run_py("gauss_bwd_elim", fwd_raw, flag)
        try:
            value, text = ref.call(mod.kind, "gauss_bwd_elim", fwd_want.value, flag)
            want = (value, None, text)
        except IndexError as exc:
            want = (None, (IndexError, str(exc)), exc.progress)
        assert (got.value, got.error, got.text) == want, f"seed {seed}: chained gauss_bwd_elim"
    check(mod, seed, "gauss_bwd_elim", g.rows(), g.flag())

    check(mod, seed, "solve_ibps", S, g.flag())
    # a larger system with one dominant key forces several passes
    lead = g.pool[0]
    S2 = [g.eq(lead=lead) for _ in range(g.rng.randint(2, 6))] + g.system(0, 3)
    check(mod, seed, "solve_ibps", S2, g.flag())


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_random_systems(mod, chunk):
    base = 1000 * chunk + (0 if mod.symbolic else 500)
    for seed in range(base, base + SEEDS_PER_CHUNK):
        run_seed(mod, seed)


# --- the whole solve without progress text takes its own route ------------------
# quillon_num chooses its pivot equations freely and quillon solves only the
# equations that ever open a block; both must give the literal run's rows (the
# run with progress text) bit for bit. IBP systems, as generated and in a
# scrambled order with scaled copies and duplicates, so that the first input
# equation of a pivot is not always the one a free choice would take.


def _ibp_inputs(name, r, s, symbolic):
    import quillon_ibp

    system = quillon_ibp.FAMILIES[name]().generate(r, s)
    if symbolic:
        import quillon

        rows = system.to_quillon(quillon)
    else:
        rows = system.rows_numeric(7919)
    rng = random.Random(len(rows))
    scrambled = list(rows)
    rng.shuffle(scrambled)
    for row in rng.sample(rows, len(rows) // 4):
        if symbolic:
            f = rng.choice((-2, 3))
            scrambled.append({k: type(c)([f * x for x in c.get_coeffs()]) for k, c in row.items()})
        else:
            f = rng.randrange(2, P)
            scrambled.append({k: c * f % P for k, c in row.items()})
    return {"as generated": rows, "scrambled": scrambled}


def _random_inputs(symbolic):
    """Dependent sparse systems over few ids, with zero coefficients (also
    multiples of the prime) and duplicates, large enough for the own routes."""
    g = Gen(7, symbolic)
    out = {}
    for label, n_eq, n_ids in (("random wide", 700, 400), ("random dense", 600, 60)):
        g.pool = list(range(n_ids))
        S = []
        for _ in range(n_eq):
            ids = g.rng.sample(g.pool, g.rng.randint(1, 6))
            S.append({i: g.coef() for i in ids})
        S += [dict(e) for e in g.rng.sample(S, n_eq // 10)]
        if symbolic:
            import quillon

            S = [{i: quillon.FlintPoly(list(c)) for i, c in e.items()} for e in S]
        out[label] = S
    return out


@pytest.mark.parametrize("name, r, s", [("box1l", 2, 2), ("prop2l", 2, 1), ("doublebox", 1, 0), ("random", 0, 0)])
def test_whole_solve_equals_literal_run(mod, fdcap, name, r, s):
    f = mod.module.solve_ibps
    inputs = _random_inputs(mod.symbolic) if name == "random" else _ibp_inputs(name, r, s, mod.symbolic)
    for label, rows in inputs.items():
        fast = mod.read_rows(f(rows, False))
        literal, exc, text = fdcap.run(f, rows, True)
        assert exc is None and text.startswith("Performing forward elimination")
        assert fast == mod.read_rows(literal), label
