#!/usr/bin/env bash
# Incremental build of the module with the test probe, and of the native test suite, in build/test.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/test
if [ ! -f "$dir/build.ninja" ]; then
  .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DORVIK_TEST_PROBE=ON -DORVIK_NATIVE_TESTS=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
.venv/bin/cmake --build "$dir"
