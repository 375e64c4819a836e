#!/usr/bin/env bash
# Differential correction and family generation against the numpy/scipy corrector and walks:
# builds the module incrementally into build/test (or takes it from $ORVIK_MODULE_DIR), then runs
# bench_periodic.py and bench_families.py with the same arguments.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${ORVIK_MODULE_DIR:-}" ]; then
  scripts/build_tests.sh >/dev/null
fi
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" .venv/bin/python bench/periodic/bench_periodic.py "$@"
echo
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" .venv/bin/python bench/periodic/bench_families.py "$@"
echo
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" .venv/bin/python bench/periodic/bench_planar.py "$@"
