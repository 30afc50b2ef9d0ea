"""Failures: the device's refusals, no usable answer, bad arguments (found before anything is
sent), through lgsim's faults."""

from __future__ import annotations

import errno
from array import array
import pickle

import pytest

import lgdriver
from lgdriver._errors import WrongType
from lgsim_fixture import IDENTIFIER, SELECT


@pytest.mark.parametrize(
    "fault, code", [("result=0x9004", 0x9004), ("result=0x6F01", 0x6F01), ("firmware", 0x9009)]
)
def test_a_result_code_is_device_refused_with_its_text(device, sim, fault, code):
    sim.fault(fault)
    with pytest.raises(lgdriver.DeviceRefused) as refused:
        device.identify()
    assert isinstance(refused.value, lgdriver.LgError)
    assert refused.value.code == code
    assert refused.value.text == lgdriver.result_text(code, 2)
    assert str(refused.value).startswith(
        f"identify on {sim.port}: the device refused the command: "
        f"[0x{code:04X}] {refused.value.text}")
    assert device.identify().identifier == IDENTIFIER


def test_refusal_text_is_the_one_of_the_devices_generation(start_sim):
    sim = start_sim(generation=1)
    with lgdriver.Device(sim.port, generation=1) as dev:
        dev.init_working_key()
        sim.fault("result=0xFD00")
        with pytest.raises(lgdriver.DeviceRefused) as refused:
            dev.identify()
    assert refused.value.text == "Código desconocido"
    assert lgdriver.result_text(0xFD00, 2) == "N/A"


def test_a_refused_card_command(device, sim):
    device.power_on()
    sim.fault("result=0x9004")
    with pytest.raises(lgdriver.DeviceRefused) as refused:
        device.apdu(SELECT)
    assert (refused.value.code, refused.value.text) == (0x9004, "Inicialización requerida")
    assert device.apdu(SELECT) == (b"", 0x9000)


def test_a_silent_device_is_no_answer(device, sim):
    sim.fault("silent")
    with pytest.raises(lgdriver.NoAnswer) as no_answer:
        device.identify()
    e = no_answer.value
    assert isinstance(e, lgdriver.LgError)
    assert e.errno == e.os_error == errno.ETIMEDOUT  # the system's time-out
    assert e.reason == "Error - No se recibio la aceptacion del LG"
    assert e.result_code == 5
    assert (e.delivery, e.answer_received) == (lgdriver.Delivery.UNCONFIRMED, True)
    # The next command fetches a fresh working key by itself.
    assert device.identify().identifier == IDENTIFIER


@pytest.mark.parametrize("fault", ["bad_crc", "wrong_echo", "nak", "disconnect"])
def test_link_failures_are_no_answer_and_the_next_command_recovers(device, sim, fault):
    device.power_on()
    sim.fault(fault)
    with pytest.raises(lgdriver.NoAnswer) as no_answer:
        device.apdu(SELECT)
    assert no_answer.value.reason
    if fault == "disconnect":
        # lgsim is back on a fresh pseudo-terminal: another port for the library, which may
        # hold the key of an earlier test's lgsim that had the same number. A new key for it,
        # as the device fixture fetches one.
        device.init_working_key()
    assert device.apdu(SELECT) == (b"", 0x9000)


def test_a_port_that_does_not_exist_is_no_answer_with_the_systems_reason(tmp_path):
    with lgdriver.Device(str(tmp_path / "no-such-port")) as dev:
        # An OSError too, as a serial library's errors are.
        with pytest.raises(OSError) as no_answer:
            dev.identify()
    e = no_answer.value
    assert isinstance(e, lgdriver.NoAnswer)
    assert e.os_error == e.errno == errno.ENOENT
    assert e.os_error_text
    assert e.reason.startswith("Error open port command ")
    assert str(e) == (f"identify on {dev.port}: {e.reason}: {e.os_error_text} "
                      "[the port could not be opened; Delivery.NOT_SENT]")
    assert (e.operation, e.port) == ("identify", dev.port)
    assert (e.delivery, e.answer_received) == (lgdriver.Delivery.NOT_SENT, False)


@pytest.mark.parametrize(
    "fault, expected",
    [
        ("nak", None),
        ("garbage_ack", None),
        ("bad_crc", None),
        ("no such port", errno.ENOENT),
    ],
)
def test_no_answer_errno_is_the_systems_error_or_none(device, sim, tmp_path, fault, expected):
    # None, not 0, where the system gave no error: as OSError's own errno is then.
    if fault == "no such port":
        dev = lgdriver.Device(str(tmp_path / "no-such-port"))
    else:
        dev = device
        sim.fault(fault)
    with pytest.raises(lgdriver.NoAnswer) as no_answer:
        dev.identify()
    e = no_answer.value
    assert (e.errno, e.os_error) == (expected, expected)
    assert bool(e.os_error_text) == (expected is not None)


@pytest.mark.parametrize(
    "fault, delivery, answer_received",
    [
        ("nak", lgdriver.Delivery.REJECTED, False),
        ("garbage_ack", lgdriver.Delivery.UNCONFIRMED, True),
        ("bad_crc", lgdriver.Delivery.ACCEPTED, True),
    ],
)
def test_no_answer_says_how_far_the_card_command_got(device, sim, fault, delivery,
                                                     answer_received):
    device.power_on()
    sim.fault(fault)
    with pytest.raises(lgdriver.NoAnswer) as no_answer:
        device.apdu(SELECT)
    e = no_answer.value
    assert type(e.delivery) is lgdriver.Delivery
    assert (e.delivery, e.answer_received) == (delivery, answer_received)
    assert (e.operation, e.port) == ("apdu", sim.port)
    assert e.errno == e.os_error
    assert str(e).startswith(f"apdu on {sim.port}: {e.reason}")


