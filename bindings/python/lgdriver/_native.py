"""The native library: finding and loading it, the prototypes of its C interface, the trace
callback that sends its trace to the logger "lgdriver.trace" (or the trace file instead), and
the handles whose freeing waits for the end of an exchange.

The library is loaded on first need, once per process, from the first of these that loads:
the path in the environment variable LGDRIVER_LIBRARY, the package's own folder, then the
system's search for liblgdriver.so.0 (lgdriver.dll on Windows).
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import errno
import logging
import os
import re
import sys
import threading
import warnings
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_double,
    c_int,
    c_int32,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import Any, ContextManager, Dict, List, Optional, Tuple, Union

from ._errors import LibraryNotFound

ENV_VAR = "LGDRIVER_LIBRARY"
TRACE_FILE_VAR = "LGDRIVER_TRACE_FILE"

# The limits of lgdriver_c.h.
APDU_MIN = 4
APDU_MAX = 285
ANSWER_MAX = 286
TIMESTAMP_SIZE = 7
KCV_SIZE = 3
DURATION_BUCKETS = 12
STATISTICS_PORT_SIZE = 256

# lg_status
OK = 0
REFUSED = 1
NO_ANSWER = 2
BAD_ARGUMENT = 3
BUFFER_TOO_SMALL = 4
BUSY = 5

_WINDOWS = sys.platform == "win32"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class CIdentity(Structure):
    _fields_ = [
        ("identifier", c_uint8 * 8),
        ("sam_id", c_uint8 * 8),
        ("firmware", c_uint8 * 2),
        ("firmware_text", c_char * 16),
        ("loader", c_uint16),
        ("state", c_uint8),
        ("generation", c_uint8),
    ]


class COutcome(Structure):
    _fields_ = [
        ("error_text", c_char_p),
        ("os_error_text", c_char_p),
        ("status", c_int32),
        ("os_error", c_int32),
        ("result_code", c_uint16),
        ("answer_received", c_uint8),
        ("delivery", c_uint8),
    ]


class CStatistics(Structure):
    # lg_statistics as this package knows it: `size` tells the library how much of it to fill,
    # so that a later library whose record has grown still fills the fields known here.
    _fields_ = [
        ("size", c_uint32),
        ("last_failure", c_int32),
        ("port", c_char * STATISTICS_PORT_SIZE),
        ("requests", c_uint64 * 5),
        ("answers_ok", c_uint64),
        ("answers_refused", c_uint64),
        ("key_fetches", c_uint64),
        ("bytes_sent", c_uint64),
        ("bytes_received", c_uint64),
        ("durations", c_uint64 * DURATION_BUCKETS),
        ("duration_seconds", c_double),
        ("last_answer_time", c_double),
        ("last_failure_time", c_double),
    ]


TRACE_FN = CFUNCTYPE(None, c_void_p, c_char_p)

_u8p = POINTER(c_uint8)
_sizep = POINTER(c_size_t)

_PROTOTYPES: List[Tuple[str, Any, List[Any]]] = [
    ("lg_device_new", c_void_p, [c_char_p, c_int]),
    ("lg_device_free", None, [c_void_p]),
    ("lg_set_keep_open", c_int, [c_void_p, c_int]),
    ("lg_identify", c_int, [c_void_p, POINTER(CIdentity)]),
    ("lg_timestamp", c_int, [c_void_p, _u8p]),
    ("lg_init_working_key", c_int, [c_void_p, _u8p]),
    ("lg_card_power_on", c_int, [c_void_p, _u8p, c_size_t, _sizep]),
    ("lg_card_warm_reset", c_int, [c_void_p, _u8p, c_size_t, _sizep]),
    ("lg_card_cold_reset", c_int, [c_void_p, c_uint32, _u8p, c_size_t, _sizep]),
    ("lg_card_power_off", c_int, [c_void_p]),
    ("lg_card_apdu", c_int, [c_void_p, _u8p, c_size_t, _u8p, c_size_t, _sizep, POINTER(c_uint16)]),
    ("lg_last_answer", c_int, [c_void_p, _u8p, c_size_t, _sizep]),
    ("lg_last_outcome", c_int, [c_void_p, POINTER(COutcome)]),
    ("lg_last_failure", c_int, [c_void_p]),
    ("lg_failure_text", c_char_p, [c_int]),
    ("lg_statistics_of", c_int, [c_void_p, POINTER(CStatistics)]),
    ("lg_statistics_count", c_size_t, []),
    ("lg_statistics_at", c_int, [c_size_t, POINTER(CStatistics)]),
    ("lg_duration_bound", c_double, [c_size_t]),
    ("lg_result_text", c_char_p, [c_uint16, c_int]),
    ("lg_set_trace", None, [TRACE_FN, c_void_p]),
    ("lg_set_trace_file", c_int, [c_char_p]),
    ("lg_last_trace_error", c_char_p, []),
    ("lg_trace_port", c_char_p, []),
    ("lg_version", c_char_p, []),
]

trace_logger = logging.getLogger("lgdriver.trace")

# A terminal's colour sequence, as the library drops it for a file: ESC '[' and what follows up
# to and including the first byte from '@' to '~' (to the end of the line when none comes).
_COLOUR = re.compile(rb"\x1b\[[^\x40-\x7e]*[\x40-\x7e]?")

# lg_trace_port, for the callback; set before the callback is installed.
_trace_port: Any = None


def port_text(raw: Optional[bytes]) -> str:
    """A port's name from the bytes the library holds, as the Device that gave them spells it."""
    if not raw:
        return ""
    return raw.decode("ascii", "replace") if _WINDOWS else os.fsdecode(raw)


