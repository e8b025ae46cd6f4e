// Shared containers of both solvers and the contract a Coefficient must meet.
//
// An Equation is a vector of (id, coefficient) terms sorted by strictly
// ascending id: the compact form of an ordered map from integral id to
// coefficient. Every walk over an Equation runs in ascending id order, so the
// results equal those of an ordered-map implementation term for term.
#pragma once

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillon {

using Id = std::int32_t;

template <class C> using Term = std::pair<Id, C>;
template <class C> using Equation = std::vector<Term<C>>;
template <class C> using System = std::vector<Equation<C>>;
template <class C> using Block = std::pair<Id, System<C>>;
template <class C> using PivotRow = std::pair<Id, Equation<C>>;

// The row operation of a Coefficient, specialised next to the Coefficient.
//
// bool reduce(Equation<C>& out, const Equation<C>& e, const Equation<C>& p,
//             Id k, std::vector<Id>* fresh)
//   reads:   e, which holds k; the pivot equation p (need not hold k)
//   writes:  out := (a*e - b*p) without k, normalised; when fresh is not
//            null, appends the ids of out that e did not hold
//   returns: false when the reduction has no terms (the Equation is dropped)
// out is never e or p. The object may keep scratch storage between calls.
// A kernel may add an overload taking e as an rvalue, free to take e's
// coefficients, provided it leaves e unchanged whenever it returns false.
template <class C> struct pivot_kernel;

template <class C>
concept Coefficient =
    std::default_initializable<C> && std::copy_constructible<C> &&
    std::is_nothrow_move_constructible_v<C> &&
    requires(pivot_kernel<C> &ker, Equation<C> &out, const Equation<C> &e, Id k,
             std::vector<Id> *fresh) {
        { ker.reduce(out, e, e, k, fresh) } -> std::same_as<bool>;
    };

// Position of id k in e, or e.end() when e lacks k.
template <class C> auto eq_find(const Equation<C> &e, Id k)
{
    // Elimination mostly asks for the leading id.
    if (!e.empty() && e.front().first == k)
        return e.begin();
    auto it = std::lower_bound(e.begin(), e.end(), k,
                               [](const Term<C> &t, Id key) { return t.first < key; });
    return (it != e.end() && it->first == k) ? it : e.end();
}

template <class C> bool eq_has(const Equation<C> &e, Id k) { return eq_find(e, k) != e.end(); }

// The terms of e moved into a new Equation of exactly their number (e keeps
// its storage for reuse): many reductions may wait in their Blocks at once.
template <class C> Equation<C> eq_fitted(Equation<C> &e)
{
    return Equation<C>(std::make_move_iterator(e.begin()), std::make_move_iterator(e.end()));
}

// eq_sub_lead_with: reads e and p, which share their leading id; writes
// out := e + scaled(p) without that id, where scaled(c) is the fixed multiple
// of a coefficient of p and add(x, y) the sum of two coefficients; sums that
// vanish are left out, every other term kept. Returns false when nothing is
// left. out keeps its storage when large enough.
template <class C, class Scaled, class Add>
bool eq_sub_lead_with(Equation<C> &out, const Equation<C> &e, const Equation<C> &p,
                      Scaled scaled, Add add)
{
    assert(!e.empty() && !p.empty() && e.front().first == p.front().first);
    out.resize(e.size() + p.size() - 2);
    Term<C> *w = out.data();
    auto ie = e.begin() + 1, ip = p.begin() + 1;
    const auto ee = e.end(), pe = p.end();
    while (ie != ee && ip != pe) {
        if (ie->first < ip->first) {
            *w++ = *ie++;
        } else if (ip->first < ie->first) {
            *w++ = {ip->first, scaled(ip->second)};
            ++ip;
        } else {
            const C v = add(ie->second, scaled(ip->second));
            if (!v.is_zero())
                *w++ = {ie->first, v};
            ++ie;
            ++ip;
        }
    }
    for (; ie != ee; ++ie)
        *w++ = *ie;
    for (; ip != pe; ++ip)
        *w++ = {ip->first, scaled(ip->second)};
    out.resize(static_cast<std::size_t>(w - out.data()));
    return !out.empty();
}

// No-op interruption check, for callers that cannot be interrupted.
struct no_poll {
    void operator()() const noexcept {}
};

} // namespace quillon
