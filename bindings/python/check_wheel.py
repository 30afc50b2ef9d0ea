"""Checks the wheels that scripts/build-wheels.sh made: each one's name and tag, its metadata,
that every file is in its RECORD with the right hash, and that it holds the package, its native
library and nothing else (no tests, bytecode or build files).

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

# What each platform's wheel carries beside the Python files.
NATIVE: Dict[str, Set[str]] = {
    "linux_x86_64": {"liblgdriver.so"},
    "win_amd64": {"lgdriver.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"},
}
# What a library that needs nothing beyond glibc may need.
GLIBC = re.compile(r"(libc|libm|libdl|libpthread|librt)\.so\.\d+|ld-linux-x86-64\.so\.2")


def check(version: str, path: Path) -> List[str]:
    """The faults of one wheel; none when it is right."""
    faults: List[str] = []
    match = re.fullmatch(rf"lgdriver-{re.escape(version)}-py3-none-(\w+)\.whl", path.name)
    if not match or match.group(1) not in NATIVE:
        return [f"{path.name}: not lgdriver-{version}-py3-none-<linux_x86_64|win_amd64>.whl"]
    platform = match.group(1)
    info = f"lgdriver-{version}.dist-info"
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        python = {f"lgdriver/{p.name}" for p in PACKAGE.glob("*.py")} | {"lgdriver/py.typed"}
        native = {f"lgdriver/{name}" for name in NATIVE[platform]}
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
    # What it needs, as the dynamic loader would read it.
    with tempfile.TemporaryDirectory() as folder:
        extracted = Path(folder) / "library.so"
        extracted.write_bytes(data)
        dynamic = subprocess.run(["readelf", "-dW", str(extracted)], capture_output=True,
                                 text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    return [f"{name} needs {lib}, beyond glibc" for lib in needed if not GLIBC.fullmatch(lib)]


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
