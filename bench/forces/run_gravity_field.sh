#!/usr/bin/env bash
# Spherical-harmonic benchmark: bench_gravity_field.cpp, built with the core's force and SPICE
# sources into build/bench-forces, then the pyshtools and heyoka peers from a scratch environment
# ($BENCH_VENV, default /work/scratch/i20-bench) on the same coefficients.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-forces
venv=${BENCH_VENV:-/work/scratch/i20-bench}
mkdir -p "$out"
g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc -DORVIK_CSPICE_FILE='"liborvik_cspice.so"' \
  bench/forces/bench_gravity_field.cpp src/core/forces/*.cpp src/core/spice/*.cpp src/core/support/format.cpp \
  -ldl -pthread -o "$out/bench_gravity_field"
coefficients=()
if [ -x "$venv/bin/python" ]; then
  "$venv/bin/python" bench/forces/bench_gravity_peers.py --write "$out/egm2008_100.txt" && coefficients=("$out/egm2008_100.txt")
fi
"$out/bench_gravity_field" "${coefficients[@]}"
if [ -x "$venv/bin/python" ]; then
  PYTHONPATH="$PWD/build/test" "$venv/bin/python" bench/forces/bench_gravity_peers.py
fi
