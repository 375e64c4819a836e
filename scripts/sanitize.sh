#!/usr/bin/env bash
# Builds the module and the native suite under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs both suites (the interpreter itself is not instrumented, so the runtime is preloaded).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/cmake --preset sanitize -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
.venv/bin/cmake --build build/sanitize
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ORVIK_SANITIZE=1  # the toolkit copy is loaded without deep binding here
build/sanitize/native_tests --gtest_brief=1
ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  PYTHONPATH="$PWD/build/sanitize:$PWD/tests/fixtures" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python "$@"
