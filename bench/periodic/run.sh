#!/usr/bin/env bash
# Differential correction against the numpy/scipy corrector: builds the module incrementally into
# build/test (or takes it from $ORVIK_MODULE_DIR), then runs bench_periodic.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${ORVIK_MODULE_DIR:-}" ]; then
  scripts/build_tests.sh >/dev/null
fi
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" .venv/bin/python bench/periodic/bench_periodic.py "$@"
