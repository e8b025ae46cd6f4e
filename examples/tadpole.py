"""The one-loop massive tadpole, written out by hand and solved symbolically.

T(a) = int d^dk / (k^2 - m^2)^a obeys, with m^2 = 1, the IBP relation
    (d - 2a) T(a) - 2a T(a+1) = 0,
so every T(a) reduces to the master T(1). Ids give the most complex integral
(largest a) the smallest id, as the elimination removes smallest ids first.
"""

from quillon import FlintPoly, solve_ibps

A_MAX = 5


def tid(a):
    return A_MAX + 1 - a  # T(A_MAX + 1) -> 0, ..., T(1) -> A_MAX


eqs = [{tid(a): FlintPoly([-2 * a, 1]), tid(a + 1): FlintPoly(-2 * a)} for a in range(1, A_MAX + 1)]
rows = solve_ibps(eqs, verbose=True)
print()
for pivot, row in rows:
    a = A_MAX + 1 - pivot
    rhs = ", ".join(f"T({A_MAX + 1 - i}): {c}" for i, c in row.items() if i != pivot)
    print(f"T({a}) * ({row[pivot]}) + [{rhs}] = 0")
