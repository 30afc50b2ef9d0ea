"""Checks the wheels that scripts/build-wheels.sh made: each one's name and tag, its metadata,
that every file is in its RECORD with the right hash, and that it holds the package, its native
library and nothing else (no tests, bytecode or build files). The Linux wheel's tag is
manylinux_2_NN_x86_64 with NN at most 31, and its library needs nothing beyond glibc 2.NN and
exports the C interface alone (scripts/check-portable-linux.sh checks that).

    python3 check_wheel.py VERSION WHEEL...
"""

from __future__ import annotations

import base64
import hashlib
import re
import struct
import subprocess
import sys
import tempfile
import zipfile
from email.parser import Parser
from pathlib import Path
from typing import Dict, List, Set

PACKAGE = Path(__file__).resolve().parent / "lgdriver"
CHECK_PORTABLE = Path(__file__).resolve().parents[2] / "scripts" / "check-portable-linux.sh"

# What each platform's wheel carries beside the Python files.
NATIVE: Dict[str, Set[str]] = {
    "linux": {"liblgdriver.so"},
    "win_amd64": {"lgdriver.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"},
}
# The Linux wheel's platform: the glibc its library needs, at most 2.31 (Debian 11, Ubuntu 20.04,
# RHEL 9).
MANYLINUX = re.compile(r"manylinux_2_(\d+)_x86_64")
MAX_GLIBC_MINOR = 31


def check(version: str, path: Path) -> List[str]:
    """The faults of one wheel; none when it is right."""
    faults: List[str] = []
    match = re.fullmatch(rf"lgdriver-{re.escape(version)}-py3-none-(\w+)\.whl", path.name)
    platform = match.group(1) if match else ""
    glibc = MANYLINUX.fullmatch(platform)
    kind = "linux" if glibc else platform
    if kind not in NATIVE:
        return [f"{path.name}: not lgdriver-{version}-py3-none-<manylinux_2_NN_x86_64|win_amd64>.whl"]
    if glibc and int(glibc.group(1)) > MAX_GLIBC_MINOR:
        faults.append(f"tagged {platform}: a floor above glibc 2.{MAX_GLIBC_MINOR}")
    info = f"lgdriver-{version}.dist-info"
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        python = {f"lgdriver/{p.relative_to(PACKAGE).as_posix()}"
                  for p in [*PACKAGE.glob("*.py"), *PACKAGE.glob("examples/*.py")]}
        python |= {"lgdriver/py.typed"}
        native = {f"lgdriver/{name}" for name in NATIVE[kind]}
        meta = {f"{info}/{name}" for name in ("METADATA", "WHEEL", "RECORD", "top_level.txt")}
        expected = python | native | meta | {f"{info}/LICENSE"}
        faults += [f"lacks {name}" for name in sorted(expected - names)]
        faults += [f"holds {name}, which does not belong" for name in sorted(names - expected)]

        tags = Parser().parsestr(wheel.read(f"{info}/WHEEL").decode())
        if tags.get_all("Tag") != [f"py3-none-{platform}"]:
            faults.append(f"WHEEL tags {tags.get_all('Tag')}, not py3-none-{platform}")
        if tags["Root-Is-Purelib"] != "true":
            faults.append("WHEEL: not Root-Is-Purelib")

        metadata = Parser().parsestr(wheel.read(f"{info}/METADATA").decode())
        for field, value in (("Name", "lgdriver"), ("Version", version),
                             ("Requires-Python", ">=3.8"), ("License", "Apache-2.0"),
                             ("Description-Content-Type", "text/markdown")):
            if metadata[field] != value:
                faults.append(f"METADATA {field}: {metadata[field]!r}, not {value!r}")
        if "pip install" not in str(metadata.get_payload()):
            faults.append("METADATA: no long description from the binding's README")
        init = wheel.read("lgdriver/__init__.py").decode()
        if f'__version__ = "{version}"' not in init:
            faults.append(f"lgdriver/__init__.py: __version__ is not {version}")
        if b"Apache License" not in wheel.read(f"{info}/LICENSE"):
            faults.append("LICENSE: not the Apache License")

        # Every file in RECORD with its hash and size, RECORD itself without.
        recorded: Set[str] = set()
        for line in wheel.read(f"{info}/RECORD").decode().splitlines():
            name, digest, size = line.rsplit(",", 2)
            recorded.add(name)
            if name.endswith("/RECORD"):
                continue
            data = wheel.read(name) if name in names else b""
            want = "sha256=" + base64.urlsafe_b64encode(
                hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if (digest, size) != (want, str(len(data))):
                faults.append(f"RECORD: {name} does not match")
        faults += [f"RECORD lacks {name}" for name in sorted(names - recorded)]

        for name in sorted(native & names):
            faults += check_native(platform, name, wheel.read(name))
    return [f"{path.name}: {fault}" for fault in faults]


def check_native(platform: str, name: str, data: bytes) -> List[str]:
    if platform == "win_amd64":
        # A PE image for x86-64: "MZ", the PE header where e_lfanew says, machine 0x8664.
        offset = struct.unpack_from("<I", data, 0x3C)[0] if len(data) > 0x40 else 0
        if data[:2] != b"MZ" or data[offset:offset + 6] != b"PE\0\0\x64\x86":
            return [f"{name} is not a Windows x86-64 DLL"]
        return []
    if data[:4] != b"\x7fELF" or data[4] != 2 or struct.unpack_from("<H", data, 18)[0] != 62:
        return [f"{name} is not an ELF library for x86-64"]
    # What it needs and exports, and the glibc it asks for, against what its tag promises.
    floor = MANYLINUX.fullmatch(platform)
    assert floor
    with tempfile.TemporaryDirectory() as folder:
        extracted = Path(folder) / "liblgdriver.so"
        extracted.write_bytes(data)
        run = subprocess.run([str(CHECK_PORTABLE), "--max-glibc", f"2.{floor.group(1)}",
                              str(extracted)], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        # Its findings, without its closing line, which names the temporary file.
        return [f"{name}: {line.removeprefix('check-portable-linux: ')}"
                for line in run.stderr.splitlines()[:-1]] or [f"{name}: {run.stderr.strip()}"]
    return []


def main(argv: List[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 64
    version, wheels = argv[0], [Path(a) for a in argv[1:]]
    faults = [fault for wheel in wheels for fault in check(version, wheel)]
    for fault in faults:
        print(f"check_wheel: {fault}", file=sys.stderr)
    if not faults:
        for wheel in wheels:
            print(f"check_wheel: {wheel.name}: its tag, metadata, RECORD and files are right")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
