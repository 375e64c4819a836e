#!/usr/bin/env bash
# Sets up, builds incrementally, and runs every test: the native suite, then the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build_tests.sh
build/test/native_tests --gtest_brief=1
PYTHONPATH="$PWD/build/test:$PWD/tests/fixtures" .venv/bin/python -m pytest -q tests/python "$@"
