// Allocation failure inside FLINT or GMP: both abort the process by default.
// These allocators throw std::bad_alloc instead, which unwinds through the
// libraries' frames (built with unwind tables) to the caller, and the binding
// reports MemoryError. Same malloc/free underneath, so blocks allocated
// before installation are freed correctly.
//
// Clearing a polynomial may allocate too (FLINT caches freed big integers in
// a growing array), and a destructor must not throw. So once an allocation
// has failed, polynomials are released without the cache until the call that
// failed has unwound; and a clear that still meets a failed allocation draws
// on a small reserve kept for that purpose.
#pragma once

#include <cstdlib>
#include <malloc.h>
#include <new>

#include <flint/flint.h>
#include <flint/fmpz.h>
#include <flint/fmpz_poly.h>
#include <gmp.h>

namespace quillon {

namespace detail {

inline int flint_clearing = 0;   // > 0 while a polynomial is being cleared
inline bool flint_failed = false; // an allocation failed; unwinding
inline void *flint_reserve = nullptr;
inline constexpr std::size_t flint_reserve_size = std::size_t(1) << 20;

// Called on failure: true when the reserve was released for a retry.
inline bool flint_release_reserve()
{
    if (!flint_clearing || !flint_reserve)
        return false;
    std::free(flint_reserve);
    flint_reserve = nullptr;
    return true;
}

inline void flint_refill_reserve()
{
    if (!flint_reserve)
        flint_reserve = std::malloc(flint_reserve_size);
}

[[noreturn]] inline void flint_out_of_memory()
{
    if (flint_clearing)
        std::abort(); // nothing left to draw on, and no way to report it
    flint_failed = true;
    throw std::bad_alloc();
}

inline void *flint_alloc_or_throw(std::size_t n)
{
    void *p = std::malloc(n);
    while (!p && n) {
        if (!flint_release_reserve())
            flint_out_of_memory();
        p = std::malloc(n);
    }
    // After a failure the reserve is taken again as soon as memory allows.
    if (!flint_reserve && !flint_clearing) [[unlikely]]
        flint_refill_reserve();
    return p;
}

inline void *flint_calloc_or_throw(std::size_t n, std::size_t size)
{
    void *p = std::calloc(n, size);
    while (!p && n && size) {
        if (!flint_release_reserve())
            flint_out_of_memory();
        p = std::calloc(n, size);
    }
    return p;
}

inline void *flint_realloc_or_throw(void *old, std::size_t n)
{
    void *p = std::realloc(old, n);
    while (!p && n) {
        // A failed shrink keeps the old, larger block.
        if (old && n <= malloc_usable_size(old))
            return old;
        if (!flint_release_reserve())
            flint_out_of_memory();
        p = std::realloc(old, n);
    }
    return p;
}

inline void flint_free_block(void *p) { std::free(p); }

inline void *gmp_realloc_or_throw(void *old, std::size_t, std::size_t n)
{
    return flint_realloc_or_throw(old, n);
}

inline void gmp_free_block(void *p, std::size_t) { std::free(p); }

} // namespace detail

// Installs the throwing allocators in FLINT and GMP (process-wide).
inline void flint_memory_install()
{
    detail::flint_refill_reserve();
    __flint_set_memory_functions(detail::flint_alloc_or_throw, detail::flint_calloc_or_throw,
                                 detail::flint_realloc_or_throw, detail::flint_free_block);
    mp_set_memory_functions(detail::flint_alloc_or_throw, detail::gmp_realloc_or_throw,
                            detail::gmp_free_block);
}

// Releases p. After a failed allocation, big coefficients give their limbs
// straight back to GMP instead of entering FLINT's cache (which allocates);
// their small headers stay with FLINT unused.
inline void flint_poly_release(fmpz_poly_struct *p) noexcept
{
    ++detail::flint_clearing;
    if (!detail::flint_failed) {
        fmpz_poly_clear(p);
    } else {
        for (slong i = 0; i < p->alloc; ++i)
            if (COEFF_IS_MPZ(p->coeffs[i]))
                mpz_clear(COEFF_TO_PTR(p->coeffs[i]));
        flint_free(p->coeffs);
    }
    --detail::flint_clearing;
}

// Allocates FLINT's thread-local block for the calling thread (any access to
// one of its thread-local variables does), so that an exhausted-memory error
// inside FLINT never meets a thread without it.
inline void flint_thread_prepare() noexcept
{
    volatile int n = flint_get_num_threads();
    (void)n;
}

// Spans one call into the library: whatever failed before is forgotten on
// entry, and on exit once the call's own values are released.
struct flint_call_scope {
    flint_call_scope() noexcept { detail::flint_failed = false; }
    ~flint_call_scope() { detail::flint_failed = false; }
    flint_call_scope(const flint_call_scope &) = delete;
    flint_call_scope &operator=(const flint_call_scope &) = delete;
};

} // namespace quillon
