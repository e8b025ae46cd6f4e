// ModInt: a residue modulo the prime 1000003, four bytes, always in
// 0..1000002. Products of two residues stay below 2^40, so signed 64-bit
// arithmetic never overflows.
#pragma once

#include <cassert>
#include <cstdint>

namespace quillon {

class ModInt {
  public:
    static constexpr std::int32_t P = 1000003;

    constexpr ModInt() noexcept = default;

    // The least non-negative residue of a.
    constexpr explicit ModInt(std::int32_t a) noexcept : v_(a % P)
    {
        if (v_ < 0)
            v_ += P;
    }

    // A value already in 0..P-1, taken as it is.
    static constexpr ModInt from_residue(std::int32_t v) noexcept
    {
        assert(v >= 0 && v < P);
        return raw(v);
    }

    constexpr std::int32_t residue() const noexcept { return v_; }
    constexpr bool is_zero() const noexcept { return v_ == 0; }

    friend constexpr ModInt operator*(ModInt x, ModInt y) noexcept
    {
        return raw(static_cast<std::int32_t>(static_cast<std::int64_t>(x.v_) * y.v_ % P));
    }

    friend constexpr ModInt operator-(ModInt x, ModInt y) noexcept
    {
        std::int32_t d = x.v_ - y.v_;
        return raw(d < 0 ? d + P : d);
    }

    friend constexpr ModInt operator-(ModInt x) noexcept { return raw(x.v_ == 0 ? 0 : P - x.v_); }

    friend constexpr bool operator==(ModInt x, ModInt y) noexcept = default;

    // x^(P-2) by binary powering: the inverse of x, and 0 for x = 0.
    constexpr ModInt inverse() const noexcept
    {
        ModInt result = raw(1), base = *this;
        for (std::uint32_t e = P - 2; e != 0; e >>= 1) {
            if (e & 1)
                result = result * base;
            base = base * base;
        }
        return result;
    }

  private:
    static constexpr ModInt raw(std::int32_t v) noexcept
    {
        ModInt m;
        m.v_ = v;
        return m;
    }

    std::int32_t v_ = 0;
};

static_assert(sizeof(ModInt) == 4);
static_assert(ModInt(-1).residue() == 1000002 && ModInt(2147483647).residue() == 477206);
static_assert(ModInt(-2147483647 - 1).residue() == 522796);
static_assert(ModInt(2).inverse().residue() == 500002 && ModInt(0).inverse().residue() == 0);

} // namespace quillon
