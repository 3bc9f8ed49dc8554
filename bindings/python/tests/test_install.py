# SPDX-License-Identifier: Apache-2.0
"""Installing the binding: the wheel of scripts/python-wheel into a fresh
virtual environment, running a beep against tavor-sim with no library on the
system; and the documented install from the sources beside a system library."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

from conftest import REPOSITORY

PROGRAM = """
import ctypes, sys, tavor32
try:
    ctypes.CDLL("libtavor32.so.1")
    print("system-library")
except OSError:
    pass
with tavor32.open(sys.argv[1]) as reader:
    reader.beep(3)
print(tavor32.version(), tavor32.library_path())
"""


def clean_environment() -> dict:
    """The environment without anything that could lead to the build tree's library or sources."""
    return {key: value for key, value in os.environ.items()
            if key not in ("TAVOR32_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "LD_PRELOAD")}


def test_wheel_installs_and_runs_alone(sim, tmp_path: Path) -> None:
    built = subprocess.run(
        [str(REPOSITORY / "scripts" / "python-wheel"), "--library", os.environ["TAVOR32_LIBRARY"],
         "--out", str(tmp_path / "dist")],
        check=True, capture_output=True, text=True,
    )
    wheel = Path(built.stdout.strip().splitlines()[-1])
    assert wheel.name.startswith("tavor32-1.2.0-py3-none-linux_")
    names = zipfile.ZipFile(wheel).namelist()
    assert {"tavor32/libtavor32.so.1", "tavor32/py.typed", "tavor32/__init__.py"} <= set(names)
    # The wheel carries its licence: the text, and the metadata that names it.
    with zipfile.ZipFile(wheel) as archive:
        licence = [name for name in names if name.endswith(".dist-info/LICENSE") or "/licenses/LICENSE" in name]
        assert licence, names
        assert "Apache License" in archive.read(licence[0]).decode()
        metadata = archive.read(next(name for name in names if name.endswith(".dist-info/METADATA"))).decode()
    assert "License: Apache-2.0" in metadata
    assert "Classifier: License :: OSI Approved :: Apache Software License" in metadata

    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = clean_environment()
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", str(wheel)],
                   check=True, env=env)
    ran = subprocess.run([python, "-I", "-c", PROGRAM, sim.path], check=True, capture_output=True, text=True,
                         env=env, cwd=tmp_path)
    lines = ran.stdout.split("\n")
    if lines[0] == "system-library":
        print("note: this system has a libtavor32.so.1; the wheel's own copy must still come first", file=sys.stderr)
        lines.pop(0)
    version, library = lines[0].split(" ", 1)
    assert version == "1.2.0"
    assert Path(library).is_relative_to(venv) and Path(library).name == "libtavor32.so.1"


def test_source_install_uses_the_system_library(tmp_path: Path) -> None:
    # As docs/python.md says, with Debian's setuptools; from a copy, so that
    # the in-tree build leaves nothing in the sources.
    sources = tmp_path / "python"
    shutil.copytree(REPOSITORY / "bindings" / "python", sources, ignore=shutil.ignore_patterns("tests", "build"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = clean_environment()
    subprocess.run([str(venv / "bin" / "pip"), "install", "--quiet", "--no-build-isolation", str(sources)],
                   check=True, env=env, capture_output=True)
    # The built library's folder stands for the system's library path.
    env["LD_LIBRARY_PATH"] = str(Path(os.environ["TAVOR32_LIBRARY"]).parent)
    ran = subprocess.run([str(venv / "bin" / "python3"), "-I", "-c", "import tavor32; print(tavor32.version())"],
                         check=True, capture_output=True, text=True, env=env, cwd=tmp_path)
    assert ran.stdout == "1.2.0\n"


def test_a_library_named_or_packaged_is_that_library_or_none(tmp_path: Path) -> None:
    # Beside a library the system's loader would find, neither an empty
    # variable nor a broken packaged copy falls back to it.
    package = tmp_path / "site" / "tavor32"
    shutil.copytree(REPOSITORY / "bindings" / "python" / "src" / "tavor32", package)
    env = clean_environment()
    env["LD_LIBRARY_PATH"] = str(Path(os.environ["TAVOR32_LIBRARY"]).parent)
    env["PYTHONPATH"] = str(package.parent)
    load = [sys.executable, "-c", "import tavor32; print(tavor32.library_path())"]

    loaded = subprocess.run(load, capture_output=True, text=True, env=env, cwd=tmp_path)
    assert loaded.returncode == 0 and loaded.stdout == "libtavor32.so.1\n", loaded.stderr

    empty = subprocess.run(load, capture_output=True, text=True, env={**env, "TAVOR32_LIBRARY": ""}, cwd=tmp_path)
    assert empty.returncode != 0 and "TAVOR32_LIBRARY is set but empty" in empty.stderr

    (package / "libtavor32.so.1").write_bytes(b"not a library")
    broken = subprocess.run(load, capture_output=True, text=True, env=env, cwd=tmp_path)
    assert broken.returncode != 0
    assert f"cannot load {package / 'libtavor32.so.1'}" in broken.stderr
