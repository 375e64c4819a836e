#!/usr/bin/env bash
# Force-program benchmark: the native cost table (bench_forces.cpp, built with the core's force and
# SPICE sources into build/bench-forces), then third_body_acceleration against spiceypy on DE440.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-forces
mkdir -p "$out"
g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc -DORVIK_CSPICE_FILE='"liborvik_cspice.so"' \
  bench/forces/bench_forces.cpp src/core/forces/*.cpp src/core/spice/*.cpp src/core/support/format.cpp \
  -ldl -pthread -o "$out/bench_forces"
"$out/bench_forces"
echo
PYTHONPATH="$PWD/build/test" .venv/bin/python bench/forces/bench_third_body.py
