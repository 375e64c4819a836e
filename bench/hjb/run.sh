#!/usr/bin/env bash
# HJB benchmark: the march alone (native, one thread), then whole solves of the module against the
# numpy transcription and hj_reachability. The peer lives in a scratch environment
# ($HJB_BENCH_VENV, default /work/scratch/hjb-bench), created with hj_reachability when missing.
# The module is taken from $ORVIK_MODULE_DIR, or built incrementally into build/test when unset.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=${HJB_BENCH_VENV:-/work/scratch/hjb-bench}
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q numpy hj_reachability==0.7.0
fi
out=build/bench-hjb
mkdir -p "$out"
g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc bench/hjb/march_native.cpp \
  src/core/hjb/grid.cpp src/core/hjb/upwind.cpp src/core/hjb/recorder.cpp src/core/support/format.cpp \
  src/core/support/stderr_line.cpp -o "$out/march_native"
"$out/march_native"
echo
if [ -z "${ORVIK_MODULE_DIR:-}" ]; then
  scripts/build_tests.sh >/dev/null
fi
PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" "$venv/bin/python" bench/hjb/bench_hjb.py "$@"
