"""Reduce a Feynman-integral family to master integrals, end to end.

Generates the Laporta IBP system of a family, solves it (with progress output
on a terminal, the time of each stage otherwise), and prints the system's
size, the time taken and the master integrals that the seeded integrals reduce
to, as index tuples.

    python examples/reduce_family.py                      # double box, mod p
    python examples/reduce_family.py --family box1l --r 2 --s 1 --symbolic

The default, the planar double box seeded with one dot and two numerator
powers, reduces its integrals up to one dot and one numerator power to 12
masters: the literature's 8 once the left-right mirror symmetry, which is not
imposed here, identifies four pairs of sectors.
"""

import argparse
import sys
import time

import quillon
import quillon_num
from quillon_ibp import FAMILIES, masters


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--family", choices=sorted(FAMILIES), default="doublebox")
    ap.add_argument("--r", type=int, default=1, help="extra dots of the seeds (default 1)")
    ap.add_argument("--s", type=int, default=2, help="numerator powers of the seeds (default 2)")
    ap.add_argument("--symbolic", action="store_true",
                    help="solve with quillon, coefficients polynomials in d "
                         "(default: quillon_num, d and kinematics numbers mod 1000003)")
    ap.add_argument("--d0", type=int, default=1234, help="value of d for the modular solve")
    ap.add_argument("--targets-dots", type=int, default=1,
                    help="targets: integrals with at most this many dots (default 1)")
    ap.add_argument("--targets-num", type=int, default=1,
                    help="targets: integrals with at most this numerator power (default 1)")
    args = ap.parse_args(argv)

    family = FAMILIES[args.family]()
    t0 = time.perf_counter()
    system = family.generate(args.r, args.s)
    t_gen = time.perf_counter() - t0
    print(f"family {args.family}: seeds r={args.r} s={args.s}, {system.n_equations} equations, "
          f"{len(system.integrals)} integrals, {system.n_nonzeros} nonzeros "
          f"(generated in {t_gen:.2f} s)", flush=True)

    # Progress lines overwrite each other on a terminal only; a log gets the
    # time of each stage instead.
    progress = sys.stdout.isatty()
    t0 = time.perf_counter()
    rows = system.to_quillon(quillon) if args.symbolic else system.rows_numeric(args.d0)
    if not progress:
        print(f"rows built in {time.perf_counter() - t0:.3f} s", flush=True)
    t0 = time.perf_counter()
    if args.symbolic:
        result = quillon.solve_ibps(rows, verbose=progress)
    else:
        result = quillon_num.solve_ibps(rows, progress)
    t_solve = time.perf_counter() - t0
    if progress:
        print()  # the last progress line has no line end

    targets = system.select(args.targets_dots, args.targets_num)
    found = masters(result, targets)
    print(f"solved in {t_solve:.3f} s: {len(result)} pivot rows")
    print(f"{len(found)} master integrals for {len(targets)} targets "
          f"(<= {args.targets_dots} dots, <= {args.targets_num} numerator powers):")
    for i in found:
        print(f"  id {i:6d}  {system.describe(i)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
