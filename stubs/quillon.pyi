"""Symbolic quillon"""

import collections.abc
import typing

class FlintPoly:
    @typing.overload
    def __init__(self) -> None: ...
    @typing.overload
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None: ...
    @typing.overload
    def __init__(
        self, arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]
    ) -> None: ...
    def get_coeffs(self) -> list[int]:
        """Returns the coefficients of the polynomial as a list, where the index is the exponent"""

_Equation: typing.TypeAlias = collections.abc.Mapping[typing.SupportsInt | typing.SupportsIndex, FlintPoly]

def ibps_to_blocks(
    arg0: collections.abc.Sequence[_Equation], /
) -> list[tuple[int, list[dict[int, FlintPoly]]]]:
    """Groups IBP equations"""

def replace_sint(
    arg0: typing.SupportsInt | typing.SupportsIndex,
    arg1: collections.abc.Sequence[_Equation],
    /,
) -> list[dict[int, FlintPoly]]:
    """Replaces variables in the system"""

def gauss_fwd_elim(
    blocked_ibps: collections.abc.Sequence[
        tuple[typing.SupportsInt | typing.SupportsIndex, collections.abc.Sequence[_Equation]]
    ],
    verbose: bool = True,
) -> list[tuple[int, dict[int, FlintPoly]]]:
    """Forward elimination of Gauss"""

def gauss_bwd_elim(
    fwd_ibps: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, _Equation]],
    verbose: bool = True,
) -> list[tuple[int, dict[int, FlintPoly]]]:
    """Back substitution of Gauss"""

def solve_ibps(
    ibps: collections.abc.Sequence[_Equation], verbose: bool = True
) -> list[tuple[int, dict[int, FlintPoly]]]:
    """Performs the entire process of solving IBP equations"""
