#!/usr/bin/env bash
# Radiation-pressure and drag benchmark: bench_srp_drag.cpp, built with the core's force and SPICE
# sources into build/bench-forces, against the cached lookups each evaluation needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-forces
mkdir -p "$out"
g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc -DORVIK_CSPICE_FILE='"liborvik_cspice.so"' \
  bench/forces/bench_srp_drag.cpp src/core/forces/*.cpp src/core/spice/*.cpp src/core/support/format.cpp \
  -ldl -pthread -o "$out/bench_srp_drag"
"$out/bench_srp_drag"
