"""The examples installed with the package, python -m lgdriver.examples.lg_check (and lg_bench),
against lgsim: their output and their exit codes."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent


def lg_check(*args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    return subprocess.run([sys.executable, "-m", "lgdriver.examples.lg_check", *args], env=env,
                          capture_output=True, text=True, timeout=60)


def test_a_device_that_answers(sim):
    run = lg_check(sim.port)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "device      4C 47 53 49 4D 00 00 01",
        "firmware    1.2R3, loader 258",
        "state       3",
        "security    53 41 4D 00 00 00 00 01",
        "ATR         3B 08 4C 47 53 49 4D 30 30 31",
        "APDU        00 A4 04 00 07 F0 4C 47 53 49 4D 01",
        "answer      (none)  SW 9000",
        "card off; all is well",
    ]
    assert run.stderr == ""
    exchanges = sim.exchanges(at_least=5)
    assert [e["command"] for e in exchanges] == ["84", "83", "8E", "8E", "8E"]
    assert exchanges[-1]["request"][8:10] == "00"  # the card powered off last


def test_the_trace_on_standard_error(sim):
    run = lg_check(sim.port, "--trace")
    assert run.returncode == 0
    assert f"Abriendo {sim.port}" in run.stderr.splitlines()
    assert "Abriendo" not in run.stdout


@pytest.mark.parametrize(
    "setup, args, code, message",
    [
        ("result=0x9004", [], 1, "[0x9004] Inicialización requerida"),
        (None, ["--apdu", "00A4040007A0000000041010"], 1, "the card answered 6A82, not 9000"),
        (None, ["--apdu", "00A4"], 64, "an APDU has 4 to 285 bytes, not 2"),
        (None, ["--apdu", "zz"], 64, "not hex"),
        (None, ["--gen", "3"], 64, "invalid choice"),
        ("no such port", [], 2, "No such file or directory"),
    ],
)
def test_failures_and_their_exit_codes(sim, setup, args, code, message):
    port = sim.port
    if setup == "no such port":
        port = os.path.join(sim.folder, "no-such-port")
    elif setup:
        sim.fault(setup)
    run = lg_check(port, *args)
    assert run.returncode == code, run.stderr
    assert message in run.stderr


def test_no_answer_from_a_silent_device(sim):
    sim.fault("silent")
    run = lg_check(sim.port)
    assert run.returncode == 2
    assert f"lg_check: identify on {sim.port}: " in run.stderr


def test_the_asyncio_bench_on_two_devices_and_a_missing_one(start_sim):
    sims = [start_sim(), start_sim()]
    missing = os.path.join(sims[0].folder, "no-such-port")
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    run = subprocess.run([sys.executable, "-m", "lgdriver.examples.lg_bench", sims[0].port,
                          sims[1].port, missing, "--rounds", "5"], env=env, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 2, run.stderr
    assert run.stdout.splitlines() == [
        f"{sim.port}: device 4C 47 53 49 4D 00 00 01, firmware 1.2R3, 5 of 5 challenges"
        for sim in sims]
    assert run.stderr.startswith(f"lg_bench: identify on {missing}: ")