def _forward_trace(user: Optional[int], line: Optional[bytes]) -> None:
    # Runs on the thread of the exchange, inside the library's call, and one call at a time for
    # the whole process: the library hands the lines of every device over one after the other.
    # Nothing here needs a lock of its own, and while it runs the next line of any device waits:
    # a line nobody asked for costs no more than the level check.
    if line is None or not trace_logger.isEnabledFor(logging.DEBUG):
        return
    port = port_text(_trace_port()) if _trace_port is not None else ""
    if not port:
        # The library leaves some lines of an exchange without their port (the working-key
        # fetch before a command, the card commands); every line on this thread comes from the
        # Device call this thread is making, so its port is theirs.
        port = _in_native.get(threading.get_ident(), "")
    text = _COLOUR.sub(b"", line).decode("utf-8", "replace")
    trace_logger.debug("%s", text, extra={"port": port})


# Installed once for the life of the process; the extra reference keeps the thunk alive even
# while the interpreter tears the modules down, in case a thread is still inside an exchange.
_trace_callback = TRACE_FN(_forward_trace)
try:
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(_trace_callback))
except (AttributeError, OSError):
    pass

# The threads now inside a native call that may trace (by thread identifier), with the port of
# the Device making the call. Python code runs on such a thread only from the trace callback,
# and it runs there while the library's exchange lock is held (and the lock of the Device making
# the call): whatever would wait for either, freeing a handle or a device operation, must not
# happen on it. Marked around the call rather than inside the callback, because the collector
# may already run while ctypes builds the callback's arguments, before any line of ours. Looking
# an int up in a dict creates no object the collector tracks, so it cannot start a collection
# itself.
_in_native: Dict[int, str] = {}

# Handles of Devices closed or collected on a thread inside a native call, with the locks of
# their Device: freed once no exchange can be waiting for them (see free_deferred).
_deferred: List[Tuple[int, Any, Any]] = []


def enter_native(port: str = "") -> int:
    """Marks the calling thread as inside a native call on `port`; give the result to
    leave_native."""
    ident = threading.get_ident()
    _in_native[ident] = port
    return ident


def leave_native(ident: int) -> None:
    _in_native.pop(ident, None)


def in_native() -> bool:
    """Whether the calling thread is inside a native call: the trace callback is running on it."""
    return threading.get_ident() in _in_native


def defer_free(handle: int, lock: Any, life: Any) -> None:
    """Queues a handle for free_deferred. Takes no lock: list.append is atomic."""
    _deferred.append((handle, lock, life))


