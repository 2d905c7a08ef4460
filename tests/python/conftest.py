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
