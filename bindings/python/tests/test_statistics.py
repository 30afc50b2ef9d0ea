"""The counters per port (Device.statistics(), lgdriver.statistics()) and the failure kinds in
English words, over lgsim's faults: each fault counted once by its delivery, and reported with
its kind beside the library's own text."""

from __future__ import annotations

import asyncio
import math
import threading
from datetime import datetime, timezone

import pytest

import lgdriver
from lgdriver import Delivery, Failure
from lgdriver.aio import AsyncDevice

ECHO = bytes.fromhex("80EE00000142")

# (fault for the APDU, the delivery it ends with, its kind, the exception)
ROWS = [
    ("", Delivery.ANSWERED, Failure.NONE, None),
    ("result=0x6A82", Delivery.ANSWERED, Failure.DEVICE_REFUSED, lgdriver.DeviceRefused),
    ("firmware", Delivery.ANSWERED, Failure.FIRMWARE, lgdriver.DeviceRefused),
    ("nak", Delivery.REJECTED, Failure.NAK, lgdriver.NoAnswer),
    ("silent", Delivery.UNCONFIRMED, Failure.NO_ACCEPTANCE, lgdriver.NoAnswer),
    ("garbage_ack", Delivery.UNCONFIRMED, Failure.BAD_ACCEPTANCE, lgdriver.NoAnswer),
    ("short_header", Delivery.ACCEPTED, Failure.SHORT_ANSWER, lgdriver.NoAnswer),
    ("bad_stx", Delivery.ACCEPTED, Failure.MALFORMED_ANSWER, lgdriver.NoAnswer),
    ("bad_crc", Delivery.ACCEPTED, Failure.CHECK_VALUE, lgdriver.NoAnswer),
    ("disconnect", Delivery.UNCONFIRMED, Failure.CONNECTION_LOST, lgdriver.NoAnswer),
]


@pytest.mark.parametrize("fault, delivery, failure, error", ROWS, ids=lambda v: str(v))
def test_each_fault_counts_once_by_its_delivery_and_says_its_kind(device, sim, fault, delivery,
                                                                  failure, error):
    device.power_on()
    # The fixture's key is in step: the APDU is the one exchange counted.
    before = device.statistics()
    if fault:
        sim.fault(fault)
    raised = None
    try:
        device.apdu(ECHO)
    except lgdriver.LgError as e:
        raised = e
    after = device.statistics()

    assert after.port == before.port
    assert [a - b for a, b in zip(after.requests, before.requests)] == [
        int(d == delivery) for d in Delivery]
    assert after.requests[delivery] - before.requests[delivery] == 1
    assert after.key_fetches == before.key_fetches
    assert sum(a.exchanges - b.exchanges for a, b in zip(after.durations, before.durations)) == 1
    assert after.duration_seconds > before.duration_seconds
    answered = delivery == Delivery.ANSWERED
    assert after.answers_ok - before.answers_ok == int(failure == Failure.NONE)
    assert after.answers_refused - before.answers_refused == int(answered and bool(failure))
    if not answered:
        assert after.last_failure == failure
        assert after.last_failure_time is not None
    if failure == Failure.NONE:
        assert after.last_answer_time is not None
        assert raised is None
        return

    # The failure's kind and its English words, beside the library's text, which stays first.
    assert type(raised) is error
    assert type(raised.failure) is Failure and raised.failure == failure
    assert raised.failure_text == failure.text != ""
    assert raised.delivery == delivery
    message = str(raised)
    if error is lgdriver.NoAnswer:
        head = f"apdu on {sim.port}: {raised.reason}"
        assert message.startswith(head)
        assert message.endswith(f" [{failure.text}; Delivery.{delivery.name}]")
    else:
        assert message.startswith(f"apdu on {sim.port}: the device refused the command: "
                                  f"[0x{raised.code:04X}] {raised.text}")
        assert message.endswith(f" [{failure.text}]")