def test_a_refusal_was_answered(device, sim):
    sim.fault("result=0x9004")
    with pytest.raises(lgdriver.DeviceRefused) as refused:
        device.timestamp()
    e = refused.value
    assert type(e.delivery) is lgdriver.Delivery
    assert (e.delivery, e.operation, e.port) == (lgdriver.Delivery.ANSWERED, "timestamp", sim.port)


def test_delivery_is_the_c_interfaces_enumeration():
    assert [(d.name, int(d)) for d in lgdriver.Delivery] == [
        ("NOT_SENT", 0), ("REJECTED", 1), ("UNCONFIRMED", 2), ("ACCEPTED", 3), ("ANSWERED", 4)]


def bad_calls(dev, dev1):
    """Calls that must raise ValueError before anything is sent: (what, call, TypeError too)."""
    port = dev.port
    return [
        ("empty port", lambda: lgdriver.Device(""), False),
        ("port with NUL", lambda: lgdriver.Device(port + "\0x"), False),
        ("port not a str", lambda: lgdriver.Device(5), True),
        ("port as bytes", lambda: lgdriver.Device(port.encode()), True),
        ("generation 3", lambda: lgdriver.Device(port, generation=3), False),
        ("generation 0", lambda: lgdriver.Device(port, 0), False),
        ("generation as text", lambda: lgdriver.Device(port, generation="2"), True),
        ("generation as bool", lambda: lgdriver.Device(port, generation=True), True),
        ("APDU of 3 bytes", lambda: dev.apdu(SELECT[:3]), False),
        ("APDU of 286 bytes", lambda: dev.apdu(bytes(286)), False),
        ("APDU empty", lambda: dev.apdu(b""), False),
        ("APDU as hex text", lambda: dev.apdu(SELECT.hex()), True),
        ("APDU as an int", lambda: dev.apdu(5), True),
        ("APDU as a list", lambda: dev.apdu(list(SELECT)), True),
        ("APDU as an array of 16-bit items", lambda: dev.apdu(array("H", [0] * 143)), False),
        ("APDU None", lambda: dev.apdu(None), True),
        ("cold reset parameter negative", lambda: dev.cold_reset(-1), False),
        ("cold reset parameter of 33 bits", lambda: dev.cold_reset(1 << 32), False),
        ("cold reset parameter as text", lambda: dev.cold_reset("0"), True),
        ("time stamp of the first generation", lambda: dev1.timestamp(), False),
        ("result code of 17 bits", lambda: lgdriver.result_text(0x10000), False),
        ("result code negative", lambda: lgdriver.result_text(-1), False),
        ("result text of generation 3", lambda: lgdriver.result_text(0x9000, 3), False),
    ]


def test_bad_arguments_are_value_errors_and_nothing_is_sent(device, sim):
    dev1 = lgdriver.Device(sim.port, generation=1)
    for what, call, also_type_error in bad_calls(device, dev1):
        with pytest.raises(ValueError) as raised:
            call()
        assert isinstance(raised.value, TypeError) == also_type_error, what
    dev1.close()
    assert device.keep_open is False
    # lgsim saw the fixture's working key, then the identification that follows: nothing
    # between them.
    device.identify()
    assert sim.commands(2) == ["84", "83"]


def every_exception():
    """One of each exception class of the package, with every attribute it has."""
    located = lgdriver.LgError("apdu on COM5: unexpected status 9 from the library: ")
    located.operation, located.port = "apdu", "COM5"
    return [
        located,
        lgdriver.DeviceRefused("identify", 0x9004, "Inicialización requerida", "detalle",
                               port="/dev/ttyUSB0", delivery=lgdriver.Delivery.ANSWERED,
                               failure=lgdriver.Failure.DEVICE_REFUSED,
                               failure_text="the device answered with a result code other "
                                            "than 9000"),
        lgdriver.NoAnswer("apdu", "Error - No se recibio la aceptacion del LG", errno.EIO,
                          "Input/output error", 5, port="/dev/ttyUSB1",
                          delivery=lgdriver.Delivery.ACCEPTED, answer_received=True,
                          failure=lgdriver.Failure.CHECK_VALUE, failure_text="check value"),
        lgdriver.DeviceClosed("power_off", "/dev/ttyUSB0"),
        lgdriver.Busy("power_on", "/dev/ttyUSB0"),
        lgdriver.LibraryNotFound([("LGDRIVER_LIBRARY=/x.so", "no such file"), ("y", "z")]),
        WrongType("apdu takes bytes, not str"),
    ]


def test_the_table_has_every_exception_class_of_the_package():
    exported = {c for c in vars(lgdriver).values()
                if isinstance(c, type) and issubclass(c, BaseException)}
    assert exported | {WrongType} == {type(e) for e in every_exception()}


@pytest.mark.parametrize("error", every_exception(), ids=lambda e: type(e).__name__)
def test_exceptions_survive_pickle_with_every_attribute(error):
    # How multiprocessing and process pools carry them from a worker to its parent.
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(error, protocol))
        assert type(copy) is type(error)
        assert (str(copy), copy.args, vars(copy)) == (str(error), error.args, vars(error))
        assert getattr(copy, "errno", None) == getattr(error, "errno", None)
        if hasattr(error, "delivery"):
            assert type(copy.delivery) is lgdriver.Delivery
        if hasattr(error, "failure"):
            assert type(copy.failure) is lgdriver.Failure
