"""The in-tree build backend: version and tag sources, sdist contents, and a real wheel.

The wheel test runs CMake on the whole tree and takes minutes, so it runs only
with VELMAR_PACKAGING_TEST=1. The rest works on small fixture trees.
"""

import base64
import csv
import email.parser
import hashlib
import importlib.util
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BACKEND_FILE = REPO / "build_backend" / "velmar_build.py"


def _load_backend():
    spec = importlib.util.spec_from_file_location("velmar_build", BACKEND_FILE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


backend = _load_backend()


def _write(root: Path, rel: str, text: str = "") -> None:
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


@pytest.fixture
def project_tree(tmp_path, monkeypatch):
    """A minimal project the backend accepts, with the litter a working tree collects."""
    root = tmp_path / "src"
    _write(root, "pyproject.toml", (REPO / "pyproject.toml").read_text(encoding="utf-8"))
    _write(root, "README.md", "# velmar_gateway\n\nMeters calls.\n")
    _write(root, "CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(velmar_gateway VERSION 2.3.4 LANGUAGES CXX)\n")
    _write(root, "gateway/CMakeLists.txt", "target_compile_definitions(velmar_gateway PRIVATE Py_LIMITED_API=0x030B0000)\n")
    _write(root, "gateway/module.cpp", "// module\n")
    _write(root, "build_backend/velmar_build.py", BACKEND_FILE.read_text(encoding="utf-8"))
    _write(root, ".gitignore", "/build*/\n/.venv*/\n/dist/\n__pycache__/\n")
    for litter in (
        "build/CMakeCache.txt",
        "build-asan/python/velmar_gateway.abi3.so",
        "out/CMakeCache.txt",
        ".venv/bin/python",
        "dist/old.tar.gz",
        "gateway/__pycache__/x.cpython-311.pyc",
        "PKG-INFO",
    ):
        _write(root, litter)
    monkeypatch.chdir(root)
    return root


class TestProjectFacts:
    @pytest.mark.parametrize(
        ("cmake", "expected"),
        [
            ("project(velmar_gateway VERSION 0.1.0 LANGUAGES CXX)", "0.1.0"),
            ("PROJECT(velmar_gateway\n  # VERSION 9.9.9\n  VERSION 1.2.3.4\n  LANGUAGES CXX)", "1.2.3.4"),
            ("project(velmar_gateway VERSION 3 LANGUAGES CXX)\nproject(other VERSION 7.0)", "3"),
        ],
        ids=["one-line", "multi-line-with-comment", "first-call-wins"],
    )
    def test_version_comes_from_cmake(self, tmp_path, cmake, expected):
        (tmp_path / "CMakeLists.txt").write_text(cmake)
        assert backend.read_cmake_version(tmp_path / "CMakeLists.txt") == expected

    @pytest.mark.parametrize(
        ("cmake", "message"),
        [
            ("cmake_minimum_required(VERSION 3.25)\n", "no project() call"),
            ("project(velmar_gateway LANGUAGES CXX)", "has no VERSION"),
            ("project(velmar_gateway VERSION ${V} LANGUAGES CXX)", 'has VERSION "${V}"'),
        ],
        ids=["no-project", "no-version", "not-a-literal"],
    )
    def test_unreadable_version_is_an_error(self, tmp_path, cmake, message):
        (tmp_path / "CMakeLists.txt").write_text(cmake)
        with pytest.raises(backend.BackendError, match="cannot read the version: .*" + re.escape(message)):
            backend.read_cmake_version(tmp_path / "CMakeLists.txt")

    @pytest.mark.parametrize(
        ("files", "expected"),
        [
            ({"CMakeLists.txt": "Py_LIMITED_API=0x030B0000", "python.hpp": "#define Py_LIMITED_API 0x030B0000"}, (3, 11)),
            ({"CMakeLists.txt": "Py_LIMITED_API=0x030C0000"}, (3, 12)),
            ({"CMakeLists.txt": "Py_LIMITED_API=0x030B0000", "python.hpp": "#define Py_LIMITED_API 0x030C0000"}, None),
            ({"CMakeLists.txt": "add_library(velmar_gateway MODULE module.cpp)"}, None),
        ],
        ids=["agreeing", "newer", "conflicting", "missing"],
    )
    def test_wheel_tag_follows_limited_api(self, tmp_path, files, expected):
        for name, text in files.items():
            _write(tmp_path, name, text)
        if expected is None:
            with pytest.raises(backend.BackendError, match="cannot choose the wheel tag"):
                backend.read_limited_api(tmp_path)
        else:
            assert backend.read_limited_api(tmp_path) == expected

    def test_repo_metadata_agrees_with_cmake(self, monkeypatch):
        monkeypatch.chdir(REPO)
        project = backend.Project(REPO)
        assert project.version == backend.read_cmake_version(REPO / "CMakeLists.txt")
        # requires-python must not promise interpreters the abi3 tag excludes.
        assert project.requires_python == f">={project.python_tag[2]}.{project.python_tag[3:]}"

    def test_static_version_is_refused(self, project_tree):
        pyproject = project_tree / "pyproject.toml"
        pyproject.write_text(pyproject.read_text().replace('dynamic = ["version"]', 'version = "1.0"'))
        with pytest.raises(backend.BackendError, match="must not set"):
            backend.Project(project_tree)


def _parse_metadata(text: str):
    return email.parser.Parser().parsestr(text)


def _set_readme(root: Path, value: str | None) -> None:
    """Replaces the fixture's `readme = ...` line (None removes it)."""
    pyproject = root / "pyproject.toml"
    line = "" if value is None else f"readme = {value}\n"
    text, replaced = re.subn(r"^readme = .*\n", line, pyproject.read_text(encoding="utf-8"), count=1, flags=re.MULTILINE)
    assert replaced == 1
    pyproject.write_text(text, encoding="utf-8")


class TestMetadata:
    def test_repo_metadata_carries_the_readme_and_home(self, tmp_path, monkeypatch):
        monkeypatch.chdir(REPO)
        dist_info = backend.prepare_metadata_for_build_wheel(str(tmp_path))
        metadata = _parse_metadata((tmp_path / dist_info / "METADATA").read_text(encoding="utf-8"))

        assert metadata["Description-Content-Type"] == "text/markdown"
        assert metadata.get_payload() == (REPO / "README.md").read_text(encoding="utf-8")
        assert metadata["Home-page"] == "velmar_gateway"
        assert metadata.get_all("Project-URL") == ["Homepage, velmar_gateway"]
        assert metadata["Summary"].startswith("Velmar")

    @pytest.mark.parametrize(
        ("readme", "files", "expected"),
        [
            ('"README.md"', {"README.md": "# Title\n\nBody\n"}, ("# Title\n\nBody\n", "text/markdown")),
            ('"docs/INTRO.rst"', {"docs/INTRO.rst": "Title\n=====\n"}, ("Title\n=====\n", "text/x-rst")),
            ('{file = "ABOUT", content-type = "text/plain"}', {"ABOUT": "plain\n"}, ("plain\n", "text/plain")),
            ('{text = "inline", content-type = "text/markdown"}', {}, ("inline", "text/markdown")),
        ],
        ids=["markdown-file", "rst-file", "file-with-type", "inline-text"],
    )
    def test_readme_forms(self, project_tree, readme, files, expected):
        for name, text in files.items():
            _write(project_tree, name, text)
        _set_readme(project_tree, readme)
        metadata = _parse_metadata(backend.Project(project_tree).metadata())
        assert (metadata.get_payload(), metadata["Description-Content-Type"]) == expected

    def test_no_readme_gives_no_description(self, project_tree):
        _set_readme(project_tree, None)
        metadata = _parse_metadata(backend.Project(project_tree).metadata())
        assert metadata.get_payload() == ""
        assert "Description-Content-Type" not in metadata

    @pytest.mark.parametrize(
        ("readme", "message"),
        [
            ('"MISSING.md"', "cannot read the readme .*MISSING.md: No such file or directory"),
            ('"ABOUT"', "cannot tell the readme's content type"),
            ('{text = "inline"}', "cannot tell the readme's content type"),
            ('{file = "README.md", text = "both"}', "readme must be a file name or a table with one of file or text"),
            ("3", "readme must be a file name or a table"),
        ],
        ids=["missing-file", "unknown-extension", "text-without-type", "file-and-text", "not-a-name"],
    )
    def test_unusable_readme_is_an_error(self, project_tree, readme, message):
        _write(project_tree, "ABOUT", "about\n")
        _set_readme(project_tree, readme)
        with pytest.raises(backend.BackendError, match=message):
            backend.Project(project_tree)


def _sdist_members(sdist: Path) -> dict[str, tarfile.TarInfo]:
    with tarfile.open(sdist) as tar:
        return {m.name: m for m in tar.getmembers()}


class TestSdist:
    @pytest.mark.parametrize("use_git", [False, True], ids=["walk", "git"])
    def test_holds_the_source_and_no_build_litter(self, project_tree, tmp_path, use_git):
        if use_git:
            if shutil.which("git") is None:
                pytest.skip("git is not installed")
            # The ignore rule /build*/ also hides build_backend/; the sdist must still carry it.
            subprocess.run(["git", "init", "-q", str(project_tree)], check=True)
        out = tmp_path / "out"
        name = backend.build_sdist(str(out))

        assert name == "velmar_gateway-2.3.4.tar.gz"
        members = _sdist_members(out / name)
        files = sorted(n.removeprefix("velmar_gateway-2.3.4/") for n in members)
        expected = [
            "CMakeLists.txt",
            "PKG-INFO",
            "README.md",
            "build_backend/velmar_build.py",
            "gateway/CMakeLists.txt",
            "gateway/module.cpp",
            "pyproject.toml",
        ]
        assert files == sorted(expected + [".gitignore"])
        assert all(m.uid == 0 and m.uname == "" for m in members.values())
        with tarfile.open(out / name) as tar:
            pkg_info = tar.extractfile("velmar_gateway-2.3.4/PKG-INFO").read().decode()
        assert "Name: velmar-gateway\nVersion: 2.3.4\n" in pkg_info
        assert "Requires-Python: >=3.11\n" in pkg_info


def _record_digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


@pytest.mark.packaging
@pytest.mark.timeout(1800)
@pytest.mark.skipif(os.environ.get("VELMAR_PACKAGING_TEST") != "1", reason="slow: set VELMAR_PACKAGING_TEST=1")
class TestWheel:
    def test_wheel_built_by_cmake_is_complete_and_imports(self, tmp_path, monkeypatch):
        monkeypatch.chdir(REPO)
        version = backend.read_cmake_version(REPO / "CMakeLists.txt")
        tag = backend.Project(REPO).wheel_tag
        assert tag.startswith("cp311-abi3-linux_")

        name = backend.build_wheel(str(tmp_path / "wheels"))

        assert name == f"velmar_gateway-{version}-{tag}.whl"
        dist_info = f"velmar_gateway-{version}.dist-info"
        with zipfile.ZipFile(tmp_path / "wheels" / name) as zf:
            contents = {n: zf.read(n) for n in zf.namelist()}
        assert sorted(contents) == sorted(
            ["velmar_gateway.abi3.so"] + [f"{dist_info}/{f}" for f in ("METADATA", "WHEEL", "RECORD")]
        )
        assert f"Tag: {tag}\n" in contents[f"{dist_info}/WHEEL"].decode()
        assert "Root-Is-Purelib: false\n" in contents[f"{dist_info}/WHEEL"].decode()
        assert f"Version: {version}\n" in contents[f"{dist_info}/METADATA"].decode()
        metadata = _parse_metadata(contents[f"{dist_info}/METADATA"].decode())
        assert metadata.get_payload() == (REPO / "README.md").read_text(encoding="utf-8")

        rows = list(csv.reader(io.StringIO(contents[f"{dist_info}/RECORD"].decode())))
        assert sorted(r[0] for r in rows) == sorted(contents)
        for path, digest, size in rows:
            if path == f"{dist_info}/RECORD":
                assert (digest, size) == ("", "")
            else:
                assert (digest, size) == (_record_digest(contents[path]), str(len(contents[path]))), path

        module = tmp_path / "site" / "velmar_gateway.abi3.so"
        module.parent.mkdir()
        module.write_bytes(contents["velmar_gateway.abi3.so"])
        if shutil.which("readelf"):
            dynamic = subprocess.run(["readelf", "-d", str(module)], capture_output=True, text=True, check=True).stdout
            assert "libpython" not in dynamic
        probe = subprocess.run(
            [sys.executable, "-c", "import velmar_gateway as m; print(m.__file__); print(m.wire_contract_version())"],
            capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(module.parent)},
        )
        assert probe.returncode == 0, probe.stderr
        assert probe.stdout.splitlines()[0] == str(module)
