// The finite-field module: Python passes and receives plain ints; every
// coefficient goes into the field on entry and comes out as its residue.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/convert.hpp"
#include "bindings/poll.hpp"
#include "core/elimination.hpp"
#include "core/grouping.hpp"
#include "finite_field/mod_int.hpp"
#include "finite_field/pivot.hpp"

namespace py = pybind11;
using namespace quillon;
using namespace quillon::bind;

namespace {

using C = ModInt;
using PC = std::int32_t;
constexpr auto in = [](std::int32_t c) { return ModInt(c); };
constexpr auto out = [](ModInt c) { return c.residue(); };

} // namespace

PYBIND11_MODULE(quillon_num, m)
{
    m.doc() = "quillon using finite fields";

    m.def(
        "ibps_to_blocks",
        [](PySystem<PC> ibps) {
            auto blocks = ibps_to_blocks(system_in<C>(ibps, in));
            return blocks_out<PC>(blocks, out);
        },
        "Groups IBP equations");
    m.def(
        "replace_sint",
        [](Id k, PySystem<PC> ibps) {
            auto s = system_in<C>(ibps, in);
            auto r = replace_sint(k, s);
            return system_out<PC>(r, out);
        },
        "Replaces variables in the IBP system");
    m.def(
        "gauss_fwd_elim",
        [](std::vector<PyBlock<PC>> blocked_ibps, bool verbose) {
            auto rows = gauss_fwd_elim(blocks_in<C>(blocked_ibps, in), verbose, python_poll{});
            return rows_out<PC>(rows, out);
        },
        "Gauss forward elimination");
    m.def(
        "gauss_bwd_elim",
        [](std::vector<PyPivotRow<PC>> fwd_ibps, bool verbose) {
            auto rows = gauss_bwd_elim(rows_in<C>(fwd_ibps, in), verbose, python_poll{});
            return rows_out<PC>(rows, out);
        },
        "Gauss backward elimination");
    m.def(
        "solve_ibps",
        [](PySystem<PC> ibps, bool verbose) {
            auto rows = solve_ibps(system_in<C>(ibps, in), verbose, python_poll{});
            return rows_out<PC>(rows, out);
        },
        "Solves IBP system");
}
