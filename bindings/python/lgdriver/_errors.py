"""The exceptions of the package. Every failure of the device or of the link is an LgError;
a bad argument is a ValueError, raised before the device is touched."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple


def _restore(cls: type, args: Tuple[Any, ...], state: Dict[str, Any]) -> BaseException:
    # The message and the attributes as they were, without running __init__ again: its
    # arguments are not the message that BaseException keeps in args.
    error = cls.__new__(cls, *args)
    error.__dict__.update(state)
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
    requerida"). The working key stays in step with the device: the next command may simply be
    sent.
    """

    def __init__(self, operation: str, code: int, text: str, detail: str = "") -> None:
        message = f"{operation}: the device refused the command: [0x{code:04X}] {text}"
        if detail:
            message += f" ({detail})"
        super().__init__(message)
        self.operation = operation
        self.code = code
        self.text = text


class NoAnswer(LgError):
    """There is no usable answer: the port could not be opened, nothing came in time, the link
    failed or the answer was malformed.

    ``reason`` is the library's text of the failure; ``os_error`` the operating system's error
    number when the system gave one (errno on Linux, GetLastError() on Windows: ENOENT for a
    port that does not exist), else None, with its text in ``os_error_text``. ``result_code`` is
    the code the library stored for the broken exchange (3, 4 or 5 for a short, malformed or
    unacknowledged exchange, 0xFFFF when it ended before any code). The next command fetches a
    fresh working key by itself.
    """

    def __init__(
        self,
        operation: str,
        reason: str,
        os_error: Optional[int] = None,
        os_error_text: str = "",
        result_code: int = 0,
    ) -> None:
        message = f"{operation}: {reason or 'no usable answer from the device'}"
        if os_error_text:
            message += f": {os_error_text}"
        super().__init__(message)
        self.operation = operation
        self.reason = reason
        self.os_error = os_error
        self.os_error_text = os_error_text
        self.result_code = result_code


class DeviceClosed(LgError):
    """An operation on a Device after its close()."""


class Busy(LgError):
    """A Device operation called from inside the trace callback: from a handler of the logger
    "lgdriver.trace", which runs on the thread of an exchange while the exchange holds the
    library. The call would wait for the very exchange it runs in, so it is refused and nothing
    is done; the exchange that is tracing goes on. ``operation`` names the call refused.
    """

    def __init__(self, operation: str) -> None:
        super().__init__(
            f"{operation}: called from inside the lgdriver trace callback (a handler of the "
            '"lgdriver.trace" logger), which runs inside an exchange: a device operation '
            "there would wait for that exchange; call it after the exchange has returned"
        )
        self.operation = operation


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