def free_deferred(wait: bool = False) -> None:
    """Frees the queued handles, each under the lock of its Device. A lock held by another
    thread (a call on that Device still running) is not waited for unless `wait`: that thread
    frees the handle itself when its call is over, as every call ends by coming here."""
    lib = _lib
    if not _deferred or lib is None or in_native():
        return
    busy: List[Tuple[int, Any, Any]] = []
    while True:
        try:
            handle, lock, life = _deferred.pop()
        except IndexError:
            break
        if not lock.acquire(wait):
            busy.append((handle, lock, life))
            continue
        try:
            # `life` is only ever held for a moment (statistics()), never across an exchange.
            with life:
                lib.lg_device_free(handle)
        finally:
            lock.release()
    _deferred.extend(busy)


atexit.register(free_deferred, True)

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_lib_path = ""
# On Windows: the package's folder on the DLL search, so that the runtime DLLs beside
# lgdriver.dll load (the handle must live, or the folder leaves the search again).
_dll_directory: Any = None


def candidates() -> List[Tuple[str, str]]:
    """The places tried, in order: (how the place is shown, what is handed to the loader)."""
    found: List[Tuple[str, str]] = []
    env = os.environ.get(ENV_VAR, "")
    if env:
        # A path, never a bare name for the system to search.
        found.append((f"{ENV_VAR}={env}", os.path.abspath(env)))
    names = ["lgdriver.dll"] if _WINDOWS else ["liblgdriver.so.0", "liblgdriver.so"]
    for name in names:
        path = os.path.join(PACKAGE_DIR, name)
        found.append((path, path))
    system = ["lgdriver.dll"] if _WINDOWS else ["liblgdriver.so.0"]
    for name in system:
        found.append((f"{name} (the system's search)", name))
    if _WINDOWS:
        import ctypes.util

        on_path = ctypes.util.find_library("lgdriver")
        if on_path:
            found.append((f"{on_path} (found on PATH)", on_path))
    return found


def _declare(lib: ctypes.CDLL) -> None:
    for name, restype, argtypes in _PROTOTYPES:
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def _load() -> Tuple[ctypes.CDLL, str]:
    global _dll_directory
    if _WINDOWS and _dll_directory is None and hasattr(os, "add_dll_directory"):
        try:
            _dll_directory = os.add_dll_directory(PACKAGE_DIR)
        except OSError:
            pass
    attempts: List[Tuple[str, str]] = []
    for shown, target in candidates():
        try:
            lib = ctypes.CDLL(target)
        except OSError as e:
            attempts.append((shown, str(e)))
            continue
        try:
            _declare(lib)
        except AttributeError as e:
            attempts.append((shown, f"loaded, but it lacks the C interface: {e}"))
            continue
        if attempts and attempts[0][0].startswith(ENV_VAR + "="):
            warnings.warn(
                f"{attempts[0][0]} did not load ({attempts[0][1]}); using {target}",
                RuntimeWarning,
                stacklevel=4,
            )
        global _trace_port
        _trace_port = lib.lg_trace_port
        # From here on nothing of the trace reaches standard output: every line goes to the
        # trace file that the environment names, or else to the logger, which drops it unless
        # the program asked for DEBUG on "lgdriver.trace".
        if not _trace_file_from_environment(lib):
            lib.lg_set_trace(_trace_callback, None)
        return lib, target
    raise LibraryNotFound(attempts)


def _trace_file_from_environment(lib: ctypes.CDLL) -> bool:
    # The library would open the file itself at its first line, but only while no callback is
    # installed, and on failure it would fall back to standard output: opened here instead, a
    # file that cannot be opened leaves the trace with the logger, and says why once.
    path = os.environ.get(TRACE_FILE_VAR, "")
    if not path:
        return False
    try:
        open_trace_file(lib, path)
    except (OSError, ValueError) as e:
        warnings.warn(
            f"{TRACE_FILE_VAR}={path}: {e}; the trace goes to the logger \"lgdriver.trace\"",
            RuntimeWarning,
            stacklevel=5,
        )
        return False
    return True


def _errno_of(reason: str) -> Optional[int]:
    # The library gives the system's text only; on POSIX it is strerror's, which Python's
    # os.strerror spells the same way (one C library), so the number can be found back.
    if _WINDOWS or not reason:
        return None
    global _errno_by_text
    if _errno_by_text is None:
        _errno_by_text = {}
        for number in sorted(errno.errorcode, reverse=True):
            _errno_by_text[os.strerror(number)] = number
    return _errno_by_text.get(reason)


