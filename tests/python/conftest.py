import importlib.machinery
import importlib.util
import os
import subprocess
import sys

import pytest

import _integrators


@pytest.fixture(scope="session")
def probe():
    """The test-only second module inside the same library file."""
    loader = importlib.machinery.ExtensionFileLoader("_integrators_probe", _integrators.__file__)
    spec = importlib.util.spec_from_loader("_integrators_probe", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def run_python(code, **kwargs):
    """Runs `code` in a fresh interpreter with the test environment; returns the completed process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(),
                          timeout=120, **kwargs)
