"""Every operation of a Device against lgsim, and the module's functions."""

from __future__ import annotations

import copy
from array import array
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

import lgdriver
from lgsim_fixture import ATR, IDENTIFIER, SAM_ID, SELECT, STAMP


def test_identify_second_generation(device):
    ident = device.identify()
    assert ident == lgdriver.Identity(
        identifier=IDENTIFIER,
        sam_id=SAM_ID,
        firmware="1.2R3",
        firmware_bytes=bytes([12, 3]),
        loader=0x0102,
        state=3,
        generation=2,
    )
    with pytest.raises(AttributeError):
        ident.state = 4  # frozen


def test_identify_first_generation(start_sim):
    sim = start_sim(generation=1)
    with lgdriver.Device(sim.port, generation=1) as dev:
        dev.init_working_key()
        ident = dev.identify()
    # The first generation answers no state and no security module; its firmware version is
    # the 16-bit number in decimal.
    assert ident.identifier == IDENTIFIER
    assert ident.sam_id == bytes(8)
    assert (ident.firmware, ident.firmware_bytes) == (str(0x030C), bytes([12, 3]))
    assert (ident.loader, ident.state, ident.generation) == (0x0102, 0, 1)


def test_timestamp_is_the_devices_raw_bytes(device):
    assert device.timestamp() == STAMP


def test_init_working_key_gives_the_check_value_of_the_key_handed_out(device, sim):
    kcv = device.init_working_key()
    handed_out = sim.exchanges(at_least=2)[1]
    assert handed_out["command"] == "84"
    assert kcv == bytes.fromhex(handed_out["material_kcv"])
    # The working key moved with it: an enciphered card command still goes through.
    assert device.power_on() == ATR


def test_card_slot(device, sim):
    assert device.power_on() == ATR
    assert device.warm_reset() == ATR
    assert device.cold_reset(0xA1B2C3D4) == ATR
    assert device.cold_reset() == ATR
    device.power_off()
    requests = [e["request"] for e in sim.exchanges(at_least=6)[1:]]
    # Action, its length (LSB first) and, for the cold reset, the parameter LSB first.
    assert requests[0][8:14] == "010000"
    assert requests[1][8:14] == "020000"
    assert requests[2][8:22] == "030400D4C3B2A1"
    assert requests[3][8:22] == "03040000000000"
    assert requests[4][8:14] == "000000"


def test_apdu_returns_data_and_status_word_whatever_it_is(device):
    device.power_on()
    assert device.apdu(SELECT) == (b"", 0x9000)
    data, sw = device.apdu(bytes.fromhex("0084000008"))
    assert (len(data), sw) == (8, 0x9000)
    # The card's refusals are answers, not exceptions.
    assert device.apdu(bytes.fromhex("00A4040007A0000000041010")) == (b"", 0x6A82)
    assert device.apdu(bytes.fromhex("0012000000")).sw == 0x6D00
    # Any bytes-like object.
    echo = bytearray.fromhex("80EE000003") + b"abc"
    assert device.apdu(echo) == (b"abc", 0x9000)
    assert device.apdu(memoryview(bytes(echo))).data == b"abc"
    # Any buffer: an array of bytes, a slice of a larger buffer, a strided one.
    assert device.apdu(array("B", echo)) == (b"abc", 0x9000)
    framed = memoryview(b"\xff\xff" + bytes(echo) + b"\xff")
    assert device.apdu(framed[2:-1]) == (b"abc", 0x9000)
    assert device.apdu(memoryview(bytes(b for b in echo for _ in (0, 1)))[::2]).data == b"abc"
    assert repr(device.apdu(echo)) == "ApduResponse(data=b'abc', sw=0x9000)"


def test_apdu_of_the_longest_length_and_the_shortest(device):
    device.power_on()
    # ECHO with an extended length of 278 data bytes: 285 bytes, the most a frame carries.
    body = bytes(i & 0xFF for i in range(278))
    response = device.apdu(bytes.fromhex("80EE0000000116") + body)
    assert response == (body, 0x9000)
    assert device.apdu(bytes.fromhex("80EE0000")) == (b"", 0x9000)


def test_apdu_to_a_card_that_is_off_is_refused_by_the_device(device):
    device.power_off()
    with pytest.raises(lgdriver.DeviceRefused) as refused:
        device.apdu(SELECT)
    assert refused.value.code == 0x9FF8
    assert refused.value.text == "SmartCard no energizada"


def holds(port: str) -> bool:
    """Whether this process has the port open now."""
    target = os.path.realpath(port)
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                return True
        except OSError:
            pass  # the listing's own descriptor, closed already
    return False


