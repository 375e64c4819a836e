#!/usr/bin/env bash
# Restricted-problem propagation against scipy's DOP853 and Boost.Odeint's RKF78, in one run:
# installs Boost's headers when missing (a peer of the benchmark only), compiles peers_native (our
# core and odeint, project flags) and quad_reference, builds the module incrementally into
# build/test (or takes it from $ORVIK_MODULE_DIR), then runs bench_peers.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! dpkg -s libboost-dev >/dev/null 2>&1; then
  apt-get install -y libboost-dev >/dev/null || { apt-get update >/dev/null && apt-get install -y libboost-dev >/dev/null; }
fi
out=build/bench-restricted
mkdir -p "$out"
g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc bench/restricted/peers_native.cpp \
  src/core/restricted/*.cpp src/core/ode/butcher_tables.cpp src/core/support/format.cpp \
  -o "$out/peers_native"
# GNU mode for the __float128 type behind Boost's float128.
g++ -std=gnu++23 -O2 -Wall -Wextra bench/restricted/quad_reference.cpp -lquadmath -o "$out/quad_reference"
if [ -z "${ORVIK_MODULE_DIR:-}" ]; then
  scripts/build_tests.sh >/dev/null
fi
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" .venv/bin/python bench/restricted/bench_peers.py \
  --native "$out/peers_native" --reference "$out/quad_reference" "$@"
