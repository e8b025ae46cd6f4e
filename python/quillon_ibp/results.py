"""Reading master integrals off solver results."""


def masters(result_rows, targets=None):
    """Master integrals of a reduction.

    result_rows: solver output, a sequence of (pivot_id, dict id -> coeff).
    With targets=None: every id that appears in some row and is the pivot of no
    row.  Otherwise: the masters the target ids reduce to -- the non-pivot ids
    of the targets' rows, and each target that is the pivot of no row itself.
    Returns a sorted list of ids.
    """
    rows = {p: row for p, row in result_rows}
    if targets is None:
        found = {i for row in rows.values() for i in row}
        return sorted(found - rows.keys())
    out = set()
    for t in targets:
        row = rows.get(t)
        if row is None:
            out.add(t)
        else:
            out.update(i for i in row if i not in rows)
    return sorted(out)
