"""Laporta-style IBP systems of Feynman-integral families for the quillon solvers.

A family of integrals  I(a_1..a_n) = int d^dk_1..d^dk_L prod_i 1/D_i^a_i  with
D_i = q_i^2 - m_i^2 is given by its loop and external momenta, a complete basis
of propagators (irreducible numerators allowed) and numeric kinematics.  Each
integration-by-parts identity d/dk_j . v (v a loop or external momentum) is
derived once as a template of shift operators whose coefficients are linear in
the indices and in d, then instantiated on every seed.  Integrals of zero
(scaleless) sectors are dropped; a sector is zero when its Lee-Pomeransky
polynomial U+F is invariant under a rescaling of the Feynman parameters.

API
---
families.box1l(s=-3, t=-5)    one-loop massless box (4 lines)
families.prop2l(p2=-3)        two-loop massless propagator family (5 lines)
families.doublebox(s=-3, t=-5)  two-loop planar double box (7 lines + 2 numerators)
families.bubble1l(p2=-3, m2=1)  one-loop equal-mass bubble
FAMILIES                      dict name -> constructor of the families above
Family(name, loop_momenta, external_momenta, propagators, kinematics, numerators=())
    .generate(r, s) -> IBPSystem    seeds: every index tuple of a non-zero sector
                                    with at most r dots (sum of positive indices
                                    minus number of lines) and numerator power at
                                    most s (sum of |negative indices|);
    .generate(r, s, keep_zero_sectors=True)  seeds every sector and keeps
                                    zero-sector integrals (for checks)
    .sectors(), .seeds(r, s), .is_zero_sector(mask)
IBPSystem
    .integrals           list of index tuples; position = integral id
    .ids                 dict index tuple -> id
    .rows_symbolic()     list of dict id -> list of int coefficients of a
                         polynomial in d, ascending powers, each row made integer
                         and divided by the gcd of its coefficients
    .rows_numeric(d0)    list of dict id -> int in 0..1000002, the same
                         identities at d = d0 modulo 1000003
    .to_quillon(mod)     rows_symbolic() with mod.FlintPoly coefficients
    .n_equations, .n_nonzeros, .describe(id) -> index tuple,
    .select(max_dots, max_num) -> ids within a dot/numerator range
to_quillon(rows, mod)    the conversion behind IBPSystem.to_quillon; raises
                         OverflowError if a coefficient does not fit int64
masters(result_rows, targets=None)
    sorted master ids of a solver result [(pivot, {id: coeff}), ...]: the ids
    that are the pivot of no row, either all of them or those the targets
    reduce to (a target that is the pivot of no row is a master itself)

Ids order integrals by decreasing complexity (more lines, then more dots, then
more numerator power, then a fixed tie break) starting at 0, so elimination,
which removes the smallest id of each equation first, expresses complex
integrals through simple ones and the masters remain as non-pivot ids.
"""

# The package version: the build reads it from this line (pyproject.toml).
__version__ = "0.1.0"

from . import families
from .families import FAMILIES, box1l, bubble1l, doublebox, prop2l
from .family import Family, complexity_key
from .results import masters
from .system import PRIME, IBPSystem, to_quillon

__all__ = [
    "FAMILIES", "Family", "IBPSystem", "PRIME", "box1l", "bubble1l", "complexity_key",
    "doublebox", "families", "masters", "prop2l", "to_quillon",
]
