"""Benchmark suite of quillon and quillon_num.

    .venv/bin/python benchmarks/run.py [--quick] [--max-size N] [--no-profile]

Prints the tables described in benchmarks/README.md. Nothing here asserts on
time: the figures are for reading, and the peer columns are ratios measured
in the same run on the same systems.
"""

import argparse
import math
import os
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _HERE)
sys.path.insert(1, os.path.join(os.path.dirname(_HERE), "tests"))

import measure  # noqa: E402
import peers  # noqa: E402
import replay  # noqa: E402
import systems  # noqa: E402

import quillon  # noqa: E402
import quillon_num  # noqa: E402

try:
    import reference  # the literal plain-Python model of the algorithms
except ImportError:
    reference = None

MiB = 1 << 20


# --------------------------------------------------------------------------
# Plans


def plan(quick):
    """(system, run symbolic too) in order; families grow in steps."""
    if quick:
        fam = {
            "box1l": [(0, 0), (1, 0), (1, 1), (2, 1), (2, 2)],
            "prop2l": [(0, 0), (1, 0), (1, 1), (2, 1), (2, 2)],
            "doublebox": [(0, 0), (1, 0), (1, 1)],
        }
        sym_max = 2500
        banded_num = [250, 1000, 4000]
        banded_sym = [100, 200]
    else:
        fam = {
            "box1l": [(0, 0), (1, 0), (1, 1), (2, 1), (2, 2), (3, 2), (3, 3)],
            "prop2l": [(0, 0), (1, 0), (1, 1), (2, 1), (2, 2), (3, 2), (3, 3)],
            "doublebox": [(0, 0), (1, 0), (1, 1), (2, 1), (2, 2)],
        }
        sym_max = 15000
        banded_num = [250, 1000, 4000, 16000, 64000]
        banded_sym = [100, 200, 400, 800]
    out = []
    for name, steps in fam.items():
        for r, s in steps:
            out.append((lambda name=name, r=r, s=s: systems.ibp_system(name, r, s), sym_max))
    # The double box with every sector seeded (marked *): the reference size.
    out.append((lambda: systems.ibp_system("doublebox", 1, 1, all_sectors=True), -1))
    for n in banded_num:
        out.append((lambda n=n: systems.banded_system(n), n if n in banded_sym else -1))
    return out


class Limits:
    """Per-peer size caps and time caps (a peer slower than `slow` seconds on
    one system of a family is not run on the larger ones)."""

    def __init__(self, quick):
        self.quick = quick
        self.slow = 3.0 if quick else 20.0
        self.eqs = {
            "literal": 300 if quick else 600,
            "literal_sym": 150 if quick else 300,
            "sparse_fp": 3000 if quick else 8000,
            "sparse_zx": 1500 if quick else 5000,
            "sympy_sdm": 2500 if quick else 15000,
            "flint_dense": 10**9,
            "replay": 5000 if quick else 45000,
            "linbox": 40000 if quick else 150000,
            "linbox_rows": 40000 if quick else 50000,   # row-space check in Python
        }
        self.dense_cells = 2 * 10**6 if quick else 8 * 10**6
        self.too_slow = set()

    def allow(self, peer, family, eqs, rows=None):
        if (peer, family) in self.too_slow:
            return False
        if eqs > self.eqs[peer]:
            return False
        if peer == "flint_dense" and peers.dense_cells(rows) > self.dense_cells:
            return False
        return True

    def note(self, peer, family, seconds):
        if seconds > self.slow:
            self.too_slow.add((peer, family))


# --------------------------------------------------------------------------
# Formatting


def fmt_t(t):
    if t is None:
        return "-"
    if t < 1e-3:
        return f"{t * 1e6:.0f}us"
    if t < 1:
        return f"{t * 1e3:.1f}ms"
    return f"{t:.2f}s"


def fmt_mib(b):
    return "-" if b is None else f"{b / MiB:.1f}"


def fmt_ratio(x):
    if x is None:
        return "-"
    if isinstance(x, str):
        return x
    return f"{x:.3g}x"


def fmt_int(n):
    return "-" if n is None else f"{n:,}"


