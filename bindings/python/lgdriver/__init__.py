"""lgdriver for Python: the LG contactless card reader/writer on its serial line.

::

    import lgdriver

    with lgdriver.Device("/dev/ttyUSB0", generation=2) as dev:   # "COM5" on Windows
        ident = dev.identify()        # .identifier, .sam_id, .firmware, .loader, .state
        atr = dev.power_on()          # bytes
        data, sw = dev.apdu(bytes.fromhex("00A4040007F04C4753494D01"))
        dev.power_off()

Failures are exceptions: ``DeviceRefused`` (the device's result code, ``.code`` and ``.text``),
``NoAnswer`` (no usable answer; ``.reason``, ``.os_error``, and ``.delivery``, a ``Delivery``
that says whether the device may have acted on the request), both ``LgError``; ``NoAnswer`` is
also an ``OSError`` (``.errno`` the system's error where there is one), so ``except OSError``
catches a port that cannot be opened. Both carry the failure's kind, ``.failure`` (a
``Failure``), and its English words, ``.failure_text``, which their message ends with in
brackets after the library's own (Spanish) text: "apdu on COM5: Error - No se recibio la
aceptacion del LG [no acceptance byte (ACK or NAK) within 1 s; Delivery.UNCONFIRMED]". A bad argument is a ``ValueError``, raised before anything
is sent. An APDU is any object with the buffer protocol (``bytes``, ``bytearray``, a
``memoryview`` slice, ``array('B')``). A card's status word is returned, not raised.
The message of every error of a ``Device`` operation begins with the operation and the port
("apdu on /dev/ttyUSB0: ..."), which the error carries too (``.operation``, ``.port``).
Every ``LgError`` survives ``pickle`` with its attributes (a process pool carries it); a
``Device`` cannot be copied or pickled (``TypeError``).

A silent device blocks a call for about one second (up to about two when the working-key fetch
before a command meets the silence). One process may drive several devices, each on its port
with its own working key, from any thread: ``Device`` objects on different ports (or on one)
are independent; exchanges on different devices run at the same time (ctypes lets go of the GIL
during each), and those on one device take turns. asyncio programs use
``lgdriver.aio.AsyncDevice``:
the same operations, awaited, each device's calls in order on a thread of its own; a task
cancelled while its call runs sees ``lgdriver.aio.CancelledAfterStart``, which says what became
of the call.

``Device.statistics()`` gives what the library counted for the device's port since the process
started, a ``PortStatistics``: requests by ``Delivery``, answers, working-key fetches, bytes,
durations by bucket, the last answer and the last failure; ``statistics()`` gives every port's.

The package is a thin layer over the C interface of the native library (``liblgdriver.so.0``,
``lgdriver.dll``); nothing of the protocol happens in Python. The library is loaded lazily, on
the first call that needs it (a ``Device``, ``result_text``, ``version``), so importing the
package always works; it is looked for, in this order:

1. the path in the environment variable ``LGDRIVER_LIBRARY``;
2. the package's folder (``liblgdriver.so.0`` or ``liblgdriver.so``; ``lgdriver.dll``);
3. the system's search for ``liblgdriver.so.0`` (``lgdriver.dll``, then ``PATH``, on Windows).

When none loads, ``LibraryNotFound`` (an ``LgError``) lists every place tried with its error.
On Windows the package's folder is added to the DLL search, so that the runtime DLLs beside
``lgdriver.dll`` there (``libstdc++-6.dll``, ``libgcc_s_seh-1.dll``, ``libwinpthread-1.dll``)
are found.

The library's trace goes to the logger ``lgdriver.trace``, one record at DEBUG per line, and
nowhere else: nothing reaches standard output. It is silent unless the program asks for it::

    logging.basicConfig()
    logging.getLogger("lgdriver.trace").setLevel(logging.DEBUG)

A record's message is the trace line without terminal colour sequences, and its ``port``
attribute the port of the exchange it is about, as its ``Device`` names it ("" outside one):
a handler of ``lgdriver.trace`` may format it with ``"%(port)s %(message)s"``.
``set_trace_file(path)`` sends the lines to a file instead, each with the time, the thread and
the port (``set_trace_file(None)`` gives them back to the logger); the environment variable
``LGDRIVER_TRACE_FILE`` does the same for a program that cannot be changed.

A handler of that logger runs on the thread of the exchange, inside it, and gets the lines one
at a time, also while several devices exchange at once: the library hands them over one after
the other, each whole, so a handler needs no lock of its own, and a line waits only for the one
being handled (a handler that blocks holds every device's exchange that traces meanwhile). A
``Device`` operation called there would wait for the exchange it runs in: it raises ``Busy``
(an ``LgError``) and does nothing. ``close()`` is fine there, and so is a ``Device`` that the
garbage collector finalizes there: its handle is freed once the exchange has returned.
"""

import logging as _logging

from ._device import ApduResponse, Device, Identity, result_text, version
from ._errors import (
    Busy,
    Delivery,
    DeviceClosed,
    DeviceRefused,
    Failure,
    LgError,
    LibraryNotFound,
    NoAnswer,
)
from ._native import library_path, set_trace_file
from ._statistics import DurationBucket, PortStatistics, Requests, statistics

__version__ = "0.1.0"

__all__ = [
    "ApduResponse",
    "Busy",
    "Delivery",
    "Device",
    "DeviceClosed",
    "DeviceRefused",
    "DurationBucket",
    "Failure",
    "Identity",
    "LgError",
    "LibraryNotFound",
    "NoAnswer",
    "PortStatistics",
    "Requests",
    "library_path",
    "result_text",
    "set_trace_file",
    "statistics",
    "version",
]

# Shown as lgdriver.NoAnswer in tracebacks, not by the private module that defines it.
for _name in __all__:
    _public = globals()[_name]
    if isinstance(_public, type):
        _public.__module__ = __name__
del _name, _public

_logging.getLogger(__name__).addHandler(_logging.NullHandler())
