#!/usr/bin/env bash
# Low-thrust and Q-law benchmarks on the module of the test build (scripts/build_tests.sh).
# PYTHON may name an interpreter of a scratch environment that also has pyqlaw installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
PYTHONPATH="$PWD/build/test" "${PYTHON:-.venv/bin/python}" bench/correction/bench_lowthrust.py
if "${PYTHON:-.venv/bin/python}" -c "import pyqlaw" 2>/dev/null; then
  "${PYTHON:-.venv/bin/python}" bench/correction/bench_pyqlaw.py
fi
