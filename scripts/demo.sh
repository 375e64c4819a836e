#!/usr/bin/env bash
# Sets up, installs the package into the project's virtual environment, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m pip install -q .
.venv/bin/python examples/demo.py
