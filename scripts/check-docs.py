#!/usr/bin/env python3
"""Checks README.md and docs/*.md: that every relative link resolves, and that every example runs.

Links: every relative link (a file, a folder, a #anchor in a Markdown file, GitHub's anchors:
the heading's text lower-cased, punctuation dropped, spaces turned into '-', '-1', '-2'... for
repeats) must resolve. External links (http, https, mailto) are not fetched: there may be no
network; --list-external prints them.

Examples: every fenced block must follow a marker, an HTML comment on the line before it:

  <!-- example: run -->              run it against a fresh lgsim and check it:
                                       sh, bash    a bash script (set -euo pipefail) that must end 0
                                       console     each "$ COMMAND" line is run; what follows it,
                                                   up to the next "$ ", is what it must print
                                                   (standard output and error together)
                                       python      run with python3, the binding from the tree
                                       c, cpp      compiled against the build, run, must end 0
  <!-- example: run as lgctl script -->  an APDU script: lgctl script must run it all as expected
  <!-- example: compile -->          c, cpp: compiled against the build (a fragment without main()
                                     is compiled as the body of one)
  <!-- example: output -->          what a program prints, shown for reading
  <!-- example: not run: REASON --> not run, for the reason given (Windows only, needs a device)

Paths: the examples name the build build/default; with another (--build) its path takes that
place. Ports: the examples use /dev/ttyUSB0 as a device's port; a run puts the path of its own lgsim in
its place (in the block and in what it must print). A block that starts its own lgsim on the
link /tmp/lg gets a fresh path in its place, and the runner waits for that link to appear
before the block goes on. lgsim gets a fixed seed, so that what the card makes up (GET CHALLENGE)
is the same at every run.

Usage: check-docs.py [--links-only] [--list-external] [--build DIR] [FILE.md ...]
(from the top of the tree; default files: README.md and docs/*.md; default build: build/default)
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEVICE_PORT = "/dev/ttyUSB0"
LGSIM_LINK = "/tmp/lg"
LGSIM_SEED = "1"
BLOCK_SECONDS = 60


@dataclass
class Block:
    file: Path
    line: int  # of the opening fence, 1-based
    lang: str
    text: str
    marker: str | None

    def where(self) -> str:
        return f"{self.file.relative_to(ROOT)}:{self.line}"


FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([\w+-]*)")
MARKER = re.compile(r"^\s*<!--\s*example:\s*(.*?)\s*-->\s*$")


def read_blocks(path: Path) -> tuple[list[Block], list[tuple[int, str]]]:
    """The fenced blocks of a Markdown file, and its lines outside them (for the links)."""
    blocks: list[Block] = []
    prose: list[tuple[int, str]] = []
    lines = path.read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            prose.append((i + 1, lines[i]))
            i += 1
            continue
        indent, fence, lang = m.group(1), m.group(2), m.group(3)
        start = i
        j = start - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        mm = MARKER.match(lines[j]) if j >= 0 else None
        body: list[str] = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            line = lines[i]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        i += 1  # the closing fence
        blocks.append(Block(path, start + 1, lang, "\n".join(body) + "\n",
                            mm.group(1) if mm else None))
    return blocks, prose


# ---------------------------------------------------------------------------------------------
# Links


def anchor_of(heading: str) -> str:
    text = re.sub(r"\s*\{#[^}]*\}\s*$", "", heading)  # Doxygen's explicit anchor
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link keeps its text
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path: Path, cache: dict[Path, set[str]]) -> set[str]:
    if path not in cache:
        _, prose = read_blocks(path)
        seen: dict[str, int] = {}
        found: set[str] = set()
        for _, line in prose:
            m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            base = anchor_of(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")


def check_links(files: list[Path], list_external: bool) -> list[str]:
    faults: list[str] = []
    external: list[str] = []
    cache: dict[Path, set[str]] = {}
    for path in files:
        _, prose = read_blocks(path)
        for number, line in prose:
            line = re.sub(r"`[^`]*`", "", line)  # code spans hold no links
            for m in LINK.finditer(line):
                target = m.group(1)
                where = f"{path.relative_to(ROOT)}:{number}"
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    external.append(f"{where}: {target}")
                    continue
                file_part, _, anchor = target.partition("#")
                dest = (path.parent / file_part).resolve() if file_part else path
                if not dest.exists():
                    faults.append(f"{where}: {target}: no such file")
                    continue
                if anchor:
                    if dest.suffix != ".md" or dest.is_dir():
                        faults.append(f"{where}: {target}: an anchor into a file that is no Markdown")
                    elif anchor not in anchors(dest, cache):
                        faults.append(f"{where}: {target}: no heading with that anchor")
    if list_external:
        for line in external:
            print(f"external (not fetched): {line}")
    return faults


# ---------------------------------------------------------------------------------------------
# Examples


class Runner:
    def __init__(self, build: Path) -> None:
        self.build = build
        self.lgsim = build / "tools/lgsim/lgsim"
        self.lgctl = build / "tools/lgctl/lgctl"
        self.lib_dir = build / "src"
        for need in (self.lgsim, self.lgctl, self.lib_dir / "liblgdriver.so"):
            if not need.exists():
                raise SystemExit(f"check-docs: {need} is missing: build the tree first")
        self.env = dict(os.environ)
        self.env["PATH"] = os.pathsep.join(
            [str(self.lgctl.parent), str(self.lgsim.parent), self.env.get("PATH", "")])
        self.env["PYTHONPATH"] = str(ROOT / "bindings/python")
        self.env["LGDRIVER_LIBRARY"] = str(self.lib_dir / "liblgdriver.so")
        self.env["LD_LIBRARY_PATH"] = str(self.lib_dir)
        self.env.pop("LGDRIVER_TRACE_FILE", None)

    def start_lgsim(self, tmp: Path) -> tuple[subprocess.Popen[bytes], str]:
        link = tmp / "port"
        sim = subprocess.Popen([str(self.lgsim), "--link", str(link), "--seed", LGSIM_SEED],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        deadline = time.monotonic() + 10
        while not link.exists():
            if sim.poll() is not None or time.monotonic() > deadline:
                sim.kill()
                raise RuntimeError("lgsim did not start")
            time.sleep(0.01)
        return sim, str(link)

    def run(self, block: Block) -> str | None:
        """None when the block did what its text says, else what went wrong."""
        kind = block.marker or ""
        with tempfile.TemporaryDirectory(prefix="lg-docs-") as name:
            tmp = Path(name)
            sim, port = self.start_lgsim(tmp)
            try:
                if kind == "run as lgctl script":
                    return self.script(block, tmp, port)
                if kind == "compile":
                    return self.compile(block, tmp, port, run=False)
                if block.lang in ("sh", "bash"):
                    return self.shell(block, tmp, port)
                if block.lang == "console":
                    return self.console(block, tmp, port)
                if block.lang == "python":
                    return self.python(block, tmp, port)
                if block.lang in ("c", "cpp"):
                    return self.compile(block, tmp, port, run=True)
                return f"no way to run a '{block.lang}' block"
            finally:
                os.killpg(sim.pid, signal.SIGTERM)
                sim.wait()

    def _exec(self, argv: list[str], tmp: Path, stdin: str | None = None
              ) -> subprocess.CompletedProcess[str]:
        with subprocess.Popen(argv, cwd=ROOT, env=self.env, text=True,
                              stdin=subprocess.PIPE if stdin is not None else None,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              start_new_session=True) as proc:
            try:
                out, _ = proc.communicate(stdin, timeout=BLOCK_SECONDS)
            except subprocess.TimeoutExpired:
                # The block's whole session goes, simulators it started included.
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
                raise
            return subprocess.CompletedProcess(argv, proc.returncode, out)

    def _ports(self, text: str, tmp: Path, port: str) -> str:
        if self.build != ROOT / "build/default":
            text = text.replace("build/default/", f"{self.build}/")
        text = re.sub(re.escape(LGSIM_LINK) + r"(?![\w.])", str(tmp / "lg"), text)
        return re.sub(re.escape(DEVICE_PORT) + r"(?![\w.])", port, text)

    def shell(self, block: Block, tmp: Path, port: str) -> str | None:
        lines = []
        for line in self._ports(block.text, tmp, port).split("\n"):
            # A simulator started in the background (a comment may follow): go on once its link
            # is there. Otherwise a block that ends at once may signal it before it has started,
            # and the signal can be lost in that moment: the block then never ends.
            m = re.match(r"^(.*\blgsim\b.*--link\s+(\S+).*?)&\s*(#.*)?$", line)
            if m:
                line = f"{m.group(1)}& lg_wait_for {shlex.quote(m.group(2))}"
            lines.append(line)
        script = "\n".join([
            "set -euo pipefail",
            "trap 'kill $(jobs -p) 2>/dev/null || true; wait' EXIT",
            "lg_wait_for() { for _ in $(seq 1000); do [ -e \"$1\" ] && return 0; sleep 0.01;"
            " done; echo \"$1 did not appear\" >&2; return 1; }",
            *lines,
        ])
        # A simulator the block starts runs out of the build tree, as the block says.
        result = self._exec(["bash", "-c", script], tmp)
        if result.returncode != 0:
            return f"ended {result.returncode}:\n{result.stdout}"
        return None

    def console(self, block: Block, tmp: Path, port: str) -> str | None:
        steps: list[tuple[str, list[str]]] = []
        for line in self._ports(block.text, tmp, port).rstrip("\n").split("\n"):
            if line.startswith("$ "):
                steps.append((line[2:], []))
            elif steps:
                steps[-1][1].append(line)
            else:
                return f"output before any '$ ' command: {line}"
        for command, expected in steps:
            result = self._exec(["bash", "-c", command], tmp)
            got = result.stdout.rstrip("\n").split("\n") if result.stdout else []
            if got != expected:
                return (f"$ {command}\nexpected:\n" + "\n".join(expected) + "\ngot:\n"
                        + "\n".join(got))
        return None

    def python(self, block: Block, tmp: Path, port: str) -> str | None:
        result = self._exec([sys.executable, "-"], tmp, stdin=self._ports(block.text, tmp, port))
        if result.returncode != 0:
            return f"ended {result.returncode}:\n{result.stdout}"
        return None

    def script(self, block: Block, tmp: Path, port: str) -> str | None:
        path = tmp / "script.txt"
        path.write_text(block.text, encoding="utf-8")
        result = self._exec([str(self.lgctl), "-p", port, "script", str(path)], tmp)
        if result.returncode != 0:
            return f"lgctl script ended {result.returncode}:\n{result.stdout}"
        return None

    def compile(self, block: Block, tmp: Path, port: str, run: bool) -> str | None:
        source = self._ports(block.text, tmp, port)
        is_c = block.lang == "c"
        if "main(" not in source:
            # A fragment: its #include lines stay at the top, the rest becomes main's body.
            head = [line for line in source.split("\n") if line.startswith("#include")]
            body = [line for line in source.split("\n") if not line.startswith("#include")]
            extra = ["#include <stdio.h>"] if is_c else ["#include <iostream>"]
            source = "\n".join(extra + head + ["int main(void) {" if is_c else "int main() {"]
                               + body + ["return 0;", "}", ""])
        src = tmp / ("example.c" if is_c else "example.cpp")
        src.write_text(source, encoding="utf-8")
        exe = tmp / "example"
        compiler = ["cc", "-std=c99"] if is_c else ["c++", "-std=c++17"]
        result = self._exec(compiler + ["-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'src'}",
                                        f"-I{self.lib_dir}", str(src), "-o", str(exe),
                                        f"-L{self.lib_dir}", "-llgdriver",
                                        f"-Wl,-rpath,{self.lib_dir}"], tmp)
        if result.returncode != 0:
            return f"does not compile:\n{result.stdout}"
        if run:
            result = self._exec([str(exe)], tmp)
            if result.returncode != 0:
                return f"ended {result.returncode}:\n{result.stdout}"
        return None


RUN_KINDS = ("run", "run as lgctl script", "compile")


def check_examples(files: list[Path], build: Path) -> tuple[list[str], int]:
    faults: list[str] = []
    runner: Runner | None = None
    ran = 0
    for path in files:
        blocks, _ = read_blocks(path)
        for block in blocks:
            kind = block.marker
            if kind is None:
                faults.append(f"{block.where()}: a fenced block without an example marker "
                              "(<!-- example: run --> or <!-- example: not run: REASON -->...)")
                continue
            if kind == "output" or kind.startswith("not run:"):
                if kind.startswith("not run:") and not kind[len("not run:"):].strip():
                    faults.append(f"{block.where()}: 'not run' without a reason")
                continue
            if kind not in RUN_KINDS:
                faults.append(f"{block.where()}: unknown example marker '{kind}'")
                continue
            if runner is None:
                runner = Runner(build)
            began = time.monotonic()
            try:
                fault = runner.run(block)
            except subprocess.TimeoutExpired:
                fault = f"still running after {BLOCK_SECONDS} s"
            ran += 1
            took = time.monotonic() - began
            print(f"check-docs: {block.where()} ({kind}, {block.lang}) "
                  f"{'ok' if fault is None else 'FAILED'} {took:.2f} s", flush=True)
            if fault is not None:
                faults.append(f"{block.where()}: {fault}")
    return faults, ran


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*", type=Path)
    parser.add_argument("--links-only", action="store_true")
    parser.add_argument("--list-external", action="store_true")
    parser.add_argument("--build", type=Path, default=ROOT / "build/default")
    args = parser.parse_args()
    files = [f.resolve() for f in args.files] or [ROOT / "README.md",
                                                  *sorted((ROOT / "docs").glob("*.md"))]
    faults = check_links(files, args.list_external)
    ran = 0
    if not args.links_only:
        more, ran = check_examples(files, args.build.resolve())
        faults += more
    for fault in faults:
        print(f"check-docs: {fault}", file=sys.stderr)
    if faults:
        print(f"check-docs: {len(faults)} problem(s)", file=sys.stderr)
        return 1
    print(f"check-docs: {len(files)} files, links resolve"
          + ("" if args.links_only else f", {ran} examples ran as their text says"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
