// ModWord: a residue modulo a word-size prime p < 2^63 chosen at run time,
// the coefficient of sampling (many points, many primes). The modulus is
// per thread (WordScope); a pivot kernel reads it once when it is
// made, so the elimination loops work on local copies.
//
// Arithmetic is FLINT's: products through the precomputed inverse of p
// (n_mulmod2_preinv), inverses by n_invmod, primality by n_is_prime.
#pragma once

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <flint/ulong_extras.h>

#include "core/equation.hpp"

namespace quillon {

// A residue in 0..p-1; the modulus lives in WordField.
class ModWord {
  public:
    constexpr ModWord() noexcept = default;
    static constexpr ModWord raw(std::uint64_t v) noexcept
    {
        ModWord m;
        m.v_ = v;
        return m;
    }
    constexpr std::uint64_t residue() const noexcept { return v_; }
    constexpr bool is_zero() const noexcept { return v_ == 0; }
    friend constexpr bool operator==(ModWord, ModWord) noexcept = default;

  private:
    std::uint64_t v_ = 0;
};

static_assert(sizeof(ModWord) == 8);

// Arithmetic modulo one prime p, 2 < p < 2^63.
struct WordField {
    ulong p = 0, pinv = 0;

    WordField() = default;
    explicit WordField(ulong prime) : p(prime), pinv(n_preinvert_limb(prime))
    {
        if (prime < 3 || prime >= (ulong(1) << 63) || !n_is_prime(prime))
            throw std::invalid_argument("modulus must be a prime between 3 and 2^63");
    }

    ModWord mul(ModWord a, ModWord b) const noexcept
    {
        return ModWord::raw(n_mulmod2_preinv(a.residue(), b.residue(), p, pinv));
    }
    ModWord add(ModWord a, ModWord b) const noexcept
    {
        return ModWord::raw(n_addmod(a.residue(), b.residue(), p));
    }
    ModWord sub(ModWord a, ModWord b) const noexcept
    {
        return ModWord::raw(n_submod(a.residue(), b.residue(), p));
    }
    ModWord neg(ModWord a) const noexcept { return ModWord::raw(n_negmod(a.residue(), p)); }
    // The inverse of a, and 0 for a = 0.
    ModWord inv(ModWord a) const noexcept
    {
        return a.is_zero() ? ModWord() : ModWord::raw(n_invmod(a.residue(), p));
    }
    // The residue of an unsigned or signed 64-bit integer.
    ModWord from_u64(std::uint64_t a) const noexcept { return ModWord::raw(a % p); }
    ModWord from_i64(std::int64_t a) const noexcept
    {
        const std::uint64_t m = a < 0 ? (0 - static_cast<std::uint64_t>(a)) % p
                                      : static_cast<std::uint64_t>(a) % p;
        return ModWord::raw(a < 0 && m != 0 ? p - m : m);
    }

    // The modulus of ModWord arithmetic on this thread (p == 0: none set).
    static WordField &current() noexcept
    {
        static thread_local WordField f;
        return f;
    }

};

// Sets this thread's modulus for a scope, restoring the previous one.
class WordScope {
  public:
    explicit WordScope(ulong prime) : saved_(WordField::current())
    {
        WordField::current() = WordField(prime);
    }
    ~WordScope() { WordField::current() = saved_; }
    WordScope(const WordScope &) = delete;
    WordScope &operator=(const WordScope &) = delete;

