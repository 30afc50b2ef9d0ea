"""Devices used from several threads, and several devices on their ports in one process: the
exchanges of different devices run at the same time (nothing of the binding, nor the GIL, makes
one wait for another), each port keeps its own working key, each thread gets its own answers,
and the trace handler gets every line, one at a time."""

from __future__ import annotations

import asyncio
import logging
import threading
from collections import Counter
from typing import Any, Callable, List

import pytest

import lgdriver
from lgdriver.aio import AsyncDevice
from lgsim_fixture import IDENTIFIER, SECOND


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


def test_two_devices_alternating(two_devices):
    devices, sims = two_devices
    assert [dev.identify().identifier for dev in devices] == [IDENTIFIER, SECOND]
    for dev in devices:
        dev.power_on()
    wrong = []
    for i in range(500):
        body = i.to_bytes(2, "big") * 4
        try:
            answer = devices[i % 2].apdu(bytes.fromhex("80EE000008") + body)
        except lgdriver.LgError as e:
            answer = e
        if answer != (body, 0x9000):
            wrong.append((i, answer))
    assert wrong == []
    # Each device kept its own working key: none was fetched again.
    for sim in sims:
        commands = sim.commands(3 + 250)
        assert (commands.count("84"), commands.count("8E")) == (1, 251)


def test_two_devices_from_four_threads(two_devices):
    devices, sims = two_devices
    for dev in devices:
        dev.power_on()
    assert echo_from_threads([devices[0], devices[1]] * 2, rounds=125) == []
    for sim in sims:
        commands = sim.commands(2 + 250)
        assert (commands.count("84"), commands.count("8E")) == (1, 251)
    assert [dev.identify().identifier for dev in devices] == [IDENTIFIER, SECOND]


class Watch(logging.Handler):
    """Sees the trace without holding it: sets `acknowledged` when the device on `port` has
    acknowledged a request, and counts the handler's calls in flight at once."""

    def __init__(self, port: str) -> None:
        super().__init__(logging.DEBUG)
        self.port = port
        self.acknowledged = threading.Event()
        self.lines: Counter = Counter()
        self.inside = 0
        self.most_inside = 0
        self.mutex = threading.Lock()

    def handle(self, record: logging.LogRecord) -> bool:
        # Not Handler.handle, which takes the handler's own lock: what is counted here is how
        # many calls the library makes at once.
        with self.mutex:
            self.inside += 1
            self.most_inside = max(self.most_inside, self.inside)
        try:
            port = getattr(record, "port", "")
            self.lines[port] += 1
            if port == self.port and record.getMessage() == "ACK LG Recibido":
                self.acknowledged.set()
            return True
        finally:
            with self.mutex:
                self.inside -= 1

    def emit(self, record: logging.LogRecord) -> None:
        pass


def watching(port: str) -> Any:
    logger = logging.getLogger("lgdriver.trace")
    watch = Watch(port)

    class Installed:
        def __enter__(self) -> Watch:
            self.level = logger.level
            logger.setLevel(logging.DEBUG)
            logger.addHandler(watch)
            return watch

        def __exit__(self, *exc: Any) -> None:
            logger.removeHandler(watch)
            logger.setLevel(self.level)

    return Installed()


@pytest.mark.parametrize("form", ["threads", "asyncio"])
def test_a_device_answers_while_another_waits_for_its_answer(two_devices, form):
    # lgsim holds the first device's answer after its ACK (delay_ms, well inside the library's
    # one second); the second device's call starts after that ACK and must end before the first
    # call does. With one lock for every device's exchange it could only end after it.
    devices, sims = two_devices
    events: List[str] = []
    sims[0].fault("delay_ms=700")
    with watching(sims[0].port) as watch:
        if form == "threads":
            held = threading.Thread(
                target=lambda: (devices[0].identify(), events.append("first ended")))
            held.start()
            assert watch.acknowledged.wait(10)
            assert devices[1].identify().identifier == SECOND
            events.append("second ended")
            held.join(10)
        else:
            async def test() -> None:
                async with AsyncDevice(sims[0].port) as one, AsyncDevice(sims[1].port) as two:
                    async def first() -> None:
                        assert (await one.identify()).identifier == IDENTIFIER
                        events.append("first ended")

                    task = asyncio.create_task(first())
                    loop = asyncio.get_running_loop()
                    assert await loop.run_in_executor(None, watch.acknowledged.wait, 10)
                    assert (await two.identify()).identifier == SECOND
                    events.append("second ended")
                    await task

            asyncio.run(asyncio.wait_for(test(), 30))
    assert events == ["second ended", "first ended"]


def test_several_devices_at_once_lose_no_trace_line_and_trace_one_line_at_a_time(start_sim):
    sims = [start_sim(identifier=bytes([0x4C, 0x47, 0x53, 0x49, 0x4D, 0, 0, n])) for n in (1, 2, 3)]
    devices = [lgdriver.Device(sim.port) for sim in sims]
    for dev in devices:
        dev.init_working_key()
    wrong: List[Any] = []

    def work(dev: lgdriver.Device) -> Callable[[], None]:
        def run() -> None:
            for _ in range(20):
                try:
                    dev.identify()
                except lgdriver.LgError as e:
                    wrong.append(e)
        return run

    with watching("") as watch:
        threads = [threading.Thread(target=work(dev)) for dev in devices]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    for dev in devices:
        dev.close()
    assert wrong == []
    # Nine lines an identification, every one delivered with its own device's port.
    assert watch.lines == {sim.port: 9 * 20 for sim in sims}
    assert watch.most_inside == 1
