"""In-tree PEP 517 backend for velmar-gateway, standard library only.

CMake is the one place that knows how to build: this backend configures a
build tree, builds the `velmar_gateway` target and packs the shared object it
leaves in `<build>/python/`. It needs nothing from a package index, so
`pip install .` works offline with build isolation on.

Single sources of truth, read from the tree rather than repeated here:
  - the version: `project(velmar_gateway VERSION x.y.z ...)` in CMakeLists.txt
    (pyproject.toml declares `dynamic = ["version"]`);
  - the wheel's Python tag: the `Py_LIMITED_API` value under gateway/
    (0x030B0000 gives `cp311-abi3`);
  - name, summary, requires-python, the long description (`readme`) and the
    project's URLs: the [project] table of pyproject.toml.

Build directories: a fresh temporary directory per wheel, unless the config
setting `build-dir` names one to keep (`pip wheel . -C build-dir=/path`), which
makes rebuilds incremental.

Editable installs build into a kept directory (`build-editable/` in the
source tree, or `build-dir`) and install a `.pth` file that puts its
`python/` directory on sys.path. After changing C++ code, run
`cmake --build build-editable` and restart Python; no reinstall is needed.

CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs (default: all CPUs).
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import tomllib
import zipfile
from pathlib import Path

__all__ = [
    "build_wheel",
    "build_sdist",
    "build_editable",
    "get_requires_for_build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_editable",
    "prepare_metadata_for_build_wheel",
    "prepare_metadata_for_build_editable",
]

MODULE_FILE = "velmar_gateway.abi3.so"
CMAKE_TARGET = "velmar_gateway"
EDITABLE_BUILD_DIR = "build-editable"

# Directories that never belong in an sdist: build trees, virtual
# environments, caches and earlier outputs. `build_backend` itself is source.
_EXCLUDED_DIR_NAMES = frozenset({".git", "dist", "__pycache__", ".pytest_cache", ".mypy_cache"})
_EXCLUDED_DIR_RE = re.compile(r"^(build|build[-.].*|\.venv.*|venv)$")
_EXCLUDED_FILE_RE = re.compile(r"\.(pyc|pyo|so|o|a|whl)$")


class BackendError(RuntimeError):
    """A build that cannot go on, with a message meant for the person running it."""


# ---------------------------------------------------------------- project facts


def _source_dir() -> Path:
    # Frontends run hooks with the project root as the working directory.
    return Path.cwd().resolve()


def _strip_cmake_comments(text: str) -> str:
    # Line comments only; nobody writes a project() call inside a bracket comment.
    return re.sub(r"#[^\n]*", "", text)


def read_cmake_version(cmake_lists: Path) -> str:
    """The VERSION of the first project() call in `cmake_lists`.

    Raises BackendError when there is no project() call or it has no VERSION.
    """
    text = _strip_cmake_comments(cmake_lists.read_text(encoding="utf-8"))
    call = re.search(r"\bproject\s*\(([^)]*)\)", text, re.IGNORECASE)
    if call is None:
        raise BackendError(f"cannot read the version: no project() call in {cmake_lists}")
    args = call.group(1).split()
    for keyword, value in zip(args, args[1:]):
        if keyword == "VERSION":
            if not re.fullmatch(r"\d+(\.\d+){0,3}", value):
                raise BackendError(
                    f"cannot read the version: project() in {cmake_lists} has VERSION "
                    f'"{value}", expected up to four dot-separated integers'
                )
            return value
    raise BackendError(f"cannot read the version: project() in {cmake_lists} has no VERSION")


def read_limited_api(gateway_dir: Path) -> tuple[int, int]:
    """(major, minor) of the Py_LIMITED_API value the module is compiled with.

    Every definition under `gateway_dir` must agree; raises BackendError if
    there is none or they differ, since the wheel tag would then be a guess.
    """
    pattern = re.compile(r"Py_LIMITED_API\s*[= ]\s*(0x[0-9A-Fa-f]{8})\b")
    found: set[int] = set()
    for path in sorted(gateway_dir.rglob("*")):
        if path.is_file() and (path.name == "CMakeLists.txt" or path.suffix in {".cmake", ".hpp", ".h", ".cpp"}):
            for value in pattern.findall(path.read_text(encoding="utf-8", errors="replace")):
                found.add(int(value, 16))
    if len(found) != 1:
        detail = "none found" if not found else "found " + ", ".join(sorted(hex(v) for v in found))
        raise BackendError(f"cannot choose the wheel tag: need one Py_LIMITED_API value under {gateway_dir}, {detail}")
    value = found.pop()
    return (value >> 24) & 0xFF, (value >> 16) & 0xFF


# Content types a readme file's extension implies when pyproject.toml names
# only the file.
_README_TYPES = {".md": "text/markdown", ".rst": "text/x-rst", ".txt": "text/plain"}


def read_readme(source_dir: Path, readme: object) -> tuple[str, str] | None:
    """(text, content type) of the [project] `readme` value, or None when it is absent.

    Accepts a file name, or a table with `file` or `text` and, for a file of an
    unknown extension or for `text`, `content-type`. Raises BackendError when the
    file is missing or its content type cannot be told.
    """
    if readme is None:
        return None
    table = {"file": readme} if isinstance(readme, str) else readme
    if not isinstance(table, dict) or ("file" in table) == ("text" in table):
        raise BackendError("pyproject.toml [project] readme must be a file name or a table with one of file or text")
    content_type = table.get("content-type")
    if "text" in table:
        text = table["text"]
    else:
        path = source_dir / table["file"]
        try:
            text = path.read_text(encoding="utf-8")
        except OSError as e:
            raise BackendError(f"cannot read the readme {path}: {e.strerror}") from None
        content_type = content_type or _README_TYPES.get(path.suffix.lower())
    if not content_type:
        raise BackendError(
            f"cannot tell the readme's content type: name it in [project] readme's content-type, "
            f"or use one of the extensions {', '.join(sorted(_README_TYPES))}"
        )
    return text, content_type


class Project:
    """What pyproject.toml and the CMake files say about the distribution."""

    def __init__(self, source_dir: Path) -> None:
        self.source_dir = source_dir
        pyproject = source_dir / "pyproject.toml"
        with pyproject.open("rb") as f:
            table = tomllib.load(f).get("project", {})
        if "version" in table:
            raise BackendError("pyproject.toml must not set [project] version: CMakeLists.txt holds it")
        if "version" not in table.get("dynamic", []):
            raise BackendError('pyproject.toml must declare [project] dynamic = ["version"]')
        self.name: str = table["name"]
        self.summary: str = table.get("description", "")
        self.requires_python: str | None = table.get("requires-python")
        self.readme = read_readme(source_dir, table.get("readme"))
        self.urls: dict[str, str] = table.get("urls", {})
        self.version = read_cmake_version(source_dir / "CMakeLists.txt")
        major, minor = read_limited_api(source_dir / "gateway")
        self.python_tag = f"cp{major}{minor}"

    @property
    def dist_name(self) -> str:
        """The name as it appears in file names (PEP 427 escaping)."""
        return re.sub(r"[-_.]+", "_", self.name).lower()

    @property
    def dist_info(self) -> str:
        return f"{self.dist_name}-{self.version}.dist-info"

    @property
    def wheel_tag(self) -> str:
        platform_tag = re.sub(r"[-.]", "_", sysconfig.get_platform())
        return f"{self.python_tag}-abi3-{platform_tag}"

    @property
    def wheel_name(self) -> str:
        return f"{self.dist_name}-{self.version}-{self.wheel_tag}.whl"

    def metadata(self) -> str:
        lines = [
            "Metadata-Version: 2.1",
            f"Name: {self.name}",
            f"Version: {self.version}",
        ]
        if self.summary:
            lines.append(f"Summary: {self.summary}")
        for label, url in self.urls.items():
            # `pip show` reads only Home-page; an index lists every Project-URL.
            if label.lower() == "homepage":
                lines.append(f"Home-page: {url}")
            lines.append(f"Project-URL: {label}, {url}")
        if self.requires_python:
            lines.append(f"Requires-Python: {self.requires_python}")
        if self.readme is None:
            return "\n".join(lines) + "\n"
        text, content_type = self.readme
        lines.append(f"Description-Content-Type: {content_type}")
        # The long description is the message body, after one empty line.
        return "\n".join(lines) + "\n\n" + text

    def wheel_file(self) -> str:
        return (
            "Wheel-Version: 1.0\n"
            "Generator: velmar_build\n"
            "Root-Is-Purelib: false\n"
            f"Tag: {self.wheel_tag}\n"
        )


# ---------------------------------------------------------------------- CMake


def _parallel_level() -> str:
    level = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "").strip()
    if level.isdigit() and int(level) > 0:
        return level
    return str(os.cpu_count() or 1)


def _run(step: str, cmd: list[str]) -> None:
    print("velmar_build: " + " ".join(cmd), file=sys.stderr, flush=True)
    try:
        subprocess.run(cmd, check=True)
    except FileNotFoundError as e:
        raise BackendError(f"cannot run {cmd[0]}: {e.strerror}; install it (scripts/install-deps.sh)") from None
    except subprocess.CalledProcessError as e:
        raise BackendError(f"{step} failed with exit status {e.returncode}; CMake's output above says why") from None


def _cmake_cache_version(build_dir: Path) -> str | None:
    cache = build_dir / "CMakeCache.txt"
    match = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", cache.read_text(encoding="utf-8"), re.MULTILINE)
    return match.group(1).strip() if match else None


def build_module(project: Project, build_dir: Path) -> Path:
    """Configures and builds the module in `build_dir`; returns the shared object."""
    _run("configuring with CMake", [
        "cmake",
        "-S", str(project.source_dir),
        "-B", str(build_dir),
        "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DVELMAR_TESTS=OFF",
        "-DVELMAR_BENCH=OFF",
        "-DVELMAR_FUZZ=OFF",
        "-DVELMAR_MODULE=ON",
        f"-DPython_EXECUTABLE={sys.executable}",
    ])
    # The regex above is a reader of CMake's syntax, not CMake: if it ever
    # disagrees with what CMake itself made of project(), the wheel would carry
    # a wrong version, so stop instead.
    cmake_version = _cmake_cache_version(build_dir)
    if cmake_version is not None and cmake_version != project.version:
        raise BackendError(
            f"version mismatch: CMake configured {cmake_version}, CMakeLists.txt was read as {project.version}"
        )
    _run("building with CMake", ["cmake", "--build", str(build_dir), "--target", CMAKE_TARGET, "--parallel", _parallel_level()])
    module = build_dir / "python" / MODULE_FILE
    if not module.is_file():
        raise BackendError(f"the build finished but {module} is missing")
    return module


# --------------------------------------------------------------------- wheels


def _record_digest(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _timestamp() -> float:
    # Reproducible archives when the caller pins the time; zip cannot go before 1980.
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    stamp = float(epoch) if epoch.isdigit() else time.time()
    return max(stamp, 315532800.0)


def _write_wheel(project: Project, wheel_directory: str, files: list[tuple[str, bytes, int]]) -> str:
    """Writes the wheel holding `files` (archive path, content, mode) plus its dist-info."""
    dist_info = project.dist_info
    entries = list(files) + [
        (f"{dist_info}/METADATA", project.metadata().encode("utf-8"), 0o644),
        (f"{dist_info}/WHEEL", project.wheel_file().encode("utf-8"), 0o644),
    ]
    record_path = f"{dist_info}/RECORD"
    record = "".join(f"{path},{_record_digest(data)},{len(data)}\n" for path, data, _ in entries)
    record += f"{record_path},,\n"
    entries.append((record_path, record.encode("utf-8"), 0o644))

    date_time = time.gmtime(_timestamp())[:6]
    out = Path(wheel_directory) / project.wheel_name
    out.parent.mkdir(parents=True, exist_ok=True)
    # Write beside the target and rename, so a failed build leaves no half wheel.
    partial = out.with_name(out.name + ".part")
    with zipfile.ZipFile(partial, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for path, data, mode in entries:
            info = zipfile.ZipInfo(path, date_time=date_time)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    partial.replace(out)
    return out.name


def _module_entry(module: Path) -> tuple[str, bytes, int]:
    return (MODULE_FILE, module.read_bytes(), 0o755)


def _setting(config_settings: dict | None, key: str) -> str | None:
    value = (config_settings or {}).get(key)
    if isinstance(value, list):
        value = value[-1] if value else None
    return value or None


def _kept_build_dir(value: str, source_dir: Path) -> Path:
    path = Path(value).expanduser()
    return path if path.is_absolute() else (source_dir / path)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = Project(_source_dir())
    kept = _setting(config_settings, "build-dir")
    if kept:
        module = build_module(project, _kept_build_dir(kept, project.source_dir))
        return _write_wheel(project, wheel_directory, [_module_entry(module)])
    with tempfile.TemporaryDirectory(prefix="velmar-wheel-") as tmp:
        module = build_module(project, Path(tmp))
        return _write_wheel(project, wheel_directory, [_module_entry(module)])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    project = Project(_source_dir())
    build_dir = _kept_build_dir(_setting(config_settings, "build-dir") or EDITABLE_BUILD_DIR, project.source_dir)
    module = build_module(project, build_dir)
    pth = f"{module.parent.resolve()}\n".encode("utf-8")
    return _write_wheel(project, wheel_directory, [(f"_{project.dist_name}_editable.pth", pth, 0o644)])


def _prepare_metadata(metadata_directory: str) -> str:
    project = Project(_source_dir())
    target = Path(metadata_directory) / project.dist_info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(project.metadata(), encoding="utf-8")
    (target / "WHEEL").write_text(project.wheel_file(), encoding="utf-8")
    return project.dist_info


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


# ---------------------------------------------------------------------- sdist


def _excluded(source_dir: Path, rel: Path) -> bool:
    for depth, part in enumerate(rel.parts[:-1], start=1):
        if part in _EXCLUDED_DIR_NAMES or _EXCLUDED_DIR_RE.match(part):
            return True
        if (source_dir.joinpath(*rel.parts[:depth]) / "CMakeCache.txt").exists():
            return True  # a build tree under a name no rule knows
    return bool(_EXCLUDED_FILE_RE.search(rel.name)) or rel.name == "PKG-INFO"


def _git_files(source_dir: Path) -> list[Path] | None:
    """Tracked files plus untracked ones git does not ignore; None outside a work tree."""
    if shutil.which("git") is None:
        return None
    try:
        result = subprocess.run(
            ["git", "-C", str(source_dir), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            capture_output=True,
            check=True,
        )
    except subprocess.CalledProcessError:
        return None
    return [Path(p) for p in result.stdout.decode("utf-8").split("\0") if p]


def _walk_files(source_dir: Path) -> list[Path]:
    files = []
    for root, dirs, names in os.walk(source_dir):
        dirs[:] = [
            d for d in dirs
            if d not in _EXCLUDED_DIR_NAMES
            and not _EXCLUDED_DIR_RE.match(d)
            and not Path(root, d, "CMakeCache.txt").exists()  # a build tree under any name
        ]
        files.extend(Path(root, n).relative_to(source_dir) for n in names)
    return files


def sdist_files(source_dir: Path) -> list[Path]:
    """Relative paths of the files an sdist of `source_dir` holds, sorted."""
    listed = _git_files(source_dir)
    files = set(_walk_files(source_dir) if listed is None else listed)
    # The sdist must be able to build itself even if an ignore rule hides these.
    files.add(Path("pyproject.toml"))
    files.add(Path("build_backend") / Path(__file__).name)
    return sorted(
        p for p in files
        if not _excluded(source_dir, p) and ((source_dir / p).is_file() or (source_dir / p).is_symlink())
    )


def build_sdist(sdist_directory, config_settings=None):
    project = Project(_source_dir())
    base = f"{project.dist_name}-{project.version}"
    mtime = int(_timestamp())
    out = Path(sdist_directory) / f"{base}.tar.gz"
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_name(out.name + ".part")

    def normalise(info: tarfile.TarInfo) -> tarfile.TarInfo:
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = mtime
        info.mode = 0o755 if info.mode & 0o111 else 0o644
        return info

    with open(partial, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=mtime) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for rel in sdist_files(project.source_dir):
                tar.add(project.source_dir / rel, arcname=f"{base}/{rel.as_posix()}", recursive=False, filter=normalise)
            pkg_info = project.metadata().encode("utf-8")
            info = normalise(tarfile.TarInfo(f"{base}/PKG-INFO"))
            info.size = len(pkg_info)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(pkg_info))
    partial.replace(out)
    return out.name
