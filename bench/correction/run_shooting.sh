#!/usr/bin/env bash
# Multiple-shooting benchmarks on the module and core library of the test build
# (scripts/build_tests.sh): the linear algebra of one attempt natively, then one iteration from
# Python against a numpy/scipy transcription on one thread.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-shooting
mkdir -p "$out"
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/correction/bench_shooting_linalg.cpp build/test/liborvik_core.a \
  -ltbb -ldl -pthread -o "$out/bench_shooting_linalg"
"$out/bench_shooting_linalg"
echo
OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 PYTHONPATH="$PWD/build/test" \
  "${PYTHON:-.venv/bin/python}" bench/correction/bench_shooting.py