def test_keep_open_keeps_the_port_open_between_commands(device, sim):
    device.power_on()
    assert not holds(sim.port)

    device.keep_open = True
    assert device.keep_open
    device.power_on()
    assert holds(sim.port)
    assert device.apdu(SELECT) == (b"", 0x9000)
    assert holds(sim.port)
    device.identify()  # every command keeps it
    assert holds(sim.port)
    device.apdu(SELECT)
    assert holds(sim.port)

    device.keep_open = False
    assert not holds(sim.port)
    device.apdu(SELECT)
    assert not holds(sim.port)

    # Any truth value, read back as a bool.
    for flag, held in ((1, True), ("", False), ("yes", True), (None, False)):
        device.keep_open = flag
        device.apdu(SELECT)
        assert (device.keep_open, holds(sim.port)) == (held, held), flag


def test_keep_open_from_the_constructor_and_close_releases_the_port(sim):
    with lgdriver.Device(sim.port, keep_open=1) as dev:
        assert dev.keep_open is True
        dev.init_working_key()
        dev.power_on()
        assert holds(sim.port)
    assert not holds(sim.port)


@pytest.mark.parametrize(
    "code, generation, text",
    [
        (0x9000, 1, "Comando finalizado exitosamente"),
        (0x9004, 2, "Inicialización requerida"),
        (0x9FF8, 2, "SmartCard no energizada"),
        (0xFD00, 1, "Código desconocido"),
        (0xFD00, 2, "N/A"),
        # A code one generation's table has and the other's lacks.
        (0x9316, 1, "Saldo insuficiente en el LG"),
        (0x9316, 2, "Código desconocido"),
    ],
)
def test_result_text(code, generation, text):
    assert lgdriver.result_text(code, generation) == text


def test_result_text_defaults_to_the_second_generation():
    assert lgdriver.result_text(0xFD00) == "N/A"


def test_version_is_the_packages(device):
    assert re.fullmatch(r"\d+\.\d+\.\d+", lgdriver.version())
    assert lgdriver.version() == lgdriver.__version__


def test_closed_device(sim):
    dev = lgdriver.Device(sim.port)
    assert not dev.closed
    dev.close()
    dev.close()
    assert dev.closed
    assert "closed" in repr(dev)
    operations = [("identify", dev.identify), ("power_on", dev.power_on),
                  ("power_off", dev.power_off), ("timestamp", dev.timestamp),
                  ("apdu", lambda: dev.apdu(SELECT)),
                  ("keep_open", lambda: setattr(dev, "keep_open", True))]
    for name, operation in operations:
        with pytest.raises(lgdriver.DeviceClosed) as closed:
            operation()
        assert str(closed.value) == f"{name} on {sim.port}: the device is closed"
        assert (closed.value.operation, closed.value.port) == (name, sim.port)
    with pytest.raises(lgdriver.DeviceClosed):
        with dev:
            pass
    assert sim.exchanges() == []


A_DEVICE_PER_COMMAND = """
import sys, lgdriver
SELECT = bytes.fromhex(sys.argv[2])
calls = [lambda d: d.identify(), lambda d: d.power_on(), lambda d: d.apdu(SELECT),
         lambda d: d.warm_reset()]
for i in range(20):
    with lgdriver.Device(sys.argv[1]) as dev:
        calls[i % len(calls)](dev)
"""


def test_a_device_per_command_fetches_the_working_key_once(sim):
    # In a fresh interpreter, whose library has never seen a port: the first command fetches
    # the key by itself.
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parent.parent))
    run = subprocess.run([sys.executable, "-c", A_DEVICE_PER_COMMAND, sim.port, SELECT.hex()],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert sim.commands(21) == ["84"] + ["83", "8E", "8E", "8E"] * 5


def test_context_manager_closes(sim):
    with lgdriver.Device(sim.port) as dev:
        assert (dev.port, dev.generation) == (sim.port, 2)
    assert dev.closed


@pytest.mark.parametrize(
    "how",
    [copy.copy, copy.deepcopy, pickle.dumps, lambda d: pickle.dumps(d, protocol=0)],
    ids=["copy", "deepcopy", "pickle", "pickle protocol 0"],
)
def test_a_device_cannot_be_copied_or_pickled(device, how):
    # A copy would share the native handle and use it after the original freed it.
    with pytest.raises(TypeError, match=r"^a Device cannot be copied or pickled: it owns the "
                                        r"native handle of '.*/port'"):
        how(device)
    assert device.identify().identifier == IDENTIFIER
