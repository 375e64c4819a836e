#!/usr/bin/env bash
# The manifold-arc and WSB benchmarks, one per call: `run_manifold_wsb.sh manifold|wsb|scaling [args]`.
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