  private:
    WordField saved_;
};

// The i-th prime below 2^63 counted downwards (i = 0: the largest).
inline ulong word_prime(unsigned i)
{
    ulong q = (ulong(1) << 63) - 1;
    for (;; q -= 2)
        if (n_is_prime(q) && i-- == 0)
            return q;
}

// out := e - b*p without their common leading id, where p's leading
// coefficient is 1 and b is e's; sums that vanish are left out. Products by
// the fixed b go through Shoup's precomputed quotient. Returns false when
// nothing is left; out keeps its storage when large enough.
inline bool word_sub_lead(Equation<ModWord> &out, const Equation<ModWord> &e,
                          const Equation<ModWord> &p, const WordField &F)
{
    assert(!e.empty() && !p.empty() && e.front().first == p.front().first);
    assert(p.front().second == ModWord::raw(1));
    const ulong nb = F.neg(e.front().second).residue();
    const ulong nbq = n_mulmod_precomp_shoup(nb, F.p);
    auto mul = [&](ModWord x) { return ModWord::raw(n_mulmod_shoup(nb, x.residue(), nbq, F.p)); };
    out.resize(e.size() + p.size() - 2);
    Term<ModWord> *w = out.data();
    auto ie = e.begin() + 1, ip = p.begin() + 1;
    const auto ee = e.end(), pe = p.end();
    while (ie != ee && ip != pe) {
        if (ie->first < ip->first) {
            *w++ = *ie++;
        } else if (ip->first < ie->first) {
            *w++ = {ip->first, mul(ip->second)};
            ++ip;
        } else {
            const ModWord v = F.add(ie->second, mul(ip->second));
            if (!v.is_zero())
                *w++ = {ie->first, v};
            ++ie;
            ++ip;
        }
    }
    for (; ie != ee; ++ie)
        *w++ = *ie;
    for (; ip != pe; ++ip)
        *w++ = {ip->first, mul(ip->second)};
    out.resize(static_cast<std::size_t>(w - out.data()));
    return !out.empty();
}

// Scales e (not empty) so its leading coefficient is 1.
inline void word_make_monic(Equation<ModWord> &e, const WordField &F)
{
    if (e.front().second == ModWord::raw(1))
        return;
    const ulong s = F.inv(e.front().second).residue();
    const ulong sq = n_mulmod_precomp_shoup(s, F.p);
    for (auto &t : e)
        t.second = ModWord::raw(n_mulmod_shoup(s, t.second.residue(), sq, F.p));
}

// Row operation of ModWord: out := (a*e - b*p) without k, a = p[k], b = e[k],
// zero terms dropped (every entry that vanishes, not only cancellations),
// then scaled so its leading coefficient is 1. Sampling uses it: a
// coefficient that vanishes at a point is an absent entry there.
template <> struct pivot_kernel<ModWord> {
    using Eq = Equation<ModWord>;
    WordField F = WordField::current();

    pivot_kernel() { assert(F.p != 0 && "a WordScope must be set"); }

    // reads e (holds k) and p (must hold k with a non-zero coefficient);
    // writes out; returns false when nothing is left. Throws
    // std::out_of_range when p lacks k.
    bool reduce(Eq &out, const Eq &e, const Eq &p, Id k, std::vector<Id> *fresh)
    {
        auto itb = eq_find(e, k);
        assert(itb != e.end());
        auto ita = eq_find(p, k);
        if (ita == p.end())
            throw std::out_of_range("map::at:  key not found");
        const ModWord a = ita->second, nb = F.neg(itb->second);

        out.clear();
        out.reserve(e.size() + p.size());
        auto ie = e.begin(), ip = p.begin();
        const auto ee = e.end(), pe = p.end();
        while (ie != ee || ip != pe) {
            if (ip == pe || (ie != ee && ie->first < ip->first)) {
                if (ie->first != k) {
                    const ModWord v = F.mul(a, ie->second);
                    if (!v.is_zero())
                        out.emplace_back(ie->first, v);
                }
                ++ie;
            } else if (ie == ee || ip->first < ie->first) {
                if (ip->first != k) {
                    const ModWord v = F.mul(nb, ip->second);
                    if (!v.is_zero()) {
                        out.emplace_back(ip->first, v);
                        if (fresh)
                            fresh->push_back(ip->first);
                    }
                }
                ++ip;
            } else {
                if (ie->first != k) {
                    const ModWord v = F.add(F.mul(a, ie->second), F.mul(nb, ip->second));
                    if (!v.is_zero())
                        out.emplace_back(ie->first, v);
                }
                ++ie;
                ++ip;
            }
        }
        if (out.empty())
            return false;
        const ModWord s = F.inv(out.front().second);
        for (auto &t : out)
            t.second = F.mul(t.second, s);
        return true;
    }
};

} // namespace quillon