def table(headers, rows, aligns=None):
    cols = list(zip(*([headers] + rows))) if rows else [[h] for h in headers]
    widths = [max(len(str(c)) for c in col) for col in cols]
    aligns = aligns or ["<"] + [">"] * (len(headers) - 1)
    lines = []
    def line(vals):
        return "  ".join(f"{str(v):{a}{w}}" for v, a, w in zip(vals, aligns, widths)).rstrip()
    lines.append(line(headers))
    lines.append("  ".join("-" * w for w in widths))
    for r in rows:
        lines.append(line(r))
    return "\n".join(lines)


def exponents(records, key):
    """Log-log slope of time against equations between consecutive sizes of
    one family."""
    last = {}
    for rec in records:
        t = rec.get(key)
        if t is None:
            continue
        prev = last.get(rec["family"])
        if prev and rec["eqs"] > prev[0] and prev[1] > 0 and t > 0:
            rec[key + "_exp"] = math.log(t / prev[1]) / math.log(rec["eqs"] / prev[0])
        last[rec["family"]] = (rec["eqs"], t)


def fmt_exp(x):
    return "-" if x is None else f"{x:.2f}"


# --------------------------------------------------------------------------
# Checks of peer results against quillon (pivot sets are unique for a given
# column order, and so are the solved rows up to a factor each)


def _monic(row, k):
    inv = pow(row[k], -1, systems.PRIME)
    return {i: c * inv % systems.PRIME for i, c in row.items()}


def check_fp(q, piv, rows):
    if piv != [k for k, _ in q]:
        return False
    if rows is None:
        return True
    return all(_monic(rows[k], k) == _monic(r, k) for k, r in q)


def check_linbox(q, rank, rows):
    """Same row space as quillon's result: equal rank and, when the rows are
    given, every LinBox row equal to the combination of quillon's rows that
    its entries at quillon's pivots call for (quillon's rows are reduced)."""
    if rank != len(q):
        return False
    if rows is None:
        return True
    p = systems.PRIME
    mono = {k: _monic(r, k) for k, r in q}
    for row in rows.values():
        acc = {}
        for k, c in row.items():
            Q = mono.get(k)
            if Q is None:
                continue
            for i, v in Q.items():
                acc[i] = (acc.get(i, 0) + c * v) % p
        acc = {i: v for i, v in acc.items() if v}
        if acc != {i: v % p for i, v in row.items() if v % p}:
            return False
    return True


def check_zx(q, piv, rows):
    import flint

    if piv != [k for k, _ in q]:
        return False
    for k, r in q:
        mine = rows[k]
        if set(mine) != set(r):
            return False
        rk = flint.fmpz_poly(r[k].get_coeffs())
        for i, c in r.items():
            if flint.fmpz_poly(c.get_coeffs()) * mine[k] != mine[i] * rk:
                return False
    return True


# --------------------------------------------------------------------------
# Runs


def time_module(fn, rows):
    res, t_first, rise = measure.peak_rise(fn, rows, False)
    t = measure.best_time(fn, rows, False, first=t_first)
    return res, t, rise


def timed(fn, *args):
    t0 = time.perf_counter()
    out = fn(*args)
    return out, time.perf_counter() - t0


