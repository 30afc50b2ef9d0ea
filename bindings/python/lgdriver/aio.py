"""lgdriver for asyncio programs: ``AsyncDevice``, a ``Device`` whose operations are awaited.

::

    import asyncio
    from lgdriver.aio import AsyncDevice

    async def main() -> None:
        async with AsyncDevice("/dev/ttyUSB0") as dev:
            ident = await dev.identify()
            atr = await dev.power_on()
            data, sw = await dev.apdu(bytes.fromhex("0084000008"))
            await dev.power_off()

    asyncio.run(main())

Each AsyncDevice runs its calls on a worker thread of its own, one at a time, in the order they
were made; the event loop never waits for the device. Several AsyncDevices on several devices
run side by side, their exchanges at the same time.

A task cancelled while its call is already running on the device sees ``CancelledAfterStart``,
a ``CancelledError`` that carries the call's result or exception and its delivery; one cancelled
before its call started sees a plain ``CancelledError`` and the device is untouched.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import queue
import threading
import weakref
from typing import Any, Callable, Optional, Set, TypeVar, Union

from ._device import ApduResponse, BytesLike, Device, Identity, Port, apdu_bytes
from ._statistics import PortStatistics
from ._errors import Delivery, DeviceClosed, _where

__all__ = ["AsyncDevice", "CancelledAfterStart"]

T = TypeVar("T")


class CancelledAfterStart(asyncio.CancelledError):
    """The task was cancelled while its call was already running on the device.

    The call could not be stopped (the native exchange cannot be interrupted, and one cut off
    mid-frame would leave the working key a step apart from the device's): it was waited for, and
    this cancellation says how it ended. It is a ``CancelledError``, so the task still ends
    cancelled; a host whose card commands move value catches it around the ``await`` and reads
    the outcome instead of assuming that nothing happened::

        try:
            data, sw = await dev.apdu(debit)
        except CancelledAfterStart as c:
            if c.exception is None:
                data, sw = c.result          # the debit ran: record it
            elif c.delivery >= Delivery.UNCONFIRMED:
                ...                          # it may have run: read the card before anything
            raise                            # and the task goes on being cancelled

    A call cancelled before it started raises a plain ``CancelledError``: it never reached the
    device.

    ``result`` is what the call returned (None when it failed, and for the calls that return
    nothing); ``exception`` the exception it raised (``NoAnswer``, ``DeviceRefused``...), else
    None, also set as ``__cause__``. ``delivery`` (a ``Delivery``) says how far the request got:
    ``ANSWERED`` for a call that completed, the exception's own ``delivery`` for one that failed
    (``UNCONFIRMED`` for an exception that carries none: nobody can say then). ``operation``
    names the call ("apdu"), ``port`` the device's port as given.

    Python 3.11 and later give this very exception to whoever awaits the cancelled task (3.8 to
    3.10 a plain ``CancelledError`` with this one as ``__context__``), and ``asyncio.wait_for``
    raises its ``TimeoutError`` from it. ``asyncio.timeout()`` does so from Python 3.12 on; the
    one of 3.11 turns only ``CancelledError`` itself into ``TimeoutError`` and lets this one pass
    through as it is, so catch it inside the block.
    """

    def __init__(
        self,
        operation: str,
        port: str = "",
        *,
        result: Any = None,
        exception: Optional[BaseException] = None,
        delivery: Union[Delivery, int] = Delivery.ANSWERED,
    ) -> None:
        message = f"{_where(operation, port)}: cancelled after it had started; it ran to its end"
        if exception is None:
            message += " and was answered (the result is in .result)"
        else:
            message += f" and failed ({_delivery_name(delivery)}): {exception}"
        super().__init__(message)
        self.operation = operation
        self.port = port
        self.result: Any = result
        self.exception: Optional[BaseException] = exception
        self.delivery: Union[Delivery, int] = delivery


def _retrieve(future: "asyncio.Future[Any]") -> None:
    if not future.cancelled():
        future.exception()


def _delivery_name(delivery: Union[Delivery, int]) -> str:
    return delivery.name if isinstance(delivery, Delivery) else f"delivery {delivery}"


class _Job:
    """One queued call: its future, what runs it, and whether the worker has started it."""

    __slots__ = ("future", "call", "operation", "started")

    def __init__(
        self, future: "concurrent.futures.Future[Any]", call: Callable[[], Any], operation: str
    ) -> None:
        self.future = future
        self.call = call
        self.operation = operation
        # Set by the worker under the AsyncDevice's lock: a call's future, once done, no longer
        # tells whether it ran or was ended by close() before it started.
        self.started = False


def _work(jobs: "queue.SimpleQueue[Optional[_Job]]", state: threading.Lock) -> None:
    # The worker thread. It holds no reference to its AsyncDevice, so that an AsyncDevice nobody
    # closed can still be collected (its finalizer then ends this loop).
    while True:
        job = jobs.get()
        if job is None:
            return
        future = job.future
        # Under the AsyncDevice's lock, so that close() and a cancelling task either end a call
        # before it starts or leave it to run. Skipped: a call cancelled or ended by close()
        # before it started.
        with state:
            if future.done() or not future.set_running_or_notify_cancel():
                continue
            job.started = True
        try:
            result = job.call()
        except BaseException as e:  # handed to the awaiting task, whatever it is
            future.set_exception(e)
        else:
            future.set_result(result)
        del job, future


class AsyncDevice:
    """One LG on one serial port, for asyncio: the operations of ``Device``, awaited.

    Same constructor as ``Device`` (no I/O). Every operation runs on a worker thread of this
    device's own, after the calls made before it on this device, so that the calls of several
    tasks reach the device in the order they were made; the event loop goes on meanwhile. The
    exceptions are ``Device``'s.

    Cancellation: a task cancelled before its call has started leaves the device untouched (the
    call is dropped) and sees a plain ``CancelledError``. A task cancelled while its call runs
    waits for that call to end (an exchange cut off mid-frame would leave the port's working key
    a step apart from the device's), then sees ``CancelledAfterStart``, a ``CancelledError`` that
    carries what the call returned or raised and its ``delivery``: a card command of a cancelled
    task (a debit) may have run, and this says whether it did.

    Closing (``await close()``, or leaving ``async with``) waits for the running call, then
    frees the device; calls still queued end with ``DeviceClosed`` without being sent, and so do
    calls made afterwards. An AsyncDevice that is garbage-collected without close() frees its
    Device and ends its worker thread once the queued calls are done.
    """

    def __init__(self, port: Port, generation: int = 2, *, keep_open: object = False) -> None:
        self._device = Device(port, generation, keep_open=keep_open)
        self._jobs: "queue.SimpleQueue[Optional[_Job]]" = queue.SimpleQueue()
        # The calls queued and not yet ended, for close(); guarded by _state.
        self._pending: Set[_Job] = set()
        self._state = threading.Lock()
        self._closing = False
        self._worker = threading.Thread(
            target=_work,
            args=(self._jobs, self._state),
            name=f"lgdriver {self._device.port}",
            daemon=True,
        )
        self._worker.start()
        self._stop = weakref.finalize(self, self._jobs.put, None)

    # --- life -------------------------------------------------------------------------------

    async def close(self) -> None:
        """Waits for the call that is running, ends the queued calls with ``DeviceClosed``
        (nothing of them is sent), and frees the device. Closing twice is fine."""
        with self._state:
            first = not self._closing
            self._closing = True
            for job in self._pending:
                # Only a call that has not started: a running one is the worker's.
                if job.started or job.future.done():
                    continue
                job.future.set_exception(DeviceClosed(job.operation, self.port, queued=True))
            self._pending.clear()
        if first:
            done: "concurrent.futures.Future[None]" = concurrent.futures.Future()
            self._jobs.put(_Job(done, self._device.close, "close"))
            self._stop()
            await asyncio.wrap_future(done)
        elif self._worker.is_alive():
            await asyncio.get_running_loop().run_in_executor(None, self._worker.join)

    @property
    def closed(self) -> bool:
        """True once ``close()`` has been called."""
        return self._closing

    async def __aenter__(self) -> AsyncDevice:
        if self._closing:
            raise DeviceClosed("__aenter__", self.port)
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise TypeError(
            f"an AsyncDevice cannot be copied or pickled: it owns the native handle of "
            f"{self.port!r}; make a new one on the same port instead"
        )

    def __repr__(self) -> str:
        state = " closed" if self._closing else ""
        return f"<lgdriver.aio.AsyncDevice {self.port!r} generation={self.generation}{state}>"

    @property
    def port(self) -> str:
        """The port's name, as given."""
        return self._device.port

    @property
    def generation(self) -> int:
        """The device generation, 1 or 2."""
        return self._device.generation

    @property
    def keep_open(self) -> bool:
        """Whether the operations keep the port open from one to the next (see
        ``Device.keep_open``); changed with ``await set_keep_open(...)``."""
        return self._device.keep_open

    def statistics(self) -> PortStatistics:
        """The counters of the device's port (``Device.statistics``). Not awaited: it touches no
        device and does not wait for the call that is running, so the event loop never waits."""
        return self._device.statistics()

    # --- operations -------------------------------------------------------------------------

    async def set_keep_open(self, flag: object) -> None:
        """``Device.keep_open = flag``, in its turn after the calls made before it."""
        await self._call("keep_open", lambda: setattr(self._device, "keep_open", flag))

    async def identify(self) -> Identity:
        """The device's identity (``Device.identify``)."""
        return await self._call("identify", self._device.identify)

    async def timestamp(self) -> bytes:
        """The device's 7-byte time stamp (second generation; ``Device.timestamp``)."""
        return await self._call("timestamp", self._device.timestamp)

    async def init_working_key(self) -> bytes:
        """Fetches a fresh working key; returns its check value (``Device.init_working_key``)."""
        return await self._call("init_working_key", self._device.init_working_key)

    async def power_on(self) -> bytes:
        """Powers the card on; returns its ATR."""
        return await self._call("power_on", self._device.power_on)

    async def warm_reset(self) -> bytes:
        """Resets the card warm; returns its ATR."""
        return await self._call("warm_reset", self._device.warm_reset)

    async def cold_reset(self, parameter: int = 0) -> bytes:
        """Resets the card cold; returns its ATR (``Device.cold_reset``)."""
        return await self._call("cold_reset", lambda: self._device.cold_reset(parameter))

    async def power_off(self) -> None:
        """Powers the card off."""
        await self._call("power_off", self._device.power_off)

    async def apdu(self, command: BytesLike) -> ApduResponse:
        """Sends a command APDU (any buffer of 4 to 285 bytes) to the card; returns
        ``(data, sw)`` (``Device.apdu``). The bytes are copied when the call is made, so the
        buffer may change while the call waits its turn; a bad one raises at once."""
        data = apdu_bytes(command)
        return await self._call("apdu", lambda: self._device.apdu(data))

    # --- plumbing ---------------------------------------------------------------------------

    async def _call(self, operation: str, call: Callable[[], T]) -> T:
        future: "concurrent.futures.Future[T]" = concurrent.futures.Future()
        job = _Job(future, call, operation)
        with self._state:
            if self._closing:
                raise DeviceClosed(operation, self.port)
            self._pending.add(job)
            self._jobs.put(job)
        # Shielded: cancelling the awaiting task must not cancel a call that has started.
        waited = asyncio.wrap_future(future)
        try:
            return await asyncio.shield(waited)
        except asyncio.CancelledError:
            with self._state:
                started = job.started
                if not started:
                    future.cancel()  # the worker will skip it (or close() ended it already)
            if not started:
                # The device is untouched. A call that close() ended meanwhile carries its
                # DeviceClosed, which nobody awaits now: retrieved, so that asyncio does not log it.
                waited.add_done_callback(_retrieve)
                raise
            # Started: its end is awaited, whatever further cancellations come, and reported.
            while not waited.done():
                try:
                    await asyncio.shield(waited)
                except asyncio.CancelledError:
                    continue
                except BaseException:
                    break
            error = waited.exception()
            if error is None:
                raise CancelledAfterStart(operation, self.port, result=waited.result()) from None
            delivery = getattr(error, "delivery", Delivery.UNCONFIRMED)
            raise CancelledAfterStart(
                operation, self.port, exception=error, delivery=delivery
            ) from error
        finally:
            with self._state:
                self._pending.discard(job)
