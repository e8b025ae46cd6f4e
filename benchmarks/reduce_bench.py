"""Exact reduction from finite-field samples (quillon_ibp.reduce) against the
exact symbolic solve (quillon.solve_ibps) and the modular solve
(quillon_num.solve_ibps), on the same double-box systems in one run.

    .venv/bin/python benchmarks/reduce_bench.py            # the issue's systems
    .venv/bin/python benchmarks/reduce_bench.py --quick    # small systems only
    options: --workers 1,2   --symbolic-max N (symbolic solve up to N equations)

Reported per system and worker count: the whole call, its split (learning,
sampling, fitting, lifting, table, check), samples, primes, time per sample,
and the ratios that do not depend on the machine's speed: the modular solve's
time over the time per sample, and the symbolic solve's time over reduce's.
When the symbolic solve ran, reduce's table is compared with its rows at a
random point modulo a prime (I_p = -c_m/c_p); a mismatch is reported.
Nothing here asserts on time; times vary with the machine's load.
"""

import argparse
import random
import time

Q = (1 << 61) - 1  # a prime for the comparison at a point


def _ev(coefs, x):
    acc = 0
    for c in reversed(coefs):
        acc = (acc * x + c) % Q
    return acc


def compare(red, sym_rows, targets):
    """Entries of red's table that differ from the symbolic rows at a point."""
    x = random.Random(1).randrange(Q)
    rows = dict(sym_rows)
    bad = 0
    for t in targets:
        got = red.table[t]
        row = rows.get(t)
        if row is None:                    # a master
            bad += got != {t: ([1], [1])}
            continue
        cp = _ev(row[t].get_coeffs(), x)
        inv = pow(cp, -1, Q)
        want = {m: -_ev(c.get_coeffs(), x) * inv % Q for m, c in row.items() if m != t}
        have = {m: _ev(n, x) * pow(_ev(d, x), -1, Q) % Q for m, (n, d) in got.items()}
        bad += want != have
    return bad


def timed(fn, *args, **kw):
    t = time.perf_counter()
    out = fn(*args, **kw)
    return out, time.perf_counter() - t


def main():
    import quillon
    import quillon_num
    import quillon_ibp as qi

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--workers", default="1,2")
    ap.add_argument("--symbolic-max", type=int, default=15000,
                    help="run quillon.solve_ibps on systems up to this many equations")
    args = ap.parse_args()
    workers = [int(w) for w in args.workers.split(",")]

    # (label, r, s, target selection (max dots, max numerator power) or None: every id)
    cases = [("doublebox r=1 s=1", 1, 1, None)]
    if not args.quick:
        cases += [("doublebox r=2 s=1", 2, 1, None),
                  ("doublebox r=1 s=2", 1, 2, (1, 1)),
                  ("doublebox r=1 s=2", 1, 2, None)]

    systems = {}
    head = (f"{'system':18} {'targets':>8} {'w':>2} {'eqs':>6} {'funcs':>6} {'smp':>4} {'pr':>2} "
            f"{'total':>7} {'learn':>6} {'sample':>7} {'/smp ms':>7} {'fit':>5} {'lift':>5} "
            f"{'table':>5} {'check':>5} {'num':>6} {'num/smp':>7} {'sym':>7} {'sym/red':>7} {'diff':>4}")
    lines = []
    for label, r, s, sel in cases:
        key = (r, s)
        if key not in systems:
            ibp = qi.doublebox().generate(r, s)
            systems[key] = (ibp, ibp.rows_symbolic(), ibp.rows_numeric(7919))
        ibp, rows, num = systems[key]
        targets = None if sel is None else ibp.select(*sel)
        _, t_num = timed(quillon_num.solve_ibps, num, False)
        sym = None
        t_sym = None
        if ibp.n_equations <= args.symbolic_max and sel is None:
            sym, t_sym = timed(quillon.solve_ibps, ibp.to_quillon(quillon), False)
        for w in workers:
            red, t_red = timed(qi.reduce, rows, targets, workers=w, progress=False)
            st, tm = red.stats, red.stats["times"]
            per = tm["sampling"] / max(st["samples"], 1)
            diff = "-"
            if sym is not None:
                diff = compare(red, sym, list(red.table))
            tl = "all" if sel is None else len(targets)
            line = (f"{label:18} {tl:>8} {w:>2} {ibp.n_equations:>6} {st['functions']:>6} "
                    f"{st['samples']:>4} {st['primes']:>2} {t_red:7.2f} {tm['learning']:6.2f} "
                    f"{tm['sampling']:7.2f} {per * 1e3:7.1f} {tm['fitting']:5.2f} "
                    f"{tm['lifting']:5.2f} {tm['table']:5.2f} {tm['check']:5.2f} {t_num:6.2f} "
                    f"{t_num / per:7.1f} "
                    f"{'-' if t_sym is None else f'{t_sym:7.2f}':>7} "
                    f"{'-' if t_sym is None else f'{t_sym / t_red:7.1f}':>7} {diff:>4}")
            lines.append(line)
            print(line if len(lines) > 1 else head + "\n" + line, flush=True)
    print("\nw: workers; smp: samples; pr: primes; times in s; /smp: sampling time per "
          "sample; num: quillon_num.solve_ibps on the same system at one point; sym: "
          "quillon.solve_ibps; diff: table entries differing from sym's rows at a point")


if __name__ == "__main__":
    main()
