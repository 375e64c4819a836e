#!/usr/bin/env bash
# Sets up, builds incrementally, and runs every test: the native suite, then the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build_tests.sh
# From the build directory: under CCACHE_BASEDIR the tests' __FILE__ paths are relative to it.
(cd build/test && ./native_tests --gtest_brief=1)
PYTHONPATH="$PWD/build/test:$PWD/tests/fixtures" .venv/bin/python -m pytest -q tests/python "$@"
