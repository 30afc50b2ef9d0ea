"""lgsim for the tests: a fresh one on a temporary link, with a control FIFO for faults, a log of
every exchange and a fixed identity. The environment variable LGSIM names the program."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import List

import pytest

# lgsim's identity in these tests.
IDENTIFIER = bytes.fromhex("4C4753494D000001")
# The identifier of a second lgsim, where a test runs two.
SECOND = bytes.fromhex("4C4753494D000002")
SAM_ID = bytes.fromhex("53414D0000000001")
ATR = bytes.fromhex("3B084C4753494D303031")
AID = bytes.fromhex("F04C4753494D01")
STAMP = bytes.fromhex("20261213101112")
SELECT = bytes.fromhex("00A4040007") + AID


class Sim:
    """One running lgsim."""

    def __init__(self, folder: Path, generation: int, identifier: bytes = IDENTIFIER) -> None:
        self.folder = folder
        self.port = str(folder / "port")
        self.control = folder / "control"
        self.log = folder / "exchanges.jsonl"
        self.generation = generation
        program = os.environ.get("LGSIM")
        if not program:
            pytest.fail("LGSIM must name the lgsim program (the build's test command sets it)")
        self.stderr = open(folder / "lgsim.err", "w+")
        self.process = subprocess.Popen(
            [program, "--link", self.port, "--control", str(self.control), "--log",
             str(self.log), "--seed", "7", "--generation", str(generation),
             "--id", identifier.hex(), "--sam-id", SAM_ID.hex(), "--firmware", "1.2R3",
             "--loader", "0201", "--state", "3", "--atr", ATR.hex(), "--aid", AID.hex(),
             "--timestamp", STAMP.hex()],
            stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.port) and self.control.is_fifo()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"lgsim did not start: {self.errors()}")
            time.sleep(0.01)

    def fault(self, name: str) -> None:
        """A fault for the next exchange (lgsim reads the FIFO before each request)."""
        with open(self.control, "w") as f:
            f.write(name + "\n")

    def exchanges(self, at_least: int = 0) -> List[dict]:
        """The exchanges logged, once there are `at_least` (lgsim writes an exchange's line after
        the host's answer, which may come after the call returned)."""
        deadline = time.monotonic() + 10
        while True:
            lines = self.log.read_text().splitlines() if self.log.exists() else []
            if len(lines) >= at_least:
                return [json.loads(line) for line in lines]
            if time.monotonic() > deadline:
                pytest.fail(f"lgsim logged {len(lines)} exchanges, not the {at_least} expected")
            time.sleep(0.01)

    def errors(self) -> str:
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()

    def commands(self, count: int) -> List[str]:
        """The command bytes of the exchanges ("83", "8E"...), once there are `count`."""
        return [e["command"] for e in self.exchanges(at_least=count)]