def test_a_port_that_does_not_open_counts_the_key_fetch_and_the_command_as_not_sent(tmp_path):
    port = str(tmp_path / "no-such-port")
    with lgdriver.Device(port) as dev:
        with pytest.raises(lgdriver.NoAnswer) as raised:
            dev.identify()
        counted = dev.statistics()
    assert raised.value.failure == Failure.PORT_NOT_OPENED
    assert str(raised.value).endswith(" [the port could not be opened; Delivery.NOT_SENT]")
    assert counted.port == port
    assert counted.requests == (2, 0, 0, 0, 0)  # the key fetch before it, and the command
    assert counted.key_fetches == 1
    assert sum(b.exchanges for b in counted.durations) == 0  # neither reached the line
    assert counted.last_failure == Failure.PORT_NOT_OPENED
    assert counted.last_answer_time is None
    assert port in [s.port for s in lgdriver.statistics()]


def test_the_record_before_and_after_the_first_exchange(sim):
    with lgdriver.Device(sim.port) as dev:
        start = datetime.now(timezone.utc)
        fresh = dev.statistics()
        # Nothing but the port yet, when no Device of this process has used it (the pty's
        # number may be an earlier test's: only the shape is checked then).
        assert fresh.port.startswith("/dev/pts/")
        dev.init_working_key()
        dev.identify()
        counted = dev.statistics()
    assert counted.key_fetches - fresh.key_fetches == 1
    assert counted.requests.answered - fresh.requests.answered == 2
    assert counted.answers_ok - fresh.answers_ok == 2
    assert counted.bytes_sent > fresh.bytes_sent and counted.bytes_received > fresh.bytes_received
    assert counted.last_answer_time is not None and counted.last_answer_time >= start
    assert counted.last_answer_time.tzinfo is timezone.utc
    assert counted.exchanges == counted.requests.total == sum(counted.requests)
    assert [b.upper_bound for b in counted.durations] == [
        0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, math.inf]
    assert counted in lgdriver.statistics()


def test_every_port_the_process_used_in_the_order_first_used(two_devices):
    devices, sims = two_devices
    ports = [dev.statistics().port for dev in devices]
    listed = [s.port for s in lgdriver.statistics()]
    assert len(set(listed)) == len(listed)
    # An earlier test's lgsim may have had the same pty number: then it is listed earlier.
    assert listed.index(ports[0]) != listed.index(ports[1])
    for dev in devices:
        mine = dev.statistics()
        assert [s for s in lgdriver.statistics() if s.port == mine.port] == [mine]


def test_statistics_does_not_wait_for_the_call_running_on_the_device(device, sim):
    # A call held inside its trace (the handler waits), and the counters read meanwhile, from
    # another thread and from an AsyncDevice, whose event loop must never wait for the device.
    import logging

    entered, opened = threading.Event(), threading.Event()

    class Hold(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if not entered.is_set():
                entered.set()
                opened.wait(20)

    logger = logging.getLogger("lgdriver.trace")
    level, hold = logger.level, Hold()
    logger.setLevel(logging.DEBUG)
    logger.addHandler(hold)
    read = []
    try:
        running = threading.Thread(target=device.identify)
        running.start()
        assert entered.wait(10)
        reader = threading.Thread(target=lambda: read.append(device.statistics()))
        reader.start()
        reader.join(10)
        assert not reader.is_alive(), "statistics() waited for the running call"
        assert read[0].port == device.statistics().port
    finally:
        opened.set()
        logger.removeHandler(hold)
        logger.setLevel(level)
    running.join(10)


def test_async_device_statistics_and_a_closed_device(sim):
    async def test() -> lgdriver.PortStatistics:
        async with AsyncDevice(sim.port) as dev:
            await dev.init_working_key()
            return dev.statistics()

    counted = asyncio.run(test())
    assert counted.key_fetches >= 1
    dev = lgdriver.Device(sim.port)
    dev.close()
    with pytest.raises(lgdriver.DeviceClosed):
        dev.statistics()


def test_failure_and_delivery_print_their_names():
    # Python 3.11 prints an IntEnum as its number: these print their names on every version.
    for member in (Delivery.NOT_SENT, Failure.NAK):
        name = f"{type(member).__name__}.{member.name}"
        assert (str(member), f"{member}", "{}".format(member)) == (name, name, name)
        assert f"{member:d}" == str(int(member))
        assert repr(member) == f"<{name}: {int(member)}>"
    assert [(f.name, int(f)) for f in Failure][-2:] == [("DEVICE_REFUSED", 13), ("FIRMWARE", 14)]
    assert Failure.NONE.text == ""
    assert Failure.NO_ACCEPTANCE.text == "no acceptance byte (ACK or NAK) within 1 s"
