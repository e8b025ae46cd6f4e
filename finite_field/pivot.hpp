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
                out.emplace_back(ie->first, ie->second * a);
                ++ie;
            } else if (ie == e.end() || ip->first < ie->first) {
                out.emplace_back(ip->first, -(b * ip->second));
                if (fresh)
                    fresh->push_back(ip->first);
                ++ip;
            } else {
                const ModInt v = a * ie->second - b * ip->second;
                if (!v.is_zero())
                    out.emplace_back(ie->first, v);
                ++ie;
                ++ip;
            }
        }

        // Step 2: make monic at the smallest id.
        if (out.empty())
            return false;
        const ModInt s = out.front().second.inverse();
        for (auto &t : out)
            t.second = t.second * s;
        return true;
    }
};

} // namespace quillon
