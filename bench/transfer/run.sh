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
# The manifold-arc and WSB benchmarks, one per call: `run.sh manifold|wsb|scaling [args]`.
# manifold: installs Boost's headers when missing and compiles the quadruple-precision reference
# (bench/restricted/quad_reference.cpp). scaling: compiles bench_scaling.cpp against the core
# library. All build the module and the core incrementally into build/test first (the Python
# benchmarks take the module from $ORVIK_MODULE_DIR instead when it is set).
set -euo pipefail
cd "$(dirname "$0")/../.."
which="$1"
shift
out=build/bench-transfer
mkdir -p "$out"
if [ -z "${ORVIK_MODULE_DIR:-}" ] || [ "$which" = scaling ]; then
  scripts/build_tests.sh >/dev/null
fi
case "$which" in
  manifold)
    if ! dpkg -s libboost-dev >/dev/null 2>&1; then
      apt-get install -y libboost-dev >/dev/null || { apt-get update >/dev/null && apt-get install -y libboost-dev >/dev/null; }
    fi
    # GNU mode for the __float128 type behind Boost's float128.
    g++ -std=gnu++23 -O2 -Wall -Wextra bench/restricted/quad_reference.cpp -lquadmath -o "$out/quad_reference"
    PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" .venv/bin/python bench/transfer/bench_manifold.py \
      --reference "$out/quad_reference" "$@"
    ;;
  wsb)
    PYTHONPATH="${ORVIK_MODULE_DIR:-build/test}" .venv/bin/python bench/transfer/bench_wsb.py "$@"
    ;;
  scaling)
    g++ -std=c++23 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra -Isrc bench/transfer/bench_scaling.cpp \
      build/test/liborvik_core.a -ltbb -lpthread -ldl -o "$out/bench_scaling"
    "$out/bench_scaling" "$@"
    ;;
  *)
    echo "usage: $0 manifold|wsb|scaling [args]" >&2
    exit 2
    ;;
esac
