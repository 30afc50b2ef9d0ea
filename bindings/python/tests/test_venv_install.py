"""The package installs with Debian's own tools and nothing downloaded: pip without build
isolation or an index, into a venv that sees the system's site-packages (setuptools, wheel).
The installed package is then imported from outside the source tree.

LG_PYTHON_WORK_DIR (set by the build) is where the venv is made; a temporary folder otherwise.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

PACKAGE_ROOT = Path(__file__).resolve().parent.parent

CHECK = """
import importlib.metadata, json, os, lgdriver, lgdriver.examples.lg_check
print(json.dumps({
    "file": lgdriver.__file__,
    "example": lgdriver.examples.lg_check.__file__,
    "typed": os.path.exists(os.path.join(os.path.dirname(lgdriver.__file__), "py.typed")),
    "distribution": importlib.metadata.version("lgdriver"),
    "package": lgdriver.__version__,
    "library": lgdriver.version(),
    "text": lgdriver.result_text(0x9004),
}))
"""


def run(*command, **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done


def test_pip_install_into_a_venv_and_import_from_outside_the_tree(tmp_path):
    work = Path(os.environ.get("LG_PYTHON_WORK_DIR") or tmp_path) / "venv-install"
    shutil.rmtree(work, ignore_errors=True)
    # pip builds in the folder it installs from: a copy keeps the source tree clean.
    source = work / "source"
    shutil.copytree(PACKAGE_ROOT, source,
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__",
                                                  "*.so", "*.so.*", "*.dll"))
    venv = work / "venv"
    # The venv's pip is the system's, seen through its site-packages: the same pip that
    # ensurepip would copy in, without the seconds that copy takes.
    run(sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv))
    python = venv / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    run(str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
        "--disable-pip-version-check", str(source), env=env)

    outside = work / "elsewhere"
    outside.mkdir()
    found = json.loads(run(str(python), "-c", CHECK, cwd=outside, env=env).stdout)
    assert Path(found["file"]).is_relative_to(venv)
    # The examples the docs run with python -m are installed with it.
    assert Path(found["example"]).is_relative_to(venv)
    usage = run(str(python), "-m", "lgdriver.examples.lg_check", "--help", cwd=outside, env=env)
    assert usage.stdout.startswith("usage: python -m lgdriver.examples.lg_check ")
    assert "/lgdriver/examples/lg_check.py)" in "".join(usage.stdout.split())
    assert found["typed"]
    assert found["distribution"] == found["package"] == found["library"]
    assert found["text"] == "Inicialización requerida"
