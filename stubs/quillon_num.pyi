"""quillon using finite fields"""

import collections.abc
import typing

_Int: typing.TypeAlias = typing.SupportsInt | typing.SupportsIndex
_Equation: typing.TypeAlias = collections.abc.Mapping[_Int, _Int]

def ibps_to_blocks(
    arg0: collections.abc.Sequence[_Equation], /
) -> list[tuple[int, list[dict[int, int]]]]:
    """Groups IBP equations"""

def replace_sint(arg0: _Int, arg1: collections.abc.Sequence[_Equation], /) -> list[dict[int, int]]:
    """Replaces variables in the IBP system"""

def gauss_fwd_elim(
    arg0: collections.abc.Sequence[tuple[_Int, collections.abc.Sequence[_Equation]]],
    arg1: bool,
    /,
) -> list[tuple[int, dict[int, int]]]:
    """Gauss forward elimination"""

def gauss_bwd_elim(
    arg0: collections.abc.Sequence[tuple[_Int, _Equation]], arg1: bool, /
) -> list[tuple[int, dict[int, int]]]:
    """Gauss backward elimination"""

def solve_ibps(
    arg0: collections.abc.Sequence[_Equation], arg1: bool, /
) -> list[tuple[int, dict[int, int]]]:
    """Solves IBP system"""
