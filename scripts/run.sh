#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs the main job: the exact reduction of the
# double box in d and t with progress output. Arguments go to
# examples/reduce_exact.py (--help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/reduce_exact.py "$@"
