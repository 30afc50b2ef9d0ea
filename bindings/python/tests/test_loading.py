"""Where the package finds the native library, and what it says when it finds none. Each case
runs in a fresh interpreter: the library is loaded once per process."""

from __future__ import annotations

import _ctypes
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
# A shared library that loads but is not lgdriver.
OTHER_LIBRARY = getattr(_ctypes, "__file__", None)

PROBE = """
import json, warnings
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    import lgdriver
    imported = True  # importing never needs the library
    try:
        version = lgdriver.version()
        result = {"loaded": lgdriver.library_path(), "version": version,
                  "package": lgdriver.__file__}
    except lgdriver.LibraryNotFound as e:
        result = {"attempts": e.attempts, "message": str(e)}
result["warnings"] = [str(w.message) for w in caught]
print(json.dumps(result))
"""


def built_library() -> str:
    path = os.environ.get("LGDRIVER_LIBRARY")
    if not path:
        pytest.fail("LGDRIVER_LIBRARY must name the built library")
    return path


def probe(tmp_path: Path, package_root: Path, library=None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("LGDRIVER_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(package_root)
    if library is not None:
        env["LGDRIVER_LIBRARY"] = library
    run = subprocess.run(
        [sys.executable, "-c", PROBE], cwd=tmp_path, env=env, capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def package_copy(tmp_path: Path, with_library: bool) -> Path:
    root = tmp_path / "copy"
    shutil.copytree(PACKAGE_ROOT / "lgdriver", root / "lgdriver",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll"))
    if with_library:
        shutil.copy(built_library(), root / "lgdriver" / "liblgdriver.so.0")
    return root


def not_on_this_system(result: dict) -> None:
    if "loaded" in result:
        pytest.skip(f"a liblgdriver.so.0 is installed on this system: {result['loaded']}")


def test_the_environment_variable_comes_first(tmp_path):
    library = built_library()
    result = probe(tmp_path, package_copy(tmp_path, with_library=True), library)
    assert result["loaded"] == os.path.abspath(library)
    assert result["warnings"] == []


@pytest.mark.parametrize("wrong", ["missing", "not lgdriver"])
def test_nothing_loads_every_attempt_is_listed_with_its_error(tmp_path, wrong):
    target = str(tmp_path / "missing" / "liblgdriver.so") if wrong == "missing" else OTHER_LIBRARY
    if target is None:
        pytest.skip("_ctypes is built into this interpreter")
    result = probe(tmp_path, PACKAGE_ROOT, target)
    not_on_this_system(result)
    here = str(PACKAGE_ROOT / "lgdriver")
    places = [where for where, _ in result["attempts"]]
    assert places == [
        f"LGDRIVER_LIBRARY={target}",
        os.path.join(here, "liblgdriver.so.0"),
        os.path.join(here, "liblgdriver.so"),
        "liblgdriver.so.0 (the system's search)",
    ]
    errors = [error for _, error in result["attempts"]]
    if wrong == "missing":
        assert "No such file or directory" in errors[0]
    else:
        assert "lacks the C interface" in errors[0]
    assert all(errors)
    for where, error in result["attempts"]:
        assert f"  {where}: {error}" in result["message"]


def test_beside_the_package(tmp_path):
    root = package_copy(tmp_path, with_library=True)
    result = probe(tmp_path, root)
    assert result["loaded"] == str(root / "lgdriver" / "liblgdriver.so.0")
    assert result["package"] == str(root / "lgdriver" / "__init__.py")


def test_a_wrong_environment_variable_warns_when_a_later_place_loads(tmp_path):
    root = package_copy(tmp_path, with_library=True)
    missing = str(tmp_path / "nowhere.so")
    result = probe(tmp_path, root, missing)
    assert result["loaded"] == str(root / "lgdriver" / "liblgdriver.so.0")
    assert len(result["warnings"]) == 1
    assert f"LGDRIVER_LIBRARY={missing} did not load" in result["warnings"][0]
