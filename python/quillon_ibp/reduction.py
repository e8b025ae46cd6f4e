"""The result of an exact reduction: masters and the table of coefficients."""

from dataclasses import dataclass, field


@dataclass(eq=True)
class Reduction:
    """Every target integral as a combination of master integrals.

    masters: sorted ids that are the pivot of no row.
    table: target id -> {master id: (numerator, denominator)}, meaning
        I_target = sum over masters of numerator/denominator * I_master.
        Polynomials are in the input's form: a list of ints in ascending powers
        (one variable) or a dict {exponent tuple: int} (several variables).
    variables: names of the variables, in the order of the exponent tuples.
    integrals: id -> index tuple of the family, when the system came from one.
    family: the family's name, when known.
    stats: figures of the run (samples, primes, times); not compared.
    """

    masters: list
    table: dict
    variables: tuple = ("x",)
    integrals: dict | None = None
    family: str | None = None
    stats: dict = field(default_factory=dict, compare=False, repr=False)
