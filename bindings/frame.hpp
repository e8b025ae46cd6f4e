// The five solver functions as Python sees them, once for both modules:
// convert the arguments, run the generic stage, convert the result.
//
// Conv supplies the coefficient conversions and a guard held for the call:
//   static C in(PC&&);  static PC out(C&&);  using scope = ...;
#pragma once

#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/poll.hpp"
#include "core/elimination.hpp"
#include "core/grouping.hpp"

namespace quillon::bind {

template <class C, class PC, class Conv> struct solver_frame {
    static std::vector<PyBlock<PC>> ibps_to_blocks(PySystem<PC> ibps)
    {
        typename Conv::scope call;
        auto blocks = quillon::ibps_to_blocks(system_in<C>(ibps, Conv::in));
        return blocks_out<PC>(blocks, Conv::out);
    }

    static PySystem<PC> replace_sint(Id k, PySystem<PC> ibps)
    {
        typename Conv::scope call;
        auto reduced = quillon::replace_sint(k, system_in<C>(ibps, Conv::in));
        return system_out<PC>(reduced, Conv::out);
    }

    static std::vector<PyPivotRow<PC>> gauss_fwd_elim(std::vector<PyBlock<PC>> blocked_ibps,
                                                      bool verbose)
    {
        typename Conv::scope call;
        auto rows = quillon::gauss_fwd_elim(blocks_in<C>(blocked_ibps, Conv::in), verbose,
                                            python_poll{});
        return rows_out<PC>(rows, Conv::out);
    }

    static std::vector<PyPivotRow<PC>> gauss_bwd_elim(std::vector<PyPivotRow<PC>> fwd_ibps,
                                                      bool verbose)
    {
        typename Conv::scope call;
        auto rows = quillon::gauss_bwd_elim(rows_in<C>(fwd_ibps, Conv::in), verbose, python_poll{});
        return rows_out<PC>(rows, Conv::out);
    }

    static std::vector<PyPivotRow<PC>> solve_ibps(PySystem<PC> ibps, bool verbose)
    {
        typename Conv::scope call;
        auto rows = quillon::solve_ibps(system_in<C>(ibps, Conv::in), verbose, python_poll{});
        return rows_out<PC>(rows, Conv::out);
    }
};

} // namespace quillon::bind
