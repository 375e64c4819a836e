#!/usr/bin/env bash
# ODE benchmark: builds kepler_native (the core's solve_ivp with a native right-hand side), then
# compares it and solve_ivp_py with scipy's DOP853 (bench_solve_ivp.py). The module is taken from
# $ORVIK_MODULE_DIR, or built incrementally into build/test when that is unset.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-ode
mkdir -p "$out"
g++ -std=c++23 -O2 -ffp-contract=off -Wall -Wextra -Isrc bench/ode/kepler_native.cpp \
  src/core/ode/solve_ivp.cpp src/core/ode/butcher_tables.cpp src/core/support/format.cpp \
  -o "$out/kepler_native"
if [ -z "${ORVIK_MODULE_DIR:-}" ]; then
  scripts/build_tests.sh >/dev/null
fi
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" .venv/bin/python bench/ode/bench_solve_ivp.py \
  --native "$out/kepler_native" "$@"
