// Symbolic pivot elimination: fraction-free combination, then division by the
// gcd of the reduced row's coefficients.
#pragma once

#include <cassert>
#include <utility>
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
        return combine(out, e, p, k, fresh, [&](auto &t, const fmpz_poly_struct *a) {
            out.emplace_back(t.first, FlintPoly());
            mul(out.back().second.raw(), t.second.raw(), a);
        });
    }

    // As above, but takes the coefficients of e's own terms instead of
    // copying them. e is left unchanged when false is returned (only terms
    // of e alone are taken, and any such term is kept in out).
    bool reduce(Eq &out, Eq &&e, const Eq &p, Id k, std::vector<Id> *fresh)
    {
        return combine(out, e, p, k, fresh, [&](auto &t, const fmpz_poly_struct *a) {
            out.emplace_back(t.first, std::move(t.second));
            mul(out.back().second.raw(), out.back().second.raw(), a);
        });
    }

  private:
    // r := x * a; a scalar product when a is a constant (in place, no copy).
    static void mul(fmpz_poly_struct *r, const fmpz_poly_struct *x, const fmpz_poly_struct *a)
    {
        if (a->length == 1)
            fmpz_poly_scalar_mul_fmpz(r, x, a->coeffs);
        else
            fmpz_poly_mul(r, x, a);
    }

    template <class E, class TakeE>
    bool combine(Eq &out, E &e, const Eq &p, Id k, std::vector<Id> *fresh, TakeE &&take_e)
    {
        auto ita = eq_find(p, k);
        const fmpz_poly_struct *a = ita != p.end() ? ita->second.raw() : zero_.raw();
        auto itb = eq_find(e, k);
        assert(itb != e.end());
        fmpz_poly_neg(nb_.raw(), itb->second.raw());

        // Step 1: merge e and p in ascending id, skipping k. -(b*p) is
        // computed as (-b)*p, a*e - b*p as a*e + (-b)*p: the same integers.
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
                take_e(*ie, a);
                ++ie;
            } else if (ie == e.end() || ip->first < ie->first) {
                out.emplace_back(ip->first, FlintPoly());
                mul(out.back().second.raw(), ip->second.raw(), nb_.raw());
                if (fresh)
                    fresh->push_back(ip->first);
                ++ip;
            } else {
                mul(t_.raw(), ie->second.raw(), a);
                mul(u_.raw(), ip->second.raw(), nb_.raw());
                fmpz_poly_add(t_.raw(), t_.raw(), u_.raw());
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
        // g := gcd of all coefficients; 1 as soon as any partial gcd is 1.
        if (out[0].second.is_one())
            return true;
        fmpz_poly_gcd(g_.raw(), out[0].second.raw(), out[1].second.raw());
        for (std::size_t i = 2; i < out.size() && !g_.is_one(); ++i)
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

    FlintPoly zero_, nb_, t_, u_, g_;
};

} // namespace quillon
