// Rational functions of several variables over Z_p from their values, with
// known total degrees: the numerator and denominator are dense polynomials of
// those degrees, whose coefficients solve num(x_k) - f_k*den(x_k) = 0 at the
// sample points (FLINT's nmod_mat_nullspace). With coprime num and den of
// exactly those degrees the solutions are one line; it is normalised by the
// denominator's largest monomial.
//
// Monomials are in graded lexicographic order (total degree, then exponent
// tuple), so the monomials of degree <= D are a prefix of those of D+1.
#pragma once

#include <cstdint>
#include <vector>

#include <flint/nmod_mat.h>

#include "finite_field/mod_word.hpp"

namespace quillon {

// Exponent tuples of total degree <= D in n variables, graded lex ascending.
inline std::vector<std::vector<std::uint32_t>> monomials_upto(unsigned n, unsigned D)
{
    std::vector<std::vector<std::uint32_t>> out;
    std::vector<std::uint32_t> e(n);
    for (unsigned d = 0; d <= D; ++d) {
        // Tuples with sum d, lex ascending: recursive fill from the first slot.
        auto rec = [&](auto &&self, unsigned v, unsigned left) -> void {
            if (v + 1 == n) {
                e[v] = left;
                out.push_back(e);
                return;
            }
            for (unsigned k = 0; k <= left; ++k) {
                e[v] = k;
                self(self, v + 1, left - k);
            }
        };
        rec(rec, 0, d);
    }
    return out;
}

inline std::size_t binomial_count(unsigned n, unsigned D)
{
    // C(D + n, n): monomials of degree <= D in n variables.
    std::size_t c = 1;
    for (unsigned k = 1; k <= n; ++k)
        c = c * (D + k) / k;
    return c;
}

// ansatz_fit: reads the monomial values mono (n_pts rows of n_mono), the
// function's values f (n_pts), the degree bounds dn, dd; writes coef := num
// coefficients (C(dn+n, n)) then den coefficients up to its largest nonzero
// monomial, that one being 1; returns the number of den coefficients, or 0
// when the points do not determine one solution.
inline std::size_t ansatz_fit(const WordField &F, unsigned n, const std::vector<ModWord> &mono,
                              std::size_t n_mono, const std::vector<ModWord> &f, unsigned dn,
                              unsigned dd, std::vector<std::uint64_t> &coef)
{
    const std::size_t cn = binomial_count(n, dn), cd = binomial_count(n, dd), u = cn + cd;
    const std::size_t rows = f.size();
    if (rows + 1 < u)
        return 0;
    nmod_mat_t A, X;
    nmod_mat_init(A, static_cast<slong>(rows), static_cast<slong>(u), F.p);
    nmod_mat_init(X, static_cast<slong>(u), static_cast<slong>(u), F.p);
    for (std::size_t k = 0; k < rows; ++k) {
        const ModWord *m = &mono[k * n_mono];
        const ModWord nf = F.neg(f[k]);
        for (std::size_t i = 0; i < cn; ++i)
            nmod_mat_set_entry(A, static_cast<slong>(k), static_cast<slong>(i), m[i].residue());
        for (std::size_t i = 0; i < cd; ++i)
            nmod_mat_set_entry(A, static_cast<slong>(k), static_cast<slong>(cn + i),
                               F.mul(nf, m[i]).residue());
    }
    const slong nullity = nmod_mat_nullspace(X, A);
    std::size_t n_den = 0;
    if (nullity == 1) {
        std::size_t last = cd;
        for (std::size_t i = cd; i-- > 0;)
            if (nmod_mat_entry(X, static_cast<slong>(cn + i), 0) != 0) {
                last = i;
                break;
            }
        if (last < cd) {
            const ModWord s = F.inv(ModWord::raw(nmod_mat_entry(X, static_cast<slong>(cn + last), 0)));
            coef.clear();
            for (std::size_t i = 0; i <= cn + last; ++i)
                coef.push_back(F.mul(ModWord::raw(nmod_mat_entry(X, static_cast<slong>(i), 0)), s).residue());
            n_den = last + 1;
        }
    }
    nmod_mat_clear(A);
    nmod_mat_clear(X);
    return n_den;
}

} // namespace quillon
