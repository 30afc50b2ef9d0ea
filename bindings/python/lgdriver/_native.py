"""The native library: finding and loading it, the prototypes of its C interface, the trace
callback that sends its trace to the logger "lgdriver.trace", and the handles whose freeing
waits for the end of an exchange.

The library is loaded on first need, once per process, from the first of these that loads:
the path in the environment variable LGDRIVER_LIBRARY, the package's own folder, then the
system's search for liblgdriver.so.0 (lgdriver.dll on Windows).
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import os
import sys
import threading
import warnings
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_int32,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_void_p,
)
from typing import Any, List, Optional, Set, Tuple

from ._errors import LibraryNotFound

ENV_VAR = "LGDRIVER_LIBRARY"

# The limits of lgdriver_c.h.
APDU_MIN = 4
APDU_MAX = 285
ANSWER_MAX = 286
TIMESTAMP_SIZE = 7
KCV_SIZE = 3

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
    ("lg_result_text", c_char_p, [c_uint16, c_int]),
    ("lg_set_trace", None, [TRACE_FN, c_void_p]),
    ("lg_version", c_char_p, []),
]

trace_logger = logging.getLogger("lgdriver.trace")


def _forward_trace(user: Optional[int], line: Optional[bytes]) -> None:
    # Runs on the thread of the exchange, inside the library's call.
    if line is None or not trace_logger.isEnabledFor(logging.DEBUG):
        return
    trace_logger.debug("%s", line.decode("utf-8", "replace"))


# Installed once for the life of the process; the extra reference keeps the thunk alive even
# while the interpreter tears the modules down, in case a thread is still inside an exchange.
_trace_callback = TRACE_FN(_forward_trace)
try:
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(_trace_callback))
except (AttributeError, OSError):
    pass

# The threads now inside a native call that may trace (by thread identifier). Python code runs
# on such a thread only from the trace callback, and it runs there while the library's exchange
# lock is held (and the lock of the Device making the call): whatever would wait for either,
# freeing a handle or a device operation, must not happen on it. Marked around the call rather
# than inside the callback, because the collector may already run while ctypes builds the
# callback's arguments, before any line of ours. Testing a set of ints creates no object the
# collector tracks, so it cannot start a collection itself.
_in_native: Set[int] = set()

# Handles of Devices closed or collected on a thread inside a native call, with the lock of
# their Device: freed once no exchange can be waiting for them (see free_deferred).
_deferred: List[Tuple[int, Any]] = []


def enter_native() -> int:
    """Marks the calling thread as inside a native call; give the result to leave_native."""
    ident = threading.get_ident()
    _in_native.add(ident)
    return ident


def leave_native(ident: int) -> None:
    _in_native.discard(ident)


def in_native() -> bool:
    """Whether the calling thread is inside a native call: the trace callback is running on it."""
    return threading.get_ident() in _in_native


def defer_free(handle: int, lock: Any) -> None:
    """Queues a handle for free_deferred. Takes no lock: list.append is atomic."""
    _deferred.append((handle, lock))


def free_deferred(wait: bool = False) -> None:
    """Frees the queued handles, each under the lock of its Device. A lock held by another
    thread (a call on that Device still running) is not waited for unless `wait`: that thread
    frees the handle itself when its call is over, as every call ends by coming here."""
    lib = _lib
    if not _deferred or lib is None or in_native():
        return
    busy: List[Tuple[int, Any]] = []
    while True:
        try:
            handle, lock = _deferred.pop()
        except IndexError:
            break
        if not lock.acquire(wait):
            busy.append((handle, lock))
            continue
        try:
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
        # From here on nothing of the trace reaches standard output: every line goes to the
        # logger, which drops it unless the program asked for DEBUG on "lgdriver.trace".
        lib.lg_set_trace(_trace_callback, None)
        return lib, target
    raise LibraryNotFound(attempts)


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
