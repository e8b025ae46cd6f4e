// The finite-field module: Python passes and receives plain ints; every
// coefficient goes into the field on entry and comes out as its residue.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/frame.hpp"
#include "finite_field/mod_int.hpp"
#include "finite_field/pivot.hpp"
#include "finite_field/solve.hpp"

namespace py = pybind11;
using namespace quillon;

namespace {

struct residues {
    static ModInt in(std::int32_t c) { return ModInt(c); }
    static std::int32_t out(ModInt c) { return c.residue(); }
    struct scope {};
    static void prepare() noexcept {}
    template <class Poll> static auto solve(System<ModInt> S, bool verbose, Poll poll)
    {
        return solve_ibps_field(std::move(S), verbose, poll);
    }
};

using F = bind::solver_frame<ModInt, std::int32_t, residues>;

} // namespace

PYBIND11_MODULE(quillon_num, m)
{
    m.doc() = "quillon using finite fields";

    m.def("ibps_to_blocks", &F::ibps_to_blocks, "Groups IBP equations");
    m.def("replace_sint", &F::replace_sint, "Replaces variables in the IBP system");
    m.def("gauss_fwd_elim", &F::gauss_fwd_elim, "Gauss forward elimination");
    m.def("gauss_bwd_elim", &F::gauss_bwd_elim, "Gauss backward elimination");
    m.def("solve_ibps", &F::solve_ibps, "Solves IBP system");
}
