#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs the test suite. The engine tests start
# real MPI and Dask workers here: missing either fails instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test mpi dask
export QUILLON_ENGINES_REQUIRED=1
.venv/bin/python -m pytest "$@"
