// Finite-field pivot elimination: combination modulo 1000003, then scaling so
// the coefficient of the smallest id becomes 1.
#pragma once

#include <cassert>
#include <stdexcept>
#include <vector>

#include "core/equation.hpp"
#include "finite_field/mod_int.hpp"

namespace quillon {

template <> struct pivot_kernel<ModInt> {
    using Eq = Equation<ModInt>;

    // reads e (holds k) and p, which must hold k; writes out := a*e - b*p
    // without k, where a = p[k] and b = e[k]:
    //   id in e and p: a*e - b*p, dropped when zero;
    //   id in p only:  -(b*p), kept when zero;
    //   id in e only:  a*e, kept when zero;
    // then every term times the inverse of the first one's coefficient (all
    // become 0 when that coefficient is 0).
    // returns false when no term is left; throws std::out_of_range when p
    // lacks k.
    bool reduce(Eq &out, const Eq &e, const Eq &p, Id k, std::vector<Id> *fresh)
    {
        auto itb = eq_find(e, k);
        assert(itb != e.end());
        const ModInt b = itb->second;
        auto ita = eq_find(p, k);
        if (ita == p.end())
            throw std::out_of_range("map::at:  key not found");
        const ModInt a = ita->second;

        out.resize(e.size() + p.size());
        Term<ModInt> *w = out.data();
        auto ie = e.begin(), ip = p.begin();
        const auto ee = e.end(), pe = p.end();

        // Step 1: the first term, unscaled; its coefficient c sets the scale.
        for (;;) {
            if (ie != ee && ie->first == k)
                ++ie;
            if (ip != pe && ip->first == k)
                ++ip;
            if (ie == ee && ip == pe) {
                out.clear();
                return false;
            }
            if (ip == pe || (ie != ee && ie->first < ip->first)) {
                *w++ = {ie->first, ie->second * a};
                ++ie;
                break;
            }
            if (ie == ee || ip->first < ie->first) {
                *w++ = {ip->first, -(b * ip->second)};
                if (fresh)
                    fresh->push_back(ip->first);
                ++ip;
                break;
            }
            const ModInt v = a * ie->second - b * ip->second;
            ++ie;
            ++ip;
            if (!v.is_zero()) {
                *w++ = {(ie - 1)->first, v};
                break;
            }
        }
        const ModInt c = out.front().second;
        if (c.is_zero())
            return reduce_zero_scale(out, w, ie, ee, ip, pe, a, b, k, fresh);

        // Step 2: the rest, scaled on the fly: s = 1/c, and a*s, -b*s fold the
        // combination and the scaling into one product per e-only or p-only
        // term. Cancellation is decided on a*e - b*p before scaling (s != 0).
        const ModInt s = c.inverse(), as = a * s, nbs = -(b * s);
        out.front().second = c * s;
        for (;;) {
            if (ip != pe && ip->first == k)
                ++ip;
            if (ip == pe) {
                for (; ie != ee; ++ie)
                    if (ie->first != k)
                        *w++ = {ie->first, ie->second * as};
                break;
            }
            const Id pid = ip->first;
            for (; ie != ee && ie->first < pid; ++ie)
                if (ie->first != k)
                    *w++ = {ie->first, ie->second * as};
            if (ie != ee && ie->first == pid) {
                const ModInt v = a * ie->second - b * ip->second;
                if (!v.is_zero())
                    *w++ = {pid, v * s};
                ++ie;
            } else {
                *w++ = {pid, ip->second * nbs};
                if (fresh)
                    fresh->push_back(pid);
            }
            ++ip;
        }
        out.resize(static_cast<std::size_t>(w - out.data()));
        return true;
    }

  private:
    // The first term's coefficient is 0 (only zeros in the input lead here):
    // the inverse of 0 is 0, so every term stays in place with coefficient 0.
    template <class It>
    static bool reduce_zero_scale(Eq &out, Term<ModInt> *w, It ie, It ee, It ip, It pe, ModInt a,
                                  ModInt b, Id k, std::vector<Id> *fresh)
    {
        for (;;) {
            if (ie != ee && ie->first == k)
                ++ie;
            if (ip != pe && ip->first == k)
                ++ip;
            if (ie == ee && ip == pe)
                break;
            if (ip == pe || (ie != ee && ie->first < ip->first)) {
                *w++ = {ie->first, ModInt()};
                ++ie;
            } else if (ie == ee || ip->first < ie->first) {
                *w++ = {ip->first, ModInt()};
                if (fresh)
                    fresh->push_back(ip->first);
                ++ip;
            } else {
                if (!(a * ie->second - b * ip->second).is_zero())
                    *w++ = {ie->first, ModInt()};
                ++ie;
                ++ip;
            }
        }
        out.resize(static_cast<std::size_t>(w - out.data()));
        out.front().second = ModInt();
        return true;
    }
};

} // namespace quillon
