"""Devices used from several threads: the library runs the exchanges one at a time, and each
thread gets its own answers."""

from __future__ import annotations

import logging
import threading

import pytest

import lgdriver


def echo_from_threads(devices, rounds=25):
    """Each thread sends its own ECHO APDUs through its device; the wrong answers it got."""
    wrong = []

    def work(index: int, dev: lgdriver.Device) -> None:
        for i in range(rounds):
            body = bytes([index, i]) * 8
            try:
                answer = dev.apdu(bytes.fromhex("80EE000010") + body)
            except lgdriver.LgError as e:
                wrong.append((index, i, e))
                continue
            if answer != (body, 0x9000):
                wrong.append((index, i, answer))

    threads = [
        threading.Thread(target=work, args=(i, dev), name=f"worker-{i}")
        for i, dev in enumerate(devices)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return wrong


@pytest.mark.parametrize("shared", [True, False], ids=["one device", "a device each"])
def test_threads(device, sim, shared, caplog):
    device.power_on()
    caplog.set_level(logging.DEBUG, logger="lgdriver.trace")
    devices = [device] * 4 if shared else [lgdriver.Device(sim.port) for _ in range(4)]
    assert echo_from_threads(devices) == []
    # The trace of an exchange is logged on the thread that ran it.
    assert {r.threadName for r in caplog.records} == {f"worker-{i}" for i in range(4)}
    if not shared:
        for dev in devices:
            dev.close()
