"""lgdriver.aio.AsyncDevice against lgsim: the calls of one device in the order made, on a thread
of its own while the event loop goes on; cancellation before and during a call; two devices at
once; closing with calls queued."""

from __future__ import annotations

import asyncio
import gc
import logging
import re
import time
from typing import Any, Awaitable, Callable, List

import pytest

import lgdriver
from lgdriver.aio import AsyncDevice
from lgsim_fixture import IDENTIFIER, SECOND, SELECT

ECHO = bytes.fromhex("80EE000002")


def run(test: Callable[[], Awaitable[Any]]) -> Any:
    return asyncio.run(asyncio.wait_for(test(), 60))


async def started(dev: AsyncDevice) -> None:
    """Returns once a call of the device has started on its thread (it is then inside the
    library, or about to be)."""
    while not any(f.running() for f in list(dev._pending)):
        await asyncio.sleep(0.005)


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


def test_a_task_cancelled_before_its_call_started_leaves_the_device_untouched(sim):
    async def test() -> None:
        async with AsyncDevice(sim.port) as dev:
            await dev.init_working_key()
            await dev.power_on()
            sim.fault("delay_ms=400")
            first = asyncio.create_task(dev.identify())
            second = asyncio.create_task(dev.apdu(SELECT))
            await started(dev)
            second.cancel()
            with pytest.raises(asyncio.CancelledError):
                await second
            assert (await first).identifier == IDENTIFIER
            assert await dev.apdu(ECHO + b"ok") == (b"ok", 0x9000)

    run(test)
    # The SELECT never went out: the working key, the power-on, the identification, the ECHO.
    assert sim.commands(4) == ["84", "8E", "83", "8E"]


def test_a_task_cancelled_during_its_call_waits_for_the_end_of_the_call(sim):
    async def test() -> float:
        async with AsyncDevice(sim.port) as dev:
            await dev.init_working_key()
            sim.fault("delay_ms=500")
            begun = time.monotonic()
            call = asyncio.create_task(dev.identify())
            await started(dev)
            call.cancel()
            with pytest.raises(asyncio.CancelledError):
                await call
            waited = time.monotonic() - begun
            # The exchange ended whole: the working key is still in step, no new one fetched.
            assert (await dev.identify()).identifier == IDENTIFIER
            return waited

    assert run(test) >= 0.45
    assert sim.commands(3) == ["84", "83", "83"]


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


def test_closing_ends_the_queued_calls_with_device_closed(sim):
    async def test() -> List[Any]:
        dev = AsyncDevice(sim.port)
        await dev.init_working_key()
        sim.fault("delay_ms=400")
        calls = [asyncio.create_task(dev.identify())]
        calls += [asyncio.create_task(dev.apdu(SELECT)) for _ in range(3)]
        await started(dev)
        await dev.close()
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
