"""Where the time of quillon.solve_ibps goes, by perf sampling (cpu-clock).

Run as a script it is the profiled child: it builds one system, reports
"ready", waits for a line on stdin, then solves it `repeats` times. The parent
(profile()) attaches `perf record -p` only after the system is built, so the
generator's Python time stays out of the profile.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

_HERE = os.path.dirname(os.path.abspath(__file__))

# Symbol patterns, first match wins. Without call graphs, a helper shared by
# several operations (e.g. scalar multiplication inside a pseudo-remainder)
# goes to the group its name suggests, so the split is rough.
_GROUPS = [
    ("gcd (incl. content, exact division)",
     re.compile(r"gcd|pseudo|content|divexact|_div|div_|fdiv|tdiv|cdiv|remainder|_rem")),
    ("products and differences",
     re.compile(r"mul|sub|add|neg|scalar|sqr|mpn_")),
    ("allocation, copies, clears",
     re.compile(r"malloc|free|calloc|realloc|consolidate|unlink_chunk|clear|init|fit_length|"
                r"_set|fmpz_set|memcpy|memmove|memset|normalise|demote|promote|max_bits|tls_get")),
]


def _group(dso, sym):
    if "python" in dso:
        return "Python interpreter (conversion, objects)"
    if dso.startswith("quillon"):
        return "quillon own code (maps, merge, convert)"
    if "stdc++" in dso:
        return "quillon own code (maps, merge, convert)"
    for name, pat in _GROUPS:
        if pat.search(sym):
            return name
    if "flint" in dso or "gmp" in dso:
        return "other FLINT/GMP"
    return "other"


def profile(family, r, s, repeats=5, python=sys.executable):
    """Returns ([(group, percent)], [(dso, symbol, percent)] of the top
    symbols), or None if perf cannot sample here."""
    if shutil.which("perf") is None:
        return None
    tmp = tempfile.mkdtemp(prefix="quillon-perf-")
    data = os.path.join(tmp, "perf.data")
    child = subprocess.Popen([python, os.path.abspath(__file__), family, str(r), str(s), str(repeats)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=_HERE)
    try:
        if child.stdout.readline().strip() != "ready":
            return None
        rec = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "1999",
                                "-o", data, "-p", str(child.pid)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import time
        time.sleep(0.5)  # let perf attach
        child.stdin.write("go\n")
        child.stdin.flush()
        child.wait()
        rec.wait(timeout=60)
        rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                              "--sort", "dso,sym"], capture_output=True, text=True)
    finally:
        if child.poll() is None:
            child.kill()
    groups = {}
    top = []
    for line in rep.stdout.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*)", line)
        if not m:
            continue
        if len(top) < 12:
            top.append((m.group(2), m.group(3).strip(), float(m.group(1))))
        g = _group(m.group(2), m.group(3))
        groups[g] = groups.get(g, 0.0) + float(m.group(1))
    shutil.rmtree(tmp, ignore_errors=True)
    if not groups:
        return None
    return sorted(groups.items(), key=lambda kv: -kv[1]), top


def _child(family, r, s, repeats):
    sys.path.insert(0, _HERE)
    import quillon
    import systems

    rows = systems.to_flint_rows(systems.ibp_system(family, r, s).symbolic(), quillon)
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(repeats):
        quillon.solve_ibps(rows, False)


if __name__ == "__main__":
    _child(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
