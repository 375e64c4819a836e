#!/usr/bin/env bash
# nsga2_sort_py against pymoo and pygmo, and the native ranking against moocore, in one run.
# The peers live in a scratch environment ($NSGA2_BENCH_VENV, default /work/scratch/nsga2-bench),
# created with pymoo 0.6.2 and pygmo 2.20 when missing. The module is taken from
# $ORVIK_MODULE_DIR, or built incrementally into build/test when that is unset.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=${NSGA2_BENCH_VENV:-/work/scratch/nsga2-bench}
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q --only-binary=:all: numpy pymoo==0.6.2 pygmo==2.20.0
fi
out=build/bench-nsga2
mkdir -p "$out"
g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc bench/nsga2/ranking_native.cpp \
  src/core/nsga2/sort.cpp -o "$out/ranking_native"
if [ -z "${ORVIK_MODULE_DIR:-}" ]; then
  scripts/build_tests.sh >/dev/null
fi
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" "$venv/bin/python" bench/nsga2/bench_sort.py \
  --native "$out/ranking_native" "$@"
