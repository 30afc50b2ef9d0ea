"""Device: one LG on one serial port, over the C interface of the native library."""

from __future__ import annotations

import array  # noqa: F401  (for the type of BytesLike)
import ctypes
import mmap  # noqa: F401
import os
import sys
import threading
import weakref
from ctypes import byref, c_size_t, c_uint8, c_uint16
from dataclasses import dataclass
from typing import Any, Callable, NamedTuple, Optional, Union

from . import _native, _statistics
from ._errors import (
    Busy,
    Delivery,
    DeviceClosed,
    DeviceRefused,
    LgError,
    NoAnswer,
    WrongType,
    _failure,
)
from ._statistics import PortStatistics

Port = Union[str, "os.PathLike[str]"]
# Anything with the buffer protocol: bytes, bytearray, memoryview (slices too), array('B')...
if sys.version_info >= (3, 12):
    from collections.abc import Buffer as BytesLike
else:
    BytesLike = Union[bytes, bytearray, memoryview, "array.array[int]", "mmap.mmap"]


@dataclass(frozen=True)
class Identity:
    """What the device says it is (``Device.identify()``). Byte strings are in the order the
    bytes travel; the library interprets none of them."""

    identifier: bytes
    """The device's identifier, 8 bytes ("IDDaverAdozizez")."""
    sam_id: bytes
    """The security module's identifier, 8 bytes; zeros on the first generation."""
    firmware: str
    """The firmware version as text: "1.2R3" on the second generation, the 16-bit version in
    decimal on the first."""
    firmware_bytes: bytes
    """The firmware version's 2 bytes as they travel."""
    loader: int
    """The loader version (its two bytes, least significant first)."""
    state: int
    """The device state ("EstadoLG"), 0 to 255; 0 on the first generation."""
    generation: int
    """The device generation the answer was read as: 1 or 2."""


class ApduResponse(NamedTuple):
    """The card's answer to an APDU: ``data, sw = device.apdu(...)``."""

    data: bytes
    """The response without its status word."""
    sw: int
    """The status word, SW1 * 256 + SW2 (0x9000, 0x6A82...): returned whatever it is."""

    def __repr__(self) -> str:
        return f"ApduResponse(data={self.data!r}, sw=0x{self.sw:04X})"


