// FlintPoly: a univariate polynomial in x with integer coefficients, owning
// one FLINT fmpz_poly. A value type: copies are deep; a move steals the
// polynomial and leaves the source as the zero polynomial.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <flint/flint.h>
#include <flint/fmpz.h>
#include <flint/fmpz_poly.h>

#include "symbolic/flint_memory.hpp"

namespace quillon {

class FlintPoly {
  public:
    FlintPoly() noexcept { fmpz_poly_init(p_); }

    // The constant c.
    explicit FlintPoly(std::int32_t c)
    {
        fmpz_poly_init(p_);
        fmpz_poly_set_si(p_, static_cast<slong>(c));
    }

    // sum of coeffs[i] x^i.
    explicit FlintPoly(std::vector<std::int64_t> coeffs)
    {
        fmpz_poly_init(p_);
        for (std::size_t i = 0; i < coeffs.size(); ++i)
            fmpz_poly_set_coeff_si(p_, static_cast<slong>(i), static_cast<slong>(coeffs[i]));
    }

    FlintPoly(const FlintPoly &o)
    {
        fmpz_poly_init(p_);
        fmpz_poly_set(p_, o.p_);
    }

    FlintPoly(FlintPoly &&o) noexcept
    {
        *p_ = *o.p_;
        fmpz_poly_init(o.p_);
    }

    FlintPoly &operator=(const FlintPoly &o)
    {
        if (this != &o)
            fmpz_poly_set(p_, o.p_);
        return *this;
    }

    FlintPoly &operator=(FlintPoly &&o) noexcept
    {
        fmpz_poly_swap(p_, o.p_);
        return *this;
    }

    ~FlintPoly() { flint_poly_release(p_); }

    friend FlintPoly operator*(const FlintPoly &a, const FlintPoly &b)
    {
        FlintPoly r;
        fmpz_poly_mul(r.p_, a.p_, b.p_);
        return r;
    }

    friend FlintPoly operator-(const FlintPoly &a, const FlintPoly &b)
    {
        FlintPoly r;
        fmpz_poly_sub(r.p_, a.p_, b.p_);
        return r;
    }

    // Quotient, remainder discarded. The divisor must not be zero.
    friend FlintPoly operator/(const FlintPoly &a, const FlintPoly &b)
    {
        FlintPoly r;
        fmpz_poly_div(r.p_, a.p_, b.p_);
        return r;
    }

    // Greatest common divisor with non-negative leading coefficient.
    friend FlintPoly gcd(const FlintPoly &a, const FlintPoly &b)
    {
        FlintPoly r;
        fmpz_poly_gcd(r.p_, a.p_, b.p_);
        return r;
    }

    bool is_zero() const noexcept { return fmpz_poly_length(p_) == 0; }
    bool is_one() const noexcept { return fmpz_poly_is_one(p_); }

    // Coefficients of x^0 .. x^(len-1) as machine integers; exact only where
    // they fit (see length() and coeff() for exact access).
    std::vector<std::int64_t> get_coeffs() const
    {
        std::vector<std::int64_t> out(static_cast<std::size_t>(fmpz_poly_length(p_)));
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = fmpz_poly_get_coeff_si(p_, static_cast<slong>(i));
        return out;
    }

    std::size_t length() const noexcept { return static_cast<std::size_t>(fmpz_poly_length(p_)); }
    const fmpz *coeff(std::size_t i) const noexcept { return p_->coeffs + i; }

    // FLINT's pretty form in the variable x.
    std::string to_string() const
    {
        char *s = fmpz_poly_get_str_pretty(p_, "x");
        std::string out(s);
        flint_free(s);
        return out;
    }

    fmpz_poly_struct *raw() noexcept { return p_; }
    const fmpz_poly_struct *raw() const noexcept { return p_; }

  private:
    fmpz_poly_t p_;
};

} // namespace quillon
