// Whole solve of the finite-field module without progress text.
//
// Once zero coefficients are gone, the rows that solve_ibps returns are fixed
// by the row space alone, whatever pivot equations the elimination uses:
// every row of the fully reduced echelon form with leading coefficient 1,
// except where the plain algorithm never touches a row. That happens for the
// first input Equation E with smallest id k when E holds no other pivot; the
// row of k is then E as given, the reduced row times E's leading coefficient.
// So this solve may choose its pivot equations to keep fill-in low.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/elimination.hpp"
#include "finite_field/mod_int.hpp"
#include "finite_field/pivot.hpp"

namespace quillon {

namespace detail {

// x * w modulo P for a fixed w, by Shoup's method: wq = floor(w * 2^32 / P)
// is computed once per multiplier; then one product gives the quotient up to
// one, and a conditional subtraction the residue.
struct shoup_mul {
    std::uint64_t w, wq;
    explicit shoup_mul(ModInt m) noexcept
        : w(static_cast<std::uint64_t>(m.residue())), wq((w << 32) / ModInt::P)
    {
    }
    ModInt operator()(ModInt x) const noexcept
    {
        const std::uint64_t v = static_cast<std::uint64_t>(x.residue());
        const std::uint64_t q = (v * wq) >> 32;
        std::uint64_t r = v * w - q * ModInt::P;
        if (r >= static_cast<std::uint64_t>(ModInt::P))
            r -= ModInt::P;
        return ModInt::from_residue(static_cast<std::int32_t>(r));
    }
};

// out := e - b*p without their common leading id, where p is monic and b is
// e's leading coefficient; sums that vanish are left out. Returns false when
// nothing is left. out keeps its storage when large enough.
inline bool eq_sub_lead(Equation<ModInt> &out, const Equation<ModInt> &e, const Equation<ModInt> &p)
{
    assert(p.front().second == ModInt(1));
    const shoup_mul nb(-e.front().second);
    return eq_sub_lead_with(out, e, p, nb, [](ModInt x, ModInt y) {
        std::int32_t v = x.residue() + y.residue();
        return ModInt::from_residue(v >= ModInt::P ? v - ModInt::P : v);
    });
}

// Scales e so its leading coefficient is 1; returns the old one.
inline ModInt eq_make_monic(Equation<ModInt> &e)
{
    const ModInt c = e.front().second;
    if (c != ModInt(1)) {
        const shoup_mul s(c.inverse());
        for (auto &t : e)
            t.second = s(t.second);
    }
    return c;
}

} // namespace detail

// gauss_fwd_sweep: reads S (consumed; no zero coefficients); returns an
// echelon basis of the row space, one row per pivot, largest pivot first,
// each with leading coefficient 1, and writes into `lead` the old leading
// coefficient of each row that is an input Equation E as described above.
//
// Blocks are taken in ascending key, each once: a reduction lands in a Block
// of larger key, so every Block is complete when its turn comes. The pivot
// equation of a Block is its first input Equation when it has one (input
// equations are short and sparse), otherwise its shortest Equation; it is
// made monic and the others are reduced by it without scaling.
template <class Poll>
std::vector<PivotRow<ModInt>> gauss_fwd_sweep(System<ModInt> S,
                                              std::unordered_map<Id, ModInt> &lead, Poll &poll)
{
    std::unordered_map<Id, std::size_t> slot_of;
    std::deque<System<ModInt>> members;
    std::vector<bool> has_input;
    std::priority_queue<Id, std::vector<Id>, std::greater<Id>> pending;
    slot_of.reserve(S.size());
    auto block_of = [&](Id key) -> System<ModInt> & {
        auto [it, added] = slot_of.try_emplace(key, members.size());
        if (added) {
            members.emplace_back();
            has_input.push_back(false);
            pending.push(key);
        }
        return members[it->second];
    };
    // All input Equations first, in input order: the first Equation of a
    // Block that has one is its first input Equation.
    for (auto &e : S)
        if (!e.empty()) {
            const Id key = e.front().first;
            block_of(key).push_back(std::move(e));
            has_input[slot_of.find(key)->second] = true;
        }
    S = System<ModInt>();

    Equation<ModInt> r;
    std::vector<PivotRow<ModInt>> rows;
    rows.reserve(members.size());
    while (!pending.empty()) {
        const Id k = pending.top();
        pending.pop();
        const std::size_t slot = slot_of.find(k)->second;
        auto &B = members[slot];
        if (has_input[slot]) {
            lead.emplace(k, detail::eq_make_monic(B[0]));
        } else {
            std::size_t best = 0;
            for (std::size_t i = 1; i < B.size(); ++i)
                if (B[i].size() < B[best].size())
                    best = i;
            std::swap(B[0], B[best]);
            detail::eq_make_monic(B[0]);
        }
        for (std::size_t i = 1; i < B.size(); ++i) {
            const bool kept = detail::eq_sub_lead(r, B[i], B[0]);
            B[i] = Equation<ModInt>();
            poll();
            if (!kept)
                continue;
            const Id key = r.front().first;
            assert(key > k);
            block_of(key).push_back(eq_fitted(r));
        }
        rows.emplace_back(k, std::move(B[0]));
        B = System<ModInt>();
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

// solve_ibps for ModInt: reads S (consumed); returns what solve_ibps returns.
// With verbose the plain run (its progress text follows that path), and so for
// small systems.
template <class Poll = no_poll>
std::vector<PivotRow<ModInt>> solve_ibps_field(System<ModInt> S, bool verbose, Poll &&poll = Poll{})
{
    // Small systems: the plain run is as fast (less set-up).
    constexpr std::size_t min_sweep = 500;
    if (verbose || S.size() < min_sweep)
        return solve_ibps(std::move(S), verbose, poll);
    system_drop_zeros(S);
    std::unordered_map<Id, ModInt> lead;
    auto rows = gauss_fwd_sweep(std::move(S), lead, poll);
    // A row that is an input Equation E holding no other pivot is left alone
    // by back substitution; the plain algorithm returns it as given.
    std::unordered_map<Id, ModInt> restore;
    {
        std::unordered_set<Id> pivots;
        pivots.reserve(rows.size());
        for (const auto &row : rows)
            pivots.insert(row.first);
        for (const auto &[k, row] : rows) {
            auto it = lead.find(k);
            if (it == lead.end())
                continue;
            bool alone = true;
            for (std::size_t i = 1; alone && i < row.size(); ++i)
                alone = !pivots.count(row[i].first);
            if (alone)
                restore.emplace(k, it->second);
        }
    }
    lead = {};
    rows = gauss_bwd_elim(std::move(rows), false, poll);
    // Every other row is its fully reduced row with leading coefficient 1:
    // the pivot equations were made monic, and so is every reduction.
    for (auto &[k, row] : rows) {
        assert(!row.empty() && row.front().first == k && row.front().second == ModInt(1));
        if (auto it = restore.find(k); it != restore.end()) {
            const detail::shoup_mul c(it->second);
            for (auto &t : row)
                t.second = c(t.second);
        }
    }
    return rows;
}

} // namespace quillon
