"""The exceptions of the package. Every failure of the device or of the link is an LgError;
a bad argument is a ValueError, raised before the device is touched."""

from __future__ import annotations

import enum
import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union


class _NamedIntEnum(enum.IntEnum):
    # Python 3.11 made str() and format() of an IntEnum member the bare number ("2"), where
    # 3.8 to 3.10 gave "Delivery.UNCONFIRMED" for str(): a log line or an f-string showing a
    # delivery or a failure is read by people, so every version shows the name. A format spec
    # ("{:d}", "{:02}") still formats the number.

    def __str__(self) -> str:
        return f"{type(self).__name__}.{self.name}"

    def __format__(self, spec: str) -> str:
        return str(self) if not spec else int(self).__format__(spec)


class Delivery(_NamedIntEnum):
    """How far the request of a failed call got: ``NoAnswer.delivery`` (``DeviceRefused`` is
    always ``ANSWERED``). The library never sends a request again by itself; a host whose card
    commands move value (a purse debit, a top-up) decides from this whether it may.

    After ``NOT_SENT`` or ``REJECTED`` the device did not act: the command may be sent again.
    After ``UNCONFIRMED`` or ``ACCEPTED`` the card may have run it: a command that changes the
    card must not be sent again blindly; read the card's state first (its balance, its last
    transaction) and decide from that.
    """

    NOT_SENT = 0
    """Nothing of the command reached the line: the port did not open, the flush failed, or
    the working-key fetch before it failed."""
    REJECTED = 1
    """The device answered NAK: it did not act on the request."""
    UNCONFIRMED = 2
    """The request was sent (or its sending failed part-way) and no acceptance byte, or an
    unexpected one, came: the device may or may not have acted."""
    ACCEPTED = 3
    """The device acknowledged the request, but its answer was missing, short, malformed or
    failed its check: the device acted, a card command may have run."""
    ANSWERED = 4
    """A valid answer came, whatever its result code."""


class Failure(_NamedIntEnum):
    """Why a call on the device failed, by kind (the C interface's ``lg_failure``): an error's
    ``failure``, and ``PortStatistics.last_failure``. ``text`` says it in a few English words
    beside the library's own text, which is the device protocol's Spanish and stays as it is
    (``"Error - No se recibio la aceptacion del LG"`` is ``NO_ACCEPTANCE``, "no acceptance byte
    (ACK or NAK) within 1 s"). When the working-key fetch before a command failed, the kind is
    the fetch's."""

    NONE = 0
    """The call did not fail on the device."""
    PORT_NOT_OPENED = 1
    """The port could not be opened (the error's ``os_error`` says why)."""
    REQUEST_TOO_LONG = 2
    """The request does not fit one frame."""
    FLUSH_FAILED = 3
    """The port's stale input could not be discarded."""
    SEND_FAILED = 4
    """The request could not be sent, or only in part."""
    NO_ACCEPTANCE = 5
    """Nothing came where ACK or NAK was due (1 s): a silent or absent device."""
    BAD_ACCEPTANCE = 6
    """A byte other than ACK or NAK came where the acceptance was due."""
    NAK = 7
    """The device refused the request (NAK): it did not act on it."""
    ANSWER_TIMEOUT = 8
    """ACK, then no answer within 1 s (none, or a late one)."""
    SHORT_ANSWER = 9
    """ACK, then an answer cut short."""
    MALFORMED_ANSWER = 10
    """ACK, then a wrong start, echo, length or end byte."""
    CHECK_VALUE = 11
    """ACK, then an answer that failed its check value."""
    CONNECTION_LOST = 12
    """The line hung up, the cable was pulled, the network connection closed."""
    DEVICE_REFUSED = 13
    """The device answered a result code other than 0x9000 (``DeviceRefused``)."""
    FIRMWARE = 14
    """Result code 0x9009: the device's firmware must be updated."""

    @property
    def text(self) -> str:
        """The kind in a few English words, as the native library words it ("" for
        ``NONE``). Loads the library."""
        from . import _native  # not at import time: _native imports this module

        raw: Optional[bytes] = _native.library().lg_failure_text(int(self))
        return raw.decode("utf-8", "replace") if raw else ""


