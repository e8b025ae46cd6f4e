// Conversions between plain Equations (int coefficients, as Python passes
// them) and ModInt Equations. Ids, keys and order never change; a coefficient
// that reduces to 0 stays as a term.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/equation.hpp"
#include "finite_field/mod_int.hpp"

namespace quillon {

// Into the field: a range of (id, int) in ascending id order.
template <class Range> Equation<ModInt> eq_to_field(const Range &plain)
{
    Equation<ModInt> e;
    e.reserve(plain.size());
    for (const auto &[id, c] : plain)
        e.emplace_back(id, ModInt(c));
    return e;
}

// Out of the field: calls emit(id, residue) in ascending id order.
template <class Emit> void eq_from_field(const Equation<ModInt> &e, Emit &&emit)
{
    for (const auto &[id, c] : e)
        emit(id, c.residue());
}

} // namespace quillon
