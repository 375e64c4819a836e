#!/usr/bin/env bash
# Centre-manifold benchmark: builds fft_native (the core's FFT, project flags), builds the module
# incrementally into build/test (or takes it from $ORVIK_MODULE_DIR), then runs
# bench_center_manifold.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-normal-form
mkdir -p "$out"
g++ -std=c++23 -O2 -ffp-contract=off -Wall -Wextra -Isrc -I/usr/include/eigen3 bench/normal_form/fft_native.cpp \
  src/core/normal_form/complex_fft.cpp -o "$out/fft_native"
if [ -z "${ORVIK_MODULE_DIR:-}" ]; then
  scripts/build_tests.sh >/dev/null
fi
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" OPENBLAS_NUM_THREADS=1 .venv/bin/python \
  bench/normal_form/bench_center_manifold.py --fft-native "$out/fft_native" "$@"
