#!/usr/bin/env bash
# Installs what the demo (`scripts/setup.sh demo`) or the build and the tests (`scripts/setup.sh`)
# need on a fresh Debian machine: Debian packages when missing, Python packages into the project's
# virtual environment (.venv). CMake and Ninja come from the virtual environment only.
# PYTHON names the interpreter to build the environment from (default: python3).
set -euo pipefail
cd "$(dirname "$0")/.."

purpose=${1:-test}
case "$purpose" in
  demo) debs=(g++ libtbb-dev libeigen3-dev) requirements=requirements-demo.txt ;;
  test) debs=(g++ libtbb-dev libeigen3-dev libgtest-dev libbenchmark-dev) requirements=requirements-dev.txt ;;
  *) echo "usage: scripts/setup.sh [demo|test]" >&2; exit 2 ;;
esac

apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"
}

python=${PYTHON:-python3}
if ! command -v "$python" >/dev/null; then
  [ -z "${PYTHON:-}" ] || { echo "PYTHON=$PYTHON: no such interpreter" >&2; exit 1; }
  apt_install python3
fi

missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Debian ships venv's pip bootstrap and the interpreter's headers (the build needs its stable-ABI
# Python.h) in packages of their own.
lacks_venv() { [ ! -x .venv/bin/python ] && ! "$python" -c 'import ensurepip' 2>/dev/null; }
lacks_headers() {
  ! "$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))'
}
lacks_venv && missing+=(python3-venv)
lacks_headers && missing+=(python3-dev)
if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}"
fi
if lacks_venv || lacks_headers; then
  echo "$python lacks the venv module or its C headers, and Debian's python3-venv and python3-dev" \
       "do not provide them for it: install them for this interpreter, or set PYTHON=/usr/bin/python3" >&2
  exit 1
fi

if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
# One stamp per purpose: the demo's and the tests' packages share the environment.
stamp=.venv/.requirements-$purpose.sha
want=$(cat requirements-build.txt "$requirements" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r "$requirements"
  echo "$want" > "$stamp"
fi
