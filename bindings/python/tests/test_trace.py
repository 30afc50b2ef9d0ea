"""The library's trace goes to the logger "lgdriver.trace", and nowhere else."""

from __future__ import annotations

import binascii
import gc
import logging

from lgsim_fixture import IDENTIFIER, SAM_ID


def identification_trace(port: str) -> list:
    """The trace of one identification by lgsim's identity, line by line."""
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


def test_each_trace_line_is_a_debug_record_of_lgdriver_trace(device, sim, caplog):
    gc.collect()  # the callback the library holds must outlive any collection
    caplog.set_level(logging.DEBUG, logger="lgdriver.trace")
    device.identify()
    assert [r.getMessage() for r in caplog.records] == identification_trace(sim.port)
    assert {(r.name, r.levelno) for r in caplog.records} == {("lgdriver.trace", logging.DEBUG)}


def test_the_trace_is_silent_by_default(device, capfd, caplog):
    capfd.readouterr()
    device.identify()
    device.power_on()
    device.apdu(bytes.fromhex("0084000008"))
    # Nothing on standard output or standard error (the library writes there without its
    # callback), and no record: the logger is below DEBUG.
    assert capfd.readouterr() == ("", "")
    assert caplog.records == []