def run_numeric(S, lim, rec, log):
    rows = S.numeric()
    fam = S.family
    rec.update(eqs=len(rows), nnz=systems.n_nonzeros(rows))
    rec["in_bytes"] = measure.input_bytes(rows)
    q, t, rise = time_module(quillon_num.solve_ibps, rows)
    rec.update(t=t, rise=rise, rows_out=len(q), out_bytes=measure.input_bytes(q))
    log(f"  quillon_num {fmt_t(t)}")
    eqs = rec["eqs"]

    if reference is not None and lim.allow("literal", fam, eqs):
        (res, _), tl = timed(reference.call, reference.FIELD, "solve_ibps", rows, False)
        lim.note("literal", fam, tl)
        rec["literal"] = tl / t
        rec["literal_ok"] = res == q
        log(f"  literal {fmt_t(tl)}")
    for name, fn, check in (("sparse_fp", peers.sparse_fp, True),
                            ("flint_dense", peers.flint_dense, False),
                            ("sympy_sdm", peers.sympy_sdm, False)):
        if not lim.allow(name, fam, eqs, rows):
            continue
        (piv, prow), tp = timed(fn, rows)
        lim.note(name, fam, tp)
        rec[name] = tp / t
        rec[name + "_ok"] = check_fp(q, piv, prow)
        log(f"  {name} {fmt_t(tp)}")
    if peers.linbox_binary() and lim.allow("linbox", fam, eqs):
        want = eqs <= lim.eqs["linbox_rows"]
        rank, t_lu, t_bs, lrows = peers.linbox_rref(rows, want)
        tp = t_lu + t_bs
        lim.note("linbox", fam, tp)
        rec["linbox"] = tp / t
        rec["linbox_ok"] = check_linbox(q, rank, lrows)
        rec["linbox_detail"] = (rank, t_lu, t_bs, want)
        log(f"  linbox {fmt_t(tp)} (QLUPin {fmt_t(t_lu)}, back substitution {fmt_t(t_bs)}), rank {rank}")
    if lim.allow("replay", fam, eqs):
        (res, counts), _ = timed(replay.solve, rows)
        rec["counts"] = counts
        rec["replay_ok"] = res == q
    del q


def run_symbolic(S, lim, rec, log):
    sym = S.symbolic()
    fam = S.family
    rows = systems.to_flint_rows(sym, quillon)
    rec.update(eqs=len(rows), nnz=systems.n_nonzeros(rows))
    rec["in_bytes"] = measure.input_bytes(rows, quillon.FlintPoly)
    q, t, rise = time_module(quillon.solve_ibps, rows)
    rec.update(t=t, rise=rise, rows_out=len(q), out_bytes=measure.input_bytes(q, quillon.FlintPoly))
    log(f"  quillon {fmt_t(t)}")
    # Conversion estimate: ibps_to_blocks converts the input in and (grouped)
    # out again; gauss_bwd_elim on solved rows does no pivot elimination and
    # converts the result in and out again. Half of each is one crossing.
    t_blocks = measure.best_time(quillon.ibps_to_blocks, rows)
    t_solved = measure.best_time(quillon.gauss_bwd_elim, q, False)
    rec["conv"] = (t_blocks + t_solved) / 2
    rec["t_blocks"] = t_blocks
    eqs = rec["eqs"]

    if reference is not None and lim.allow("literal_sym", fam, eqs):
        (res, _), tl = timed(reference.call, reference.SYMBOLIC, "solve_ibps", sym, False)
        lim.note("literal_sym", fam, tl)
        rec["literal"] = tl / t
        mine = [(k, {i: tuple(c.get_coeffs()) for i, c in r.items()}) for k, r in q]
        rec["literal_ok"] = res == mine
        log(f"  literal {fmt_t(tl)}")
    if lim.allow("sparse_zx", fam, eqs):
        (piv, prow), tp = timed(peers.sparse_zx, sym)
        lim.note("sparse_zx", fam, tp)
        rec["sparse_zx"] = tp / t
        rec["sparse_zx_ok"] = check_zx(q, piv, prow)
        log(f"  sparse_zx {fmt_t(tp)}")
    del q


def warm_up():
    """Import and first-call costs of every solver, outside the timings."""
    small = systems.banded_system(30)
    rows = small.numeric()
    sym = small.symbolic()
    quillon_num.solve_ibps(rows, False)
    quillon.solve_ibps(systems.to_flint_rows(sym, quillon), False)
    for fn in (peers.sparse_fp, peers.flint_dense, peers.sympy_sdm):
        fn(rows)
    peers.sparse_zx(sym)
    peers.linbox_binary()  # built here, on first use, outside the timings
    if reference is not None:
        reference.call(reference.FIELD, "solve_ibps", rows[:5], False)
        reference.call(reference.SYMBOLIC, "solve_ibps", sym[:5], False)


def ratio_cell(rec, name):
    if name not in rec:
        return "-"
    ok = rec.get(name + "_ok", True)
    return fmt_ratio(rec[name]) + ("" if ok else " DIFF")


