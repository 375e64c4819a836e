#!/usr/bin/env bash
# Transfer benchmarks: builds the module and the core library incrementally into build/test,
# compiles the native programs with the project's release flags against that library into
# build/bench-transfer, then runs the native programs and the Python peers.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-transfer
mkdir -p "$out"
flags=(-std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc -Ibench/transfer)
scripts/build_tests.sh >/dev/null
for program in bench_geometry bench_transfer_grid bench_low_energy; do
  g++ "${flags[@]}" "bench/transfer/$program.cpp" build/test/liborvik_core.a -ltbb -ldl -pthread -o "$out/$program"
done
export OPENBLAS_NUM_THREADS=1
echo "== one point, native, one thread"; "$out/bench_geometry"
echo; echo "== one point, peers"; PYTHONPATH=build/test .venv/bin/python bench/transfer/bench_geometry_peers.py
echo; echo "== 64-point grid"; "$out/bench_transfer_grid"
echo; echo "== low-energy patch, native"; "$out/bench_low_energy"
echo; echo "== low-energy patch, Python and numpy"; PYTHONPATH=build/test .venv/bin/python bench/transfer/bench_low_energy_peers.py