def _failure(value: int) -> Union[Failure, int]:
    # A kind that a later library may add stays a plain int.
    try:
        return Failure(value)
    except ValueError:
        return value


def _in_words(failure_text: str, delivery: Union[Delivery, int, None] = None) -> str:
    # What a message says beside the library's text: the English reason and, where the device
    # may have acted, how far the request got. In brackets, after the library's own words, so
    # that these stay as they were at the start of the message.
    words = [failure_text] if failure_text else []
    if isinstance(delivery, Delivery):
        words.append(str(delivery))
    elif delivery is not None:
        words.append(f"delivery {delivery}")
    return f" [{'; '.join(words)}]" if words else ""


def _where(operation: str, port: str) -> str:
    # The head of every message of a Device's operation: "identify on /dev/ttyUSB0".
    return f"{operation} on {port}" if port else operation


def _restore(cls: type, args: Tuple[Any, ...], state: Dict[str, Any]) -> BaseException:
    # The message and the attributes as they were, without running __init__ again: its
    # arguments are not the message that BaseException keeps in args. Set one by one, as
    # OSError's errno lives in a slot of its own, not in the instance's dictionary.
    error: BaseException = cls.__new__(cls, *args)
    error.args = args  # OSError's __new__ leaves them to an __init__ of a subclass
    for name, value in state.items():
        setattr(error, name, value)
    return error


class LgError(Exception):
    """Base class of every error of lgdriver (but bad arguments, which are ValueError).

    Every one survives pickle with its message and all its attributes, so that a process pool or
    multiprocessing can carry it from a worker process to its parent.
    """

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_restore, (type(self), self.args, dict(self.__dict__)))


class DeviceRefused(LgError):
    """The device answered the command with a result code other than 0x9000.

    ``code`` is the result code (an int, 0x9004 say); ``text`` its text in the table of the
    device's generation, as ``result_text(code, generation)`` gives it ("Inicialización
    requerida"). ``operation`` names the Device method ("identify"), ``port`` the Device's port
    as given; ``delivery`` is ``Delivery.ANSWERED``. ``failure`` is ``Failure.DEVICE_REFUSED``
    (``Failure.FIRMWARE`` for 0x9009) and ``failure_text`` its English words, which the message
    ends with in brackets. The working key stays in step with the device: the next command may
    simply be sent.
    """

    def __init__(
        self,
        operation: str,
        code: int,
        text: str,
        detail: str = "",
        *,
        port: str = "",
        delivery: Union[Delivery, int] = Delivery.ANSWERED,
        failure: Union[Failure, int] = Failure.DEVICE_REFUSED,
        failure_text: str = "",
    ) -> None:
        message = f"{_where(operation, port)}: the device refused the command: "
        message += f"[0x{code:04X}] {text}"
        if detail:
            message += f" ({detail})"
        message += _in_words(failure_text)
        super().__init__(message)
        self.operation = operation
        self.port = port
        self.code = code
        self.text = text
        self.delivery = delivery
        self.failure = failure
        self.failure_text = failure_text


