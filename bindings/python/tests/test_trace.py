"""The library's trace goes to the logger "lgdriver.trace" (its lines without colour
sequences, each record with the port of its exchange), or to the trace file instead, and
nowhere else."""

from __future__ import annotations

import binascii
import errno
import gc
import logging
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import lgdriver
from lgsim_fixture import IDENTIFIER, SAM_ID

PACKAGE_ROOT = Path(__file__).resolve().parent.parent


def identification_trace(port: str) -> list:
    """The trace of one identification by lgsim's identity, line by line, as standard output
    shows it (the callback of the C interface gets these, colours included)."""
    data = b"\x83\x90\x00\x15\x00" + IDENTIFIER + bytes([12, 3, 0x02, 0x01, 3]) + SAM_ID
    crc = binascii.crc_hqx(data, 0xFFFF)  # CRC-16/CCITT-FALSE
    answer = (b"\x02" + data + crc.to_bytes(2, "big") + b"\x03").hex().upper()
    return [
        f"Abriendo {port}",
        "\x1b[1;33mCMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603\x1b[0m",
        "\x1b[1;33mCMD_LG_S2_OID(Encriptado) --> 02830000AE9603\x1b[0m",
        "ACK LG Recibido",
        "lenData: 21",
        "Se leen 21",
        f"\x1b[0;33mCMD_LG_S2_OID(Encriptado) <-- {answer}\x1b[0m",
        f"\x1b[0;33mCMD_LG_S2_OID(Desencriptado) <-- {answer}\x1b[0m",
        "Respondiendo ACK 1",
    ]


def plain(lines: list) -> list:
    return [re.sub("\x1b\\[[0-9;]*m", "", line) for line in lines]


def test_each_trace_line_is_a_debug_record_of_lgdriver_trace(device, sim, caplog):
    gc.collect()  # the callback the library holds must outlive any collection
    caplog.set_level(logging.DEBUG, logger="lgdriver.trace")
    device.identify()
    messages = [r.getMessage() for r in caplog.records]
    assert messages == plain(identification_trace(sim.port))
    assert not any("\x1b" in m for m in messages)
    assert {(r.name, r.levelno, r.port) for r in caplog.records} == {
        ("lgdriver.trace", logging.DEBUG, sim.port)
    }


def test_each_record_carries_the_port_of_its_own_device(two_devices, caplog):
    devices, sims = two_devices
    caplog.set_level(logging.DEBUG, logger="lgdriver.trace")
    # Each call after a call on the other device; the card commands and the key fetch included.
    calls = [lambda d: d.identify(), lambda d: d.power_on(),
             lambda d: d.apdu(bytes.fromhex("0084000008")), lambda d: d.init_working_key(),
             lambda d: d.power_off()]
    for call in calls:
        for dev in devices:
            caplog.clear()
            call(dev)
            assert caplog.records, "no trace"
            assert {r.port for r in caplog.records} == {dev.port}
            assert not any("\x1b" in r.getMessage() for r in caplog.records)


@pytest.fixture
def trace_file(tmp_path):
    """A trace file's path; the logger gets the trace back after the test."""
    yield tmp_path / "trace.log"
    lgdriver.set_trace_file(None)


# "2026-12-13T10:11:12.123456+01:00 4242 /dev/ttyUSB0 ACK LG Recibido"
FILE_LINE = re.compile(
    r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d) (\d+) (\S+) (.*)")


def test_set_trace_file_writes_time_thread_and_port_and_the_logger_gets_nothing(
        device, sim, trace_file, caplog):
    caplog.set_level(logging.DEBUG, logger="lgdriver.trace")
    lgdriver.set_trace_file(trace_file)
    device.identify()
    assert caplog.records == []
    lines = trace_file.read_text(encoding="utf-8").splitlines()
    parts = [FILE_LINE.fullmatch(line) for line in lines]
    assert None not in parts, lines
    assert [p.group(4) for p in parts] == plain(identification_trace(sim.port))
    assert {(p.group(2), p.group(3)) for p in parts} == {
        (str(threading.get_native_id()), sim.port)}
    assert os.stat(trace_file).st_mode & 0o777 == 0o600

    # None gives the lines back to the logger; the file keeps what it has.
    lgdriver.set_trace_file(None)
    device.identify()
    assert [r.getMessage() for r in caplog.records] == plain(identification_trace(sim.port))
    assert trace_file.read_text(encoding="utf-8").splitlines() == lines


@pytest.mark.parametrize("name, error, number", [
    ("", ValueError, None),
    ("no-such-folder/trace.log", FileNotFoundError, errno.ENOENT),
    (".", IsADirectoryError, errno.EISDIR),
])
def test_a_trace_file_that_cannot_be_opened_leaves_the_trace_where_it_was(
        device, tmp_path, trace_file, caplog, name, error, number):
    path = str(tmp_path / name) if name else ""
    caplog.set_level(logging.DEBUG, logger="lgdriver.trace")
    with pytest.raises(error) as raised:
        lgdriver.set_trace_file(path)
    if number is not None:
        assert raised.value.errno == number
        assert raised.value.strerror == os.strerror(number)
        assert raised.value.filename == path
    device.identify()
    assert len(caplog.records) == 9


SCRIPT = """
import sys
import lgdriver
with lgdriver.Device(sys.argv[1]) as dev:
    dev.init_working_key()
    print(dev.identify().identifier.hex())
"""


@pytest.mark.parametrize("opens", [True, False], ids=["file", "file cannot be opened"])
def test_an_unchanged_script_traces_to_the_file_of_the_environment(sim, tmp_path, opens):
    trace = tmp_path / ("trace.log" if opens else "missing/trace.log")
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT), LGDRIVER_TRACE_FILE=str(trace))
    run = subprocess.run([sys.executable, "-c", SCRIPT, sim.port], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    # Standard output has the script's own line and no trace, whatever became of the file.
    assert run.stdout == IDENTIFIER.hex() + "\n"
    if opens:
        lines = trace.read_text(encoding="utf-8").splitlines()
        assert [FILE_LINE.fullmatch(line).group(4) for line in lines][-9:] == plain(
            identification_trace(sim.port))
        assert run.stderr == ""
    else:
        assert not trace.exists()
        assert f"LGDRIVER_TRACE_FILE={trace}: " in run.stderr
        assert "No such file or directory" in run.stderr


def test_the_trace_is_silent_by_default(device, capfd, caplog):
    capfd.readouterr()
    device.identify()
    device.power_on()
    device.apdu(bytes.fromhex("0084000008"))
    # Nothing on standard output or standard error (the library writes there without its
    # callback), and no record: the logger is below DEBUG.
    assert capfd.readouterr() == ("", "")
    assert caplog.records == []

