"""The README's Python snippets run as printed, against the built module and the local stub."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
STUB_DIR = Path(__file__).resolve().parent


def python_snippets(text):
    """(name, code) of each ```python block, named by its section and place in it."""
    snippets, section, number = [], "top", 0
    for match in re.finditer(r"^## (?P<section>[^\n]+)$|^```python\n(?P<code>.*?)^```$", text, re.MULTILINE | re.DOTALL):
        if match["section"]:
            section, number = match["section"].strip().lower().replace(" ", "-"), 0
        else:
            number += 1
            snippets.append((f"{section}-{number}", match["code"]))
    return snippets


SNIPPETS = python_snippets((REPO / "README.md").read_text(encoding="utf-8"))


class TestReadme:
    def test_has_snippets(self):
        # An emptied or renamed fence would otherwise leave the runs below with nothing to check.
        assert SNIPPETS

    @pytest.mark.parametrize("code", [code for _, code in SNIPPETS], ids=[name for name, _ in SNIPPETS])
    def test_snippet_runs_as_printed(self, vg, tmp_path, code):
        script = tmp_path / "snippet.py"
        script.write_text(code, encoding="utf-8")
        # As the README tells a reader to run it: the built module and the stub on the path.
        path = os.pathsep.join([os.path.dirname(os.path.abspath(vg.__file__)), str(STUB_DIR)])
        result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                                timeout=60, env={**os.environ, "PYTHONPATH": path})
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