class NoAnswer(LgError, OSError):
    """There is no usable answer: the port could not be opened, nothing came in time, the link
    failed or the answer was malformed.

    Also an ``OSError``, as a serial library's errors are: ``except OSError`` catches a port
    that cannot be opened. Its ``errno`` is the operating system's error where the system gave
    one (``errno.ENOENT``, ``errno.EACCES`` for a port that does not exist or is not ours; on
    Windows the errno that Python maps ``GetLastError()`` to, which ``winerror`` keeps), else
    None. The message is the library's own, not OSError's "[Errno N]" form.

    ``reason`` is the library's text of the failure; ``os_error`` the operating system's error
    number when the system gave one (errno on Linux, GetLastError() on Windows: ENOENT for a
    port that does not exist), else None, with its text in ``os_error_text``. ``result_code`` is
    the code the library stored for the broken exchange (3, 4 or 5 for a short, malformed or
    unacknowledged exchange, 0xFFFF when it ended before any code). ``delivery`` (a
    ``Delivery``) says how far the request got, so whether the device may have acted on it;
    ``answer_received`` whether the exchange came as far as the device's answer. ``failure`` (a
    ``Failure``) is the kind of the failure and ``failure_text`` its English words ("no
    acceptance byte (ACK or NAK) within 1 s"). ``operation`` names the Device method ("apdu"),
    ``port`` the Device's port as given. The next command fetches a fresh working key by itself.

    The message is the operation and the port, the library's text (and the system's), then, in
    brackets, the English words and the delivery::

        identify on /dev/ttyUSB0: Error - No se recibio la aceptacion del LG: Connection timed
        out [no acceptance byte (ACK or NAK) within 1 s; Delivery.UNCONFIRMED]
    """

    def __init__(
        self,
        operation: str,
        reason: str,
        os_error: Optional[int] = None,
        os_error_text: str = "",
        result_code: int = 0,
        *,
        port: str = "",
        delivery: Union[Delivery, int] = Delivery.UNCONFIRMED,
        answer_received: bool = False,
        failure: Union[Failure, int] = Failure.NONE,
        failure_text: str = "",
    ) -> None:
        message = f"{_where(operation, port)}: {reason or 'no usable answer from the device'}"
        if os_error_text:
            message += f": {os_error_text}"
        message += _in_words(failure_text, delivery)
        super().__init__(message)
        self.operation = operation
        self.port = port
        self.reason = reason
        self.os_error = os_error
        self.os_error_text = os_error_text
        self.result_code = result_code
        self.delivery = delivery
        self.answer_received = answer_received
        self.failure = failure
        self.failure_text = failure_text
        # errno alone, without strerror: OSError would otherwise print "[Errno N] ..." in place
        # of the message.
        if os_error is not None and sys.platform == "win32":
            self.winerror = os_error
            self.errno = OSError(None, "", None, os_error).errno
        else:
            # None where the system gave no error, as OSError's own errno is then.
            self.errno = os_error  # type: ignore[assignment]

    def __reduce__(self) -> Tuple[Any, ...]:
        state = dict(self.__dict__)
        state["errno"] = self.errno
        if sys.platform == "win32":
            state["winerror"] = self.winerror
        return (_restore, (type(self), self.args, state))


class DeviceClosed(LgError):
    """An operation on a Device after its close(), or a call of an ``aio.AsyncDevice`` that was
    still waiting its turn when the device was closed (``queued`` True: nothing of it was
    sent). ``operation`` names it, ``port`` is the Device's port as given."""

    def __init__(self, operation: str, port: str = "", *, queued: bool = False) -> None:
        message = f"{_where(operation, port)}: the device is closed"
        if queued:
            message += " (it was closed while this call waited its turn: nothing was sent)"
        super().__init__(message)
        self.operation = operation
        self.port = port
        self.queued = queued


class Busy(LgError):
    """A Device operation called from inside the trace callback: from a handler of the logger
    "lgdriver.trace", which runs on the thread of an exchange while the exchange holds the
    library. The call would wait for the very exchange it runs in, so it is refused and nothing
    is done; the exchange that is tracing goes on. ``operation`` names the call refused,
    ``port`` the port of its Device as given.
    """

    def __init__(self, operation: str, port: str = "") -> None:
        super().__init__(
            f"{_where(operation, port)}: called from inside the lgdriver trace callback (a "
            'handler of the "lgdriver.trace" logger), which runs inside an exchange: a device '
            "operation there would wait for that exchange; call it after the exchange has "
            "returned"
        )
        self.operation = operation
        self.port = port


class LibraryNotFound(LgError):
    """The native library could not be loaded from any of the places tried.

    ``attempts`` lists each place, in the order tried, with the error it gave.
    """

    def __init__(self, attempts: Sequence[Tuple[str, str]]) -> None:
        lines = ["the native lgdriver library could not be loaded; tried, in this order:"]
        lines += [f"  {where}: {error}" for where, error in attempts]
        lines.append(
            "Set LGDRIVER_LIBRARY to the library's path, or put the library beside the "
            "package's __init__.py."
        )
        super().__init__("\n".join(lines))
        self.attempts: List[Tuple[str, str]] = list(attempts)


class WrongType(TypeError, ValueError):
    """An argument of the wrong type. A ValueError like every bad argument of this package, and
    a TypeError as Python's own functions raise for a wrong type: either except clause works."""
