#!/usr/bin/env bash
# Sets up what the demo needs, installs the package into .venv when its sources changed since the
# last install (the build itself is incremental, in build/wheel), and runs examples/demo.py.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
stamp=.venv/.module.sha
want=$(find src cmake CMakeLists.txt pyproject.toml requirements-build.txt -type f -print0 | sort -z |
       xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || ! .venv/bin/python -c 'import _integrators' 2>/dev/null; then
  echo "building and installing _integrators into .venv ..."
  .venv/bin/python -m pip install -q --no-build-isolation .
  echo "$want" > "$stamp"
fi
.venv/bin/python examples/demo.py "$@"
