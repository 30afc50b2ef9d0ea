"""A reader on another machine: lgsim behind ser2net (started here on 127.0.0.1, on a port picked
free), reached by an rfc2217:// port name; and the names refused before any I/O."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path
from typing import Iterator

import pytest

import lgdriver
from lgsim_fixture import ATR, IDENTIFIER, Sim


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _accepts(port: int) -> bool:
    # Ended the polite way, so that ser2net, which serves one client, is free again at once.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.shutdown(socket.SHUT_WR)
            while s.recv(256):
                pass
        return True
    except OSError:
        return False


@pytest.fixture
def server(sim: Sim, tmp_path: Path) -> Iterator[str]:
    """ser2net in front of the lgsim: the rfc2217:// name of its port."""
    program = shutil.which("ser2net") or "/usr/sbin/ser2net"
    if not os.path.exists(program):
        pytest.skip("ser2net is not installed (scripts/ensure-deps.sh installs it)")
    port = _free_port()
    config = tmp_path / "ser2net.yaml"
    config.write_text(
        "connection: &reader\n"
        f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
        f"  connector: serialdev,{sim.port},9600n81,local\n"
        "  options:\n"
        "    chardelay: false\n"
    )
    log = open(tmp_path / "ser2net.log", "w")
    process = subprocess.Popen(
        [program, "-n", "-u", "-c", str(config), "-P", str(tmp_path / "ser2net.pid")],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 5
        while not _accepts(port):
            if process.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"ser2net did not come up: {(tmp_path / 'ser2net.log').read_text()}")
            time.sleep(0.01)
        yield f"rfc2217://127.0.0.1:{port}"
    finally:
        process.kill()  # it takes a second and more to end on SIGTERM, and keeps nothing
        process.wait()
        log.close()


def test_a_reader_behind_a_serial_port_server(server: str) -> None:
    with lgdriver.Device(server, keep_open=True) as dev:
        assert dev.identify().identifier == IDENTIFIER
        assert dev.power_on() == ATR
        data = bytes([0xFF, 0x00, 0xFF, 0xFF, 0x0D, 0x0A, 0xFF])
        assert dev.apdu(bytes([0x80, 0xEE, 0x00, 0x00, len(data)]) + data) == (data, 0x9000)
        assert dev.statistics().port == server

    # A name that is no network port's is refused with the reason, before anything is opened.
    with lgdriver.Device("rfc2217://127.0.0.1") as dev:
        with pytest.raises(ValueError) as refused:
            dev.identify()
    assert 'port "rfc2217://127.0.0.1": no port (rfc2217://HOST:PORT, PORT 1 to 65535)' in str(
        refused.value)

    # A port nobody serves: nothing was sent, and the reason names the host and port.
    nobody = f"socket://127.0.0.1:{_free_port()}"
    with lgdriver.Device(nobody) as dev:
        with pytest.raises(lgdriver.NoAnswer) as failed:
            dev.identify()
    assert failed.value.os_error_text.startswith(nobody + ": ")
    assert failed.value.delivery == lgdriver.Delivery.NOT_SENT
