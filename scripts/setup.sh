#!/usr/bin/env bash
# Sets up a machine for quillon: FLINT from apt when missing, a Python 3.13
# virtual environment in .venv, the build tools and the package itself.
# Usage: source-free; run as `bash scripts/setup.sh [extra...]` where extras
# are the optional dependency groups to install (test, bench).
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
    local root cand
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root)
        for cand in "$root"/versions/3.13.*/bin/python3.13; do
            [ -x "$cand" ] && { echo "$cand"; return; }
        done
    fi
    for cand in "$HOME"/.pyenv/versions/3.13.*/bin/python3.13 "$(command -v python3.13 || true)"; do
        [ -n "$cand" ] && [ -x "$cand" ] && { echo "$cand"; return; }
    done
    return 1
}

if [ ! -f /usr/include/flint/fmpz_poly.h ]; then
    echo "== installing FLINT (libflint-dev) from apt"
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libflint-dev >/dev/null
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    PY=$(find_python) || { echo "error: no Python 3.13 found (pyenv or python3.13)" >&2; exit 1; }
    echo "== creating .venv with $PY"
    rm -rf .venv
    "$PY" -m venv .venv
fi

extras=""
[ $# -gt 0 ] && extras="[$(IFS=,; echo "$*")]"
echo "== installing quillon$extras"
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0.2,<4" cmake ninja
.venv/bin/python -m pip install -q --no-build-isolation ".$extras"