_errno_by_text: Optional[Dict[str, int]] = None


def _path_bytes(path: str) -> bytes:
    if not path:
        raise ValueError("the trace file's path must not be empty")
    if "\0" in path:
        raise ValueError("the trace file's path must not contain a NUL character")
    if _WINDOWS:
        # The library opens it through the ANSI file API.
        try:
            return path.encode("mbcs", "strict")
        except UnicodeEncodeError:
            raise ValueError(
                f"the trace file's path must be in the system's code page: {path!r}"
            ) from None
    return os.fsencode(path)


def open_trace_file(lib: ctypes.CDLL, path: str) -> None:
    """lg_set_trace_file(path), its failure as an OSError (errno when the system's reason is
    one that Python knows) or a ValueError."""
    status = lib.lg_set_trace_file(_path_bytes(path))
    if status == OK:
        return
    raw = lib.lg_last_trace_error()
    reason = raw.decode("utf-8", "replace") if raw else ""
    if status == BAD_ARGUMENT:
        raise ValueError(f"the trace file {path!r} was refused: {reason}")
    number = _errno_of(reason)
    if number is not None:
        # OSError picks the subclass: FileNotFoundError, PermissionError...
        raise OSError(number, reason, path)
    error = OSError(f"the trace file {path!r} cannot be opened: {reason or 'no reason given'}")
    error.strerror = reason
    error.filename = path
    raise error


# Serialises the changes of destination, which take two calls of the library each.
_trace_lock = threading.Lock()


def set_trace_file(path: Union[None, str, "os.PathLike[str]"]) -> None:
    """Sends the trace to the file ``path`` instead of the logger "lgdriver.trace"; ``None``
    gives the trace back to the logger (the package's default destination, in place of the
    native library's standard output).

    Each line of the file holds the local time (ISO 8601 with microseconds and UTC offset), the
    thread id, the port of the exchange ("-" outside one) and the trace line without colour
    sequences, separated by spaces::

        2026-12-13T10:11:12.123456+01:00 4242 /dev/ttyUSB0 ACK LG Recibido

    The file is opened for append, never truncated (on Linux created readable by its owner
    only: it holds card data); when it reaches LGDRIVER_TRACE_MAX_KB kilobytes (default 10240)
    it is renamed to "<path>.1" and a new one starts. While a file is set the logger gets no
    line. A program that cannot be changed gets the same from the environment variable
    LGDRIVER_TRACE_FILE, read when the package loads the library.

    Raises ``ValueError`` for an empty path or one with a NUL character (on Windows, one that
    the system's code page cannot spell), and ``OSError`` when the file cannot be opened: its
    ``strerror`` is the system's reason and its ``filename`` the path; on Linux ``errno`` is the
    system's error number (so ``FileNotFoundError``, ``PermissionError``... are raised), on
    Windows it is None. The trace then stays where it was.
    """
    if path is not None:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"path must be a str, a path or None, not {type(path).__name__}")
        path = os.fspath(path)
        if not isinstance(path, str):
            raise TypeError(f"path must be a str, not {type(path).__name__}")
        _path_bytes(path)  # refused before anything changes
    lib = library()
    # Inside the trace callback this thread holds the library's trace; a thread waiting for
    # this lock may be waiting for that: the lock is not taken there.
    guard: ContextManager[Any] = contextlib.nullcontext()
    if not in_native():
        guard = _trace_lock
    with guard:
        if path is None:
            lib.lg_set_trace_file(None)
            lib.lg_set_trace(_trace_callback, None)
            return
        open_trace_file(lib, path)
        # The library gives the lines to a callback while one is installed, the file only
        # without one.
        lib.lg_set_trace(TRACE_FN(0), None)  # a NULL function: no callback


def library() -> ctypes.CDLL:
    """The native library, loaded on the first call (LibraryNotFound when it cannot be)."""
    global _lib, _lib_path
    lib = _lib
    if lib is not None:
        return lib
    with _lock:
        if _lib is None:
            _lib, _lib_path = _load()
        return _lib


def library_path() -> str:
    """What the library was loaded from: a path, or the bare name the system searched for."""
    library()
    return _lib_path
