#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs the main job: reduce a real IBP family
# with progress output. Arguments go to examples/reduce_family.py (--help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/reduce_family.py "$@"
