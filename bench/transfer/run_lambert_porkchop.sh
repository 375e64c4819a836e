#!/usr/bin/env bash
# Lambert solver and porkchop grid benchmarks in one run: sets up the peers' environment (pykep
# 3.0.1 and lamberthub 1.0.0, never in the project's own), compiles the native program, builds the
# module incrementally into build/test (or takes it from $ORVIK_MODULE_DIR) and runs
# bench_lambert_native, bench_lambert_peers.py and bench_porkchop.py. The grid parts run on 4 CPUs.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-transfer
peers=${ORVIK_TRANSFER_PEERS:-$out/peers}
mkdir -p "$out"
if [ ! -x "$peers/bin/python" ]; then
  python3 -m venv "$peers"
  "$peers/bin/pip" install -q pykep==3.0.1 lamberthub==1.0.0 numpy scipy
fi
# pykep 3.0.1's wheel lacks the data files its package imports at start-up; empty ones suffice here.
tops="$("$peers/bin/python" -c 'import importlib.util, pathlib; print(pathlib.Path(importlib.util.find_spec("pykep").origin).parent / "trajopt" / "gym" / "tops")')"
mkdir -p "$tops"
for name in cr3bp twobody ss mee; do [ -f "$tops/_tops_$name.json" ] || echo '{}' > "$tops/_tops_$name.json"; done

g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc bench/transfer/bench_lambert_native.cpp \
  src/core/transfer/lambert.cpp src/core/transfer/porkchop.cpp src/core/support/format.cpp \
  src/core/support/parallel.cpp src/core/restricted/adaptive_t_eval_loop.cpp src/core/ode/butcher_tables.cpp \
  -ltbb -pthread -o "$out/bench_lambert_native"
if [ -z "${ORVIK_MODULE_DIR:-}" ]; then
  scripts/build_tests.sh >/dev/null
fi
export PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}"
"$out/bench_lambert_native" solve
taskset -c 0-3 "$out/bench_lambert_native" cells 1000
echo
"$peers/bin/python" bench/transfer/bench_lambert_peers.py "$@"
echo
taskset -c 0-3 "$peers/bin/python" bench/transfer/bench_porkchop.py