def _check_int(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise WrongType(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be {low} to {high} (0x{high:X}), not {value}")
    return value


def _check_generation(generation: Any) -> int:
    if isinstance(generation, bool) or not isinstance(generation, int):
        raise WrongType(f"generation must be an int, not {type(generation).__name__}")
    if generation not in (1, 2):
        raise ValueError(f"generation must be 1 or 2, not {generation}")
    return generation


def _port_bytes(port: Any) -> bytes:
    if not isinstance(port, (str, os.PathLike)):
        raise WrongType(f"port must be a str, not {type(port).__name__}")
    text = os.fspath(port)
    if not isinstance(text, str):
        raise WrongType(f"port must be a str, not {type(text).__name__}")
    if not text:
        raise ValueError("port must not be empty")
    if "\0" in text:
        raise ValueError("port must not contain a NUL character")
    if sys.platform == "win32":
        # The library opens the port through the ANSI file API: only an ASCII name means the
        # same thing in every code page. Windows' port names ("COM5", r"\\.\COM12") are ASCII.
        try:
            return text.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError(f"port must be ASCII on Windows: {text!r}") from None
    return os.fsencode(text)


def apdu_bytes(command: Any) -> bytes:
    """A copy of an APDU's bytes from any object with the buffer protocol; its length checked."""
    if isinstance(command, str):
        raise WrongType("apdu takes bytes, not str (bytes.fromhex turns hex text into bytes)")
    try:
        # Not bytes(command): bytes(5) would be five zero bytes.
        view = memoryview(command)
    except TypeError:
        raise WrongType(
            f"apdu takes bytes or another buffer, not {type(command).__name__}"
        ) from None
    with view:
        data = view.tobytes()  # the raw bytes, in order, also of a strided slice
    if not _native.APDU_MIN <= len(data) <= _native.APDU_MAX:
        raise ValueError(
            f"an APDU has {_native.APDU_MIN} to {_native.APDU_MAX} bytes, not {len(data)}"
        )
    return data


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def result_text(code: int, generation: int = 2) -> str:
    """The text of a device result code in the table of device generation 1 or 2:
    ``result_text(0x9004)`` is "Inicialización requerida". A code that the generation's table
    lacks reads "Código desconocido": ``result_text(0x9316, 1)`` is "Saldo insuficiente en el
    LG", ``result_text(0x9316, 2)`` is "Código desconocido". (The second generation's "N/A" is
    the table's own text of 0xFD00 and 0xFE00, not a code it lacks.)"""
    code = _check_int(code, "code", 0, 0xFFFF)
    generation = _check_generation(generation)
    return _text(_native.library().lg_result_text(code, generation))


def version() -> str:
    """The native library's version, "MAJOR.MINOR.PATCH"."""
    return _text(_native.library().lg_version())


def _free_handle(
    lib: ctypes.CDLL, handle: int, lock: threading.Lock, life: threading.Lock
) -> None:
    # Run by close(), at exit, or by the collector, which may run anywhere: also in a handler
    # of the trace logger, inside another Device's exchange. There neither the library's free
    # (which waits for that exchange) nor this lock (whose owner may be the one tracing) may be
    # waited for: the handle is queued and freed once the exchange has returned.
    if _native.in_native():
        _native.defer_free(handle, lock, life)
        return
    with lock, life:
        lib.lg_device_free(handle)


class Device:
    """One LG on one serial port: ``/dev/ttyUSB0`` (Linux), ``COM5`` (Windows).

    Constructing it does no I/O. Each operation opens the port, runs one exchange and closes
    the port again (see ``keep_open``). A silent device blocks the calling thread for about one
    second (the time the library waits for the acceptance byte), and up to about two when the
    working-key fetch that a command needs first is the exchange that meets the silence. Each port has its own working key, shared with its device: the
    library fetches it before the first command sent to that port and again after any failure
    there. A new Device on a port the process has already used takes over the key that port
    has, so a Device per operation costs no key fetch each time.

    Failures: ``DeviceRefused`` when the device answers a result code other than 0x9000,
    ``NoAnswer`` when there is no usable answer (its ``delivery`` says whether the device may
    have acted), ``ValueError`` for a bad argument (found before the device is touched),
    ``DeviceClosed`` after ``close()``, ``Busy`` from inside the trace callback. Their messages
    begin with the operation and the port ("identify on /dev/ttyUSB0: ..."), and they carry
    both (``.operation``, ``.port``). A card's status word is returned, never raised.

    Threads: any method from any thread, and several devices (ports) in one process, each with
    its own Device objects. Calls on one Device wait for each other, and the calls of all Device
    objects on one device take turns; exchanges on different devices run at the same time. What
    an exception reports is the outcome of the call that
    raised it, on the thread that made it: another thread's calls on the same Device do not
    change it.

    Use it as a context manager, or call ``close()``; a Device that is garbage-collected is
    closed too.
    """

    def __init__(self, port: Port, generation: int = 2, *, keep_open: object = False) -> None:
        raw_port = _port_bytes(port)
        self._generation = _check_generation(generation)
        self._port = os.fspath(port)
        self._lib = _native.library()
        handle = self._lib.lg_device_new(raw_port, self._generation)
        if not handle:
            raise MemoryError("lg_device_new: no memory for a device handle")
        self._handle: Optional[int] = handle
        self._keep_open = False
        self._lock = threading.Lock()
        # Held only around the free of the handle and around statistics(), which must not wait
        # for a running exchange as the Device's lock would: the handle outlives the reading.
        self._life = threading.Lock()
        # Also at exit or when collected; the lock waits out an exchange still running on the
        # handle in another thread.
        self._free = weakref.finalize(
            self, _free_handle, self._lib, handle, self._lock, self._life
        )
        if keep_open:  # any truth value, as Python's own flags take
            self.keep_open = True

    # --- life -------------------------------------------------------------------------------

    def close(self) -> None:
        """Closes the port if the device holds it and frees the handle. Waits for an operation
        that another thread is running on this device. Closing twice is fine. From inside the
        trace callback it waits for nothing: the handle is freed when the exchange that is
        tracing has returned."""
        if _native.in_native():
            # This Device's lock may belong to the exchange that is tracing; the handle is
            # queued by the finalizer, to be freed under that lock later.
            self._handle = None
            self._free()
            return
        with self._lock:
            self._handle = None
        self._free()
        _native.free_deferred()

    @property
    def closed(self) -> bool:
        """True after ``close()``."""
        return self._handle is None

    def __enter__(self) -> Device:
        self._open_handle("__enter__")
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __reduce_ex__(self, protocol: Any) -> Any:
        # copy.copy, copy.deepcopy and pickle all come here. A copy would share the native
        # handle, and use freed memory once either were closed.
        raise TypeError(
            f"a Device cannot be copied or pickled: it owns the native handle of {self._port!r};"
            " make a new Device on the same port instead (in another process too)"
        )

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        return f"<lgdriver.Device {self._port!r} generation={self._generation}{state}>"

    @property
    def port(self) -> str:
        """The port's name, as given."""
        return self._port

    @property
    def generation(self) -> int:
        """The device generation, 1 or 2: the identification's layout and the result texts."""
        return self._generation

    @property
    def keep_open(self) -> bool:
        """True: every operation keeps the port open from one to the next (the working-key
        fetch before a command goes over the same line), saving the open of every exchange; each
        Device may keep its own port. A failure, setting it back, ``close()`` or an operation of
        another Device on the same device closes it. Default False.
        Set from any truth value (``1``, ``"yes"``, ``None``...), read as a bool."""
        return self._keep_open

    @keep_open.setter
    def keep_open(self, flag: object) -> None:
        value = bool(flag)

        def call(handle: int) -> int:
            status: int = self._lib.lg_set_keep_open(handle, int(value))
            if status == _native.OK:
                self._keep_open = value
            return status

        self._run("keep_open", call)

    # --- operations -------------------------------------------------------------------------

    def identify(self) -> Identity:
        """The device's identity: identifier, security module, firmware, loader, state."""
        out = _native.CIdentity()
        self._run("identify", lambda h: self._lib.lg_identify(h, byref(out)))
        return Identity(
            identifier=bytes(out.identifier),
            sam_id=bytes(out.sam_id),
            firmware=out.firmware_text.decode("utf-8", "replace"),
            firmware_bytes=bytes(out.firmware),
            loader=out.loader,
            state=out.state,
            generation=out.generation,
        )

    def timestamp(self) -> bytes:
        """The device's 7-byte time stamp, raw as the device sends it (second generation)."""
        if self._generation != 2:
            raise ValueError("the time stamp needs a second-generation device")
        stamp = (c_uint8 * _native.TIMESTAMP_SIZE)()
        self._run("timestamp", lambda h: self._lib.lg_timestamp(h, stamp))
        return bytes(stamp)

    def init_working_key(self) -> bytes:
        """Fetches fresh working-key material from the device and makes it the working key of
        this port (every Device on it uses it). Returns the key's check value (3 bytes: the
        start of the encryption of 8 zero bytes under the key), never the key."""
        kcv = (c_uint8 * _native.KCV_SIZE)()
        self._run("init_working_key", lambda h: self._lib.lg_init_working_key(h, kcv))
        return bytes(kcv)

    def power_on(self) -> bytes:
        """Powers the card in the slot on; returns its ATR."""
        return self._answer("power_on", self._lib.lg_card_power_on)

    def warm_reset(self) -> bytes:
        """Resets the card warm; returns its ATR."""
        return self._answer("warm_reset", self._lib.lg_card_warm_reset)

    def cold_reset(self, parameter: int = 0) -> bytes:
        """Resets the card cold; returns its ATR. ``parameter`` (32 bits) travels least
        significant byte first; the device gives it meaning."""
        parameter = _check_int(parameter, "parameter", 0, 0xFFFFFFFF)
        cold_reset = self._lib.lg_card_cold_reset
        return self._answer("cold_reset", lambda h, *out: cold_reset(h, parameter, *out))

    def power_off(self) -> None:
        """Powers the card off."""
        self._run("power_off", self._lib.lg_card_power_off)

    def apdu(self, command: BytesLike) -> ApduResponse:
        """Sends a command APDU (4 to 285 bytes) to the card; returns ``(data, sw)``: the
        response without its status word, and the status word, whatever it is. ``command`` is
        any object with the buffer protocol: ``bytes``, ``bytearray``, a ``memoryview`` (a
        slice of a larger buffer too), ``array('B')``; its bytes are copied before the call."""
        data = apdu_bytes(command)
        sent = (c_uint8 * len(data)).from_buffer_copy(data)
        response = (c_uint8 * _native.ANSWER_MAX)()
        length = c_size_t()
        sw = c_uint16()

        def call(handle: int) -> int:
            return int(
                self._lib.lg_card_apdu(
                    handle, sent, len(data), response, len(response), byref(length), byref(sw)
                )
            )

        self._run("apdu", call)
        return ApduResponse(ctypes.string_at(response, length.value), sw.value)

    def statistics(self) -> PortStatistics:
        """What the library counted for this device's port since the process started (every
        Device on the port, the working-key fetches included): requests by ``Delivery``,
        answers, key fetches, bytes, durations, the last answer and the last failure. The port
        of its last exchange (of the port its name names, before its first). Touches no device
        and does not wait for a call running on it: safe from any thread, also inside a handler
        of the trace logger. ``lgdriver.statistics()`` gives every port's."""
        record = _statistics.new_record()
        with self._life:
            handle = self._open_handle("statistics")
            status = self._lib.lg_statistics_of(handle, byref(record))
        if status != _native.OK:
            raise self._located(
                LgError(f"statistics on {self._port}: the library refused the record"),
                "statistics",
            )
        return _statistics.from_native(record)

    # --- plumbing ---------------------------------------------------------------------------

    def _open_handle(self, operation: str) -> int:
        handle = self._handle
        if handle is None:
            raise DeviceClosed(operation, self._port)
        return handle

    def _answer(self, operation: str, function: Callable[..., Any]) -> bytes:
        buffer = (c_uint8 * _native.ANSWER_MAX)()
        length = c_size_t()
        self._run(operation, lambda h: function(h, buffer, len(buffer), byref(length)))
        return ctypes.string_at(buffer, length.value)

    def _run(self, operation: str, call: Callable[[int], Any]) -> None:
        if _native.in_native():
            # Inside the trace callback: the library would refuse the call (LG_BUSY), but this
            # Device's lock may be held by the exchange that is tracing, or by a thread waiting
            # for it, so the call must not even be tried.
            raise Busy(operation, self._port)
        try:
            # Under the Device's lock: close() waits for the call before freeing the handle.
            # The outcome read after the call is this thread's own.
            with self._lock:
                handle = self._open_handle(operation)
                marked = _native.enter_native(self._port)
                try:
                    status = int(call(handle))
                finally:
                    _native.leave_native(marked)
                self._check(handle, status, operation)
        finally:
            # Handles closed or collected while the call ran, by a trace handler.
            _native.free_deferred()

    def _check(self, handle: int, status: int, operation: str) -> None:
        if status == _native.OK:
            return
        where = f"{operation} on {self._port}"
        outcome = _native.COutcome()
        if self._lib.lg_last_outcome(handle, byref(outcome)) != _native.OK:
            raise self._located(
                LgError(f"{where}: failed with status {status}, and no outcome to say why"),
                operation,
            )
        error_text = _text(outcome.error_text)
        delivery = _delivery(outcome.delivery)
        failure = _failure(self._lib.lg_last_failure(handle))
        failure_text = _text(self._lib.lg_failure_text(int(failure)))
        if status == _native.REFUSED:
            code = outcome.result_code
            text = _text(self._lib.lg_result_text(code, self._generation))
            raise DeviceRefused(
                operation,
                code,
                text,
                error_text,
                port=self._port,
                delivery=delivery,
                failure=failure,
                failure_text=failure_text,
            )
        if status == _native.NO_ANSWER:
            raise NoAnswer(
                operation,
                error_text,
                outcome.os_error or None,
                _text(outcome.os_error_text),
                outcome.result_code,
                port=self._port,
                delivery=delivery,
                answer_received=bool(outcome.answer_received),
                failure=failure,
                failure_text=failure_text,
            )
        if status == _native.BAD_ARGUMENT:
            raise ValueError(f"{where}: {error_text}")
        if status == _native.BUSY:
            raise Busy(operation, self._port)
        # Every buffer handed to the library holds its longest answer: anything else is a fault
        # of the library, not of the caller.
        raise self._located(
            LgError(f"{where}: unexpected status {status} from the library: {error_text}"),
            operation,
        )

    def _located(self, error: LgError, operation: str) -> LgError:
        # The plain LgError of a library fault carries what every other error of an operation
        # carries.
        error.operation = operation  # type: ignore[attr-defined]
        error.port = self._port  # type: ignore[attr-defined]
        return error


def _delivery(value: int) -> Union[Delivery, int]:
    # A value that a later library may add stays a plain int rather than hide the failure
    # behind a ValueError.
    try:
        return Delivery(value)
    except ValueError:
        return value
