"""lgdriver.aio.AsyncDevice against lgsim: the calls of one device in the order made, on a thread
of its own while the event loop goes on; cancellation before a call (plain) and during one (its
outcome reported); two devices at once; closing with calls queued."""

from __future__ import annotations

import asyncio
import gc
import logging
import re
import sys
import threading
from typing import Any, Awaitable, Callable, Iterator, List

import pytest

import lgdriver
from lgdriver.aio import AsyncDevice, CancelledAfterStart
from lgsim_fixture import IDENTIFIER, SECOND, SELECT

ECHO = bytes.fromhex("80EE000002")


def run(test: Callable[[], Awaitable[Any]]) -> Any:
    return asyncio.run(asyncio.wait_for(test(), 60))


class Gate(logging.Handler):
    """Once armed, holds the next exchange inside its first trace line, on the thread that runs
    it, until let_go(): the call is then surely running in the library, and what is queued
    behind it stays queued, for as long as a test needs, with no timing involved."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.armed = False
        self.entered = threading.Event()
        self.opened = threading.Event()

    def emit(self, record: logging.LogRecord) -> None:
        if self.armed and not self.entered.is_set():
            self.entered.set()
            self.opened.wait(20)

    async def wait_entered(self) -> None:
        entered = await asyncio.get_running_loop().run_in_executor(None, self.entered.wait, 10)
        assert entered, "the call started"

    def let_go(self) -> None:
        # Not release(): a Handler's release() is its lock's, called after every record.
        self.opened.set()


@pytest.fixture
def gate() -> Iterator[Gate]:
    logger = logging.getLogger("lgdriver.trace")
    level = logger.level
    held = Gate()
    logger.setLevel(logging.DEBUG)
    logger.addHandler(held)
    yield held
    held.let_go()
    logger.removeHandler(held)
    logger.setLevel(level)


async def queued(dev: AsyncDevice, count: int) -> None:
    """Returns once `count` calls of the device are queued or running."""
    while len(dev._pending) < count:
        await asyncio.sleep(0)


def test_the_calls_of_several_tasks_reach_the_device_in_the_order_made(sim, caplog):
    caplog.set_level(logging.DEBUG, logger="lgdriver.trace")

    async def test() -> List[Any]:
        async with AsyncDevice(sim.port) as dev:
            await dev.init_working_key()
            await dev.power_on()
            caplog.clear()
            tasks = [asyncio.create_task(dev.apdu(ECHO + bytes([i, i]))) for i in range(12)]
            return await asyncio.gather(*tasks)

    answers = run(test)
    assert answers == [(bytes([i, i]), 0x9000) for i in range(12)]
    # The requests as sent, in clear: "... --> 028E..04 <Lc> 80EE0000 02 ii ii ...".
    sent = [m.group(1) for r in caplog.records
            if (m := re.search(r"\(Sin encriptar\) --> 028E.{10}80EE000002(.{4})", r.getMessage()))]
    assert sent == [f"{i:02X}{i:02X}" for i in range(12)]
    # All on the device's own thread.
    assert {r.threadName for r in caplog.records} == {f"lgdriver {sim.port}"}


def test_the_event_loop_goes_on_while_a_call_waits_for_the_device(sim):
    async def test() -> int:
        async with AsyncDevice(sim.port) as dev:
            await dev.init_working_key()
            ticks = 0

            async def tick() -> None:
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            ticker = asyncio.create_task(tick())
            sim.fault("delay_ms=400")
            assert (await dev.identify()).identifier == IDENTIFIER
            ticker.cancel()
            return ticks

    assert run(test) >= 10  # a blocked loop would tick once or not at all


def test_a_task_cancelled_before_its_call_started_sees_plain_cancellation_and_sends_nothing(
        sim, gate):
    async def test() -> None:
        async with AsyncDevice(sim.port) as dev:
            await dev.init_working_key()
            await dev.power_on()
            gate.armed = True
            first = asyncio.create_task(dev.identify())
            await gate.wait_entered()
            second = asyncio.create_task(dev.apdu(SELECT))
            await queued(dev, 2)
            second.cancel()
            with pytest.raises(asyncio.CancelledError) as cancelled:
                await second
            assert type(cancelled.value) is asyncio.CancelledError
            gate.let_go()
            assert (await first).identifier == IDENTIFIER
            assert await dev.apdu(ECHO + b"ok") == (b"ok", 0x9000)

    run(test)
    # The SELECT never went out: the working key, the power-on, the identification, the ECHO.
    assert sim.commands(4) == ["84", "8E", "83", "8E"]


@pytest.mark.parametrize(
    "fault, error, delivery",
    [
        (None, None, lgdriver.Delivery.ANSWERED),
        ("result=0x9004", lgdriver.DeviceRefused, lgdriver.Delivery.ANSWERED),
        ("bad_crc", lgdriver.NoAnswer, lgdriver.Delivery.ACCEPTED),
        ("nak", lgdriver.NoAnswer, lgdriver.Delivery.REJECTED),
    ],
)
def test_a_task_cancelled_during_its_call_sees_the_outcome_of_the_call(sim, gate, fault, error,
                                                                       delivery):
    seen: List[CancelledAfterStart] = []

    async def echo(dev: AsyncDevice) -> Any:
        # Where a host catches it: around the await of the call.
        try:
            return await dev.apdu(ECHO + b"ok")
        except CancelledAfterStart as c:
            seen.append(c)
            raise

    async def test() -> None:
        async with AsyncDevice(sim.port) as dev:
            await dev.init_working_key()
            await dev.power_on()
            if fault:
                sim.fault(fault)
            gate.armed = True
            call = asyncio.create_task(echo(dev))
            await gate.wait_entered()
            call.cancel()
            await asyncio.sleep(0)
            call.cancel()  # once more while it waits for the call's end
            gate.let_go()
            with pytest.raises(asyncio.CancelledError) as cancelled:
                await call
            assert call.cancelled()  # the task still ends cancelled
            if sys.version_info >= (3, 11):
                assert cancelled.value is seen[0]
            # The exchange ended whole (or failed as any call can): the next call goes on.
            assert await dev.apdu(ECHO + b"nx") == (b"nx", 0x9000)

    run(test)
    c = seen[0]
    assert (c.operation, c.port) == ("apdu", sim.port)
    assert type(c.delivery) is lgdriver.Delivery and c.delivery == delivery
    if error is None:
        assert (c.result, c.exception) == ((b"ok", 0x9000), None)
        assert str(c) == (f"apdu on {sim.port}: cancelled after it had started; it ran to its "
                          "end and was answered (the result is in .result)")
    else:
        assert c.result is None
        assert type(c.exception) is error and c.exception.delivery == delivery
        assert c.__cause__ is c.exception
        assert str(c) == (f"apdu on {sim.port}: cancelled after it had started; it ran to its "
                          f"end and failed ({delivery.name}): {c.exception}")
    # The ECHO went out, then the next one, after a fresh working key where the first failed.
    expected = ["84", "8E", "8E"] + (["84"] if error is lgdriver.NoAnswer else []) + ["8E"]
    assert sim.commands(len(expected)) == expected


@pytest.mark.skipif(sys.version_info < (3, 11), reason="asyncio.timeout is Python 3.11's")
def test_a_time_out_during_a_call_carries_the_outcome_of_the_call(sim, gate):
    async def test() -> BaseException:
        async with AsyncDevice(sim.port) as dev:
            await dev.init_working_key()
            gate.armed = True
            # 3.12 raises TimeoutError from it; 3.11's asyncio.timeout() lets it pass as it is.
            with pytest.raises((TimeoutError, CancelledAfterStart)) as timed_out:
                async with asyncio.timeout(None) as deadline:  # type: ignore[attr-defined]

                    async def expire() -> None:
                        # The deadline passes while the call runs, and the call ends after.
                        await gate.wait_entered()
                        deadline.reschedule(asyncio.get_running_loop().time())
                        while not deadline.expired():
                            await asyncio.sleep(0)
                        gate.let_go()

                    expiring = asyncio.create_task(expire())
                    await dev.identify()
            await expiring
            # The task goes on: the time-out's cancellation was its only one.
            assert asyncio.current_task().cancelling() == 0  # type: ignore[union-attr]
            return timed_out.value

    raised = run(test)
    if sys.version_info >= (3, 12):
        assert type(raised) is TimeoutError
        raised = raised.__cause__
    assert isinstance(raised, CancelledAfterStart)
    assert raised.result.identifier == IDENTIFIER


def test_two_devices_at_once(two_devices):
    devices, sims = two_devices

    async def test() -> List[Any]:
        async with AsyncDevice(sims[0].port) as one, AsyncDevice(sims[1].port) as two:
            await asyncio.gather(one.power_on(), two.power_on())

            async def echoes(dev: AsyncDevice, tag: int) -> List[Any]:
                return [await dev.apdu(ECHO + bytes([tag, i])) for i in range(40)]

            answers = await asyncio.gather(echoes(one, 1), echoes(two, 2),
                                           one.identify(), two.identify())
            return answers

    first, second, id_one, id_two = run(test)
    assert first == [(bytes([1, i]), 0x9000) for i in range(40)]
    assert second == [(bytes([2, i]), 0x9000) for i in range(40)]
    assert (id_one.identifier, id_two.identifier) == (IDENTIFIER, SECOND)
    # Each kept its own working key: no fetch after the fixture's.
    for sim in sims:
        assert sim.commands(43).count("84") == 1


def test_closing_ends_the_queued_calls_with_device_closed(sim, gate):
    async def test() -> List[Any]:
        dev = AsyncDevice(sim.port)
        await dev.init_working_key()
        gate.armed = True
        calls = [asyncio.create_task(dev.identify())]
        await gate.wait_entered()
        calls += [asyncio.create_task(dev.apdu(SELECT)) for _ in range(3)]
        await queued(dev, 4)
        closing = asyncio.create_task(dev.close())
        while not dev.closed:
            await asyncio.sleep(0)
        gate.let_go()
        await closing
        results = await asyncio.gather(*calls, return_exceptions=True)
        with pytest.raises(lgdriver.DeviceClosed):
            await dev.identify()
        await dev.close()  # twice is fine
        assert dev.closed
        return results

    results = run(test)
    # The running call ends with its answer; the queued ones were never sent.
    assert results[0].identifier == IDENTIFIER
    for error in results[1:]:
        assert isinstance(error, lgdriver.DeviceClosed)
        assert (error.operation, error.queued) == ("apdu", True)
        assert str(error) == (f"apdu on {sim.port}: the device is closed (it was closed while "
                              "this call waited its turn: nothing was sent)")
    assert sim.commands(2) == ["84", "83"]


def test_the_errors_are_those_of_device(sim):
    async def test() -> None:
        async with AsyncDevice(sim.port, keep_open=1) as dev:
            assert dev.keep_open is True
            await dev.init_working_key()
            sim.fault("result=0x9004")
            with pytest.raises(lgdriver.DeviceRefused):
                await dev.identify()
            # A bad APDU is refused when the call is made, before it is queued.
            with pytest.raises(ValueError):
                await dev.apdu(b"\x00")
            await dev.set_keep_open(False)
            assert dev.keep_open is False

    run(test)


def test_an_async_device_dropped_without_close_ends_its_thread(sim):
    async def test() -> Any:
        dev = AsyncDevice(sim.port)
        await dev.init_working_key()
        return dev._worker

    worker = run(test)  # the AsyncDevice is gone with the coroutine
    gc.collect()
    worker.join(10)
    assert not worker.is_alive()
