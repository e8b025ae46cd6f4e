// Symbolic pivot elimination: fraction-free combination, then division by the
// gcd of the reduced row's coefficients.
#pragma once

#include <cassert>
#include <vector>

#include "core/equation.hpp"
#include "symbolic/flint_poly.hpp"

namespace quillon {

template <> struct pivot_kernel<FlintPoly> {
    using Eq = Equation<FlintPoly>;

    // reads e (holds k) and p; writes out := primitive part of a*e - b*p
    // without k, where a = p[k] (zero when p lacks k) and b = e[k]:
    //   id in e and p: a*e - b*p, dropped when zero;
    //   id in p only:  -(b*p), kept when zero;
    //   id in e only:  a*e, kept when zero;
    // then two or more terms are divided by the gcd of all of them (left as
    // they are when every one is zero), a single term becomes 1.
    // returns false when no term is left.
    bool reduce(Eq &out, const Eq &e, const Eq &p, Id k, std::vector<Id> *fresh)
    {
        auto ita = eq_find(p, k);
        const fmpz_poly_struct *a = ita != p.end() ? ita->second.raw() : zero_.raw();
        auto itb = eq_find(e, k);
        assert(itb != e.end());
        const fmpz_poly_struct *b = itb->second.raw();

        // Step 1: merge e and p in ascending id, skipping k.
        out.clear();
        out.reserve(e.size() + p.size());
        auto ie = e.begin(), ip = p.begin();
        while (ie != e.end() || ip != p.end()) {
            if (ie != e.end() && ie->first == k) {
                ++ie;
                continue;
            }
            if (ip != p.end() && ip->first == k) {
                ++ip;
                continue;
            }
            if (ip == p.end() || (ie != e.end() && ie->first < ip->first)) {
                out.emplace_back(ie->first, FlintPoly());
                fmpz_poly_mul(out.back().second.raw(), ie->second.raw(), a);
                ++ie;
            } else if (ie == e.end() || ip->first < ie->first) {
                out.emplace_back(ip->first, FlintPoly());
                fmpz_poly_mul(out.back().second.raw(), b, ip->second.raw());
                fmpz_poly_neg(out.back().second.raw(), out.back().second.raw());
                if (fresh)
                    fresh->push_back(ip->first);
                ++ip;
            } else {
                fmpz_poly_mul(t_.raw(), a, ie->second.raw());
                fmpz_poly_mul(u_.raw(), b, ip->second.raw());
                fmpz_poly_sub(t_.raw(), t_.raw(), u_.raw());
                if (!t_.is_zero())
                    out.emplace_back(ie->first, std::move(t_));
                ++ie;
                ++ip;
            }
        }

        // Step 2: normalise.
        if (out.empty())
            return false;
        if (out.size() == 1) {
            fmpz_poly_one(out.front().second.raw());
            return true;
        }
        fmpz_poly_set(g_.raw(), out.front().second.raw());
        for (std::size_t i = 1; i < out.size() && !g_.is_one(); ++i)
            fmpz_poly_gcd(g_.raw(), g_.raw(), out[i].second.raw());
        if (g_.is_zero() || g_.is_one())
            return true;
        if (g_.length() == 1) {
            for (auto &t : out)
                fmpz_poly_scalar_divexact_fmpz(t.second.raw(), t.second.raw(), g_.coeff(0));
        } else {
            for (auto &t : out)
                fmpz_poly_div(t.second.raw(), t.second.raw(), g_.raw());
        }
        return true;
    }

  private:
    FlintPoly zero_, t_, u_, g_;
};

} // namespace quillon