def geomean(xs):
    xs = [x for x in xs if x]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes only (under a minute)")
    ap.add_argument("--max-size", type=int, default=None,
                    help="skip systems with more equations than this (default: 150000; quick: 40000)")
    ap.add_argument("--no-profile", action="store_true", help="skip the perf profile of the symbolic solve")
    ap.add_argument("-v", "--verbose", action="store_true", help="log each measurement to stderr")
    args = ap.parse_args(argv)
    max_size = args.max_size or (40000 if args.quick else 150000)
    lim = Limits(args.quick)

    def log(msg):
        if args.verbose:
            print(msg, file=sys.stderr, flush=True)

    t_start = time.perf_counter()
    warm_up()
    num, sym = [], []
    for make, sym_max in plan(args.quick):
        S = make()
        n_eq = len(S.numeric())
        if n_eq > max_size:
            S.drop()
            continue
        log(S.label)
        rec = {"label": S.label, "family": S.family}
        run_numeric(S, lim, rec, log)
        num.append(rec)
        if n_eq <= min(sym_max, max_size):
            srec = {"label": S.label, "family": S.family}
            run_symbolic(S, lim, srec, log)
            sym.append(srec)
        S.drop()

    exponents(num, "t")
    exponents(sym, "t")

    print(f"quillon benchmarks ({'quick' if args.quick else 'full'} run; times best of up to 5 "
          f"runs within 1 s, single run when slower)")
    print(f"literal model: {'tests/reference.py' if reference else 'not found'}")
    print()
    print("== quillon_num.solve_ibps (coefficients mod 1000003), verbose=False, conversions included")
    hdr = ["system", "eqs", "nonzeros", "time", "exp", "rise MiB", "input MiB", "rise/input", "result MiB",
           "literal", "sparse_fp", "flint_dense", "sympy_sdm", "linbox"]
    rows = []
    for r in num:
        rows.append([r["label"], fmt_int(r["eqs"]), fmt_int(r["nnz"]), fmt_t(r["t"]), fmt_exp(r.get("t_exp")),
                     fmt_mib(r["rise"]), fmt_mib(r["in_bytes"]), f"{r['rise'] / r['in_bytes']:.2f}",
                     fmt_mib(r["out_bytes"]), ratio_cell(r, "literal"), ratio_cell(r, "sparse_fp"), ratio_cell(r, "flint_dense"),
                     ratio_cell(r, "sympy_sdm"), ratio_cell(r, "linbox")])
    print(table(hdr, rows))
    print("peer columns: peer time / quillon_num time on the same input (>1: quillon faster); "
          "'DIFF': the peer's pivots or rows differ from quillon's")
    if peers.linbox_binary():
        print(f"linbox: LinBox {peers.linbox_version()} GaussDomain::QLUPin (its own sparsity reordering) plus "
              "back substitution to the reduced form, elimination time only (no I/O, no conversion); "
              "checked: rank = quillon's rows, and the row space equal where marked 'rows' below")
        for r in num:
            d = r.get("linbox_detail")
            if d:
                print(f"  {r['label']}: rank {d[0]:,} (quillon {r['rows_out']:,}), QLUPin {fmt_t(d[1])}, "
                      f"back substitution {fmt_t(d[2])}, quillon_num {fmt_t(r['t'])}"
                      f"{', rows' if d[3] else ''} {'agree' if r['linbox_ok'] else 'DIFFER'}")
    else:
        print(f"linbox: skipped ({peers.linbox_missing()})")
    print()

    print("== pivot eliminations and coefficient operations (instrumented replay of the "
          "finite-field solve; result checked equal to quillon_num's)")
    hdr = ["system", "rows", "fwd elims", "bwd pairs n(n-1)/2", "bwd elims done", "done/pairs",
           "coef ops", "ns/op num", "ns/op sym"]
    rows = []
    symt = {r["label"]: r["t"] for r in sym}
    for r in num:
        c = r.get("counts")
        if c is None:
            continue
        pairs = c.bwd_literal_pairs
        ns_sym = symt.get(r["label"])
        rows.append([r["label"] + ("" if r["replay_ok"] else " (replay DIFF)"), fmt_int(c.rows),
                     fmt_int(c.fwd_elims), fmt_int(pairs), fmt_int(c.bwd_elims),
                     f"{c.bwd_elims / pairs:.2e}" if pairs else "-", fmt_int(c.ops),
                     f"{r['t'] / c.ops * 1e9:.0f}" if c.ops else "-",
                     f"{ns_sym / c.ops * 1e9:.0f}" if c.ops and ns_sym else "-"])
    print(table(hdr, rows))
    print("coef ops: sum over pivot eliminations of (|pivot row|-1)+(|reduced row|-1); "
          "ns/op: whole solve_ibps time (conversions included) / coef ops")
    print()

    print("== quillon.solve_ibps (polynomials in x, FLINT), verbose=False, conversions included")
    hdr = ["system", "eqs", "nonzeros", "time", "exp", "conv est", "conv %", "to_blocks", "rise MiB",
           "input MiB", "rise/input", "result MiB", "literal", "sparse_zx"]
    rows = []
    for r in sym:
        rows.append([r["label"], fmt_int(r["eqs"]), fmt_int(r["nnz"]), fmt_t(r["t"]), fmt_exp(r.get("t_exp")),
                     fmt_t(r["conv"]), f"{100 * r['conv'] / r['t']:.0f}%", fmt_t(r["t_blocks"]),
                     fmt_mib(r["rise"]), fmt_mib(r["in_bytes"]), f"{r['rise'] / r['in_bytes']:.2f}",
                     fmt_mib(r["out_bytes"]), ratio_cell(r, "literal"), ratio_cell(r, "sparse_zx")])
    print(table(hdr, rows))
    print("conv est: (ibps_to_blocks(input) + gauss_bwd_elim(solved result)) / 2, i.e. one crossing of "
          "the input and one of the result; input MiB counts FlintPoly objects plus their FLINT storage")
    print()

    print("== summary")
    for label in ("doublebox r=1 s=1", "doublebox* r=1 s=1"):
        db = next((r for r in num if r["label"] == label), None)
        if db:
            print(f"quillon_num.solve_ibps on {label} ({db['eqs']:,} equations, {db['nnz']:,} nonzeros): "
                  f"{fmt_t(db['t'])} including conversions (target < 1 s)")
    for title, recs, names in (("quillon_num", num, ["literal", "sparse_fp", "flint_dense", "sympy_sdm", "linbox"]),
                               ("quillon", sym, ["literal", "sparse_zx"])):
        for name in names:
            xs = [r[name] for r in recs if name in r]
            if xs:
                print(f"{title} vs {name}: geometric mean {geomean(xs):.3g}x, range {min(xs):.3g}x .. "
                      f"{max(xs):.3g}x over {len(xs)} systems")
        big = [r for r in recs if r["in_bytes"] >= MiB]
        if big:
            worst = max(big, key=lambda r: r["rise"] / r["in_bytes"])
            over = [f"{r['label']} ({r['rise'] / r['in_bytes']:.2f})" for r in big if r["rise"] > 2 * r["in_bytes"]]
            print(f"{title} memory (inputs of 1 MiB and more): largest rise/input "
                  f"{worst['rise'] / worst['in_bytes']:.2f} ({worst['label']}); "
                  f"above 2x: {', '.join(over) if over else 'none'}")
    diffs = [r["label"] for r in num + sym for k in r if k.endswith("_ok") and not r[k]]
    print(f"result checks: {'all agree' if not diffs else 'DIFFERENCES in ' + ', '.join(sorted(set(diffs)))}")

    if not args.no_profile:
        import profile_symbolic

        case = ("prop2l", 2, 2) if args.quick else ("prop2l", 3, 3)
        print()
        print(f"== perf profile of quillon.solve_ibps on {case[0]} r={case[1]} s={case[2]} "
              "(cpu-clock samples, grouped by symbol name; rough)")
        prof = profile_symbolic.profile(*case, repeats=3 if args.quick else 2)
        if prof is None:
            print("perf sampling not available here")
        else:
            groups, top = prof
            for g, p in groups:
                print(f"  {p:5.1f}%  {g}")
            print("  top symbols:")
            for dso, sym_, p in top:
                print(f"  {p:5.1f}%  {dso}  {sym_}")
    print()
    print(f"total wall time of this run: {time.perf_counter() - t_start:.0f} s")


if __name__ == "__main__":
    main()
