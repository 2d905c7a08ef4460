import importlib
import os

import pytest


@pytest.fixture(scope="session")
def vg():
    """The freshly built module (PYTHONPATH points at the build's python folder)."""
    module = importlib.import_module("velmar_gateway")
    build_dir = os.environ.get("VELMAR_EXPECT_MODULE_DIR")
    if build_dir:
        assert os.path.dirname(os.path.abspath(module.__file__)) == os.path.abspath(build_dir)
    return module


# The sanitizer runtime is preloaded when the module is built with sanitizers;
# it reserves its shadow memory up front, so an address-space limit can't be used.
under_sanitizer = "san" in os.environ.get("LD_PRELOAD", "")


def run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter that imports the same module; returns the completed process."""
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def upstream():
    """A scripted provider upstream on 127.0.0.1 (tests/python/upstream.py)."""
    from upstream import Upstream

    with Upstream() as server:
        yield server
