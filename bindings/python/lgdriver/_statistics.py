"""What the library counted for each port since the process started: ``PortStatistics``, as
``Device.statistics()`` and ``statistics()`` give it."""

from __future__ import annotations

import math
from ctypes import byref, sizeof
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import List, NamedTuple, Optional, Tuple, Union

from . import _native
from ._errors import Failure, LgError, _failure


class Requests(NamedTuple):
    """Requests by how far they got, one count per ``Delivery``; indexed by one as well:
    ``requests[Delivery.ACCEPTED]`` is ``requests.accepted``."""

    not_sent: int
    """Nothing reached the line (the port did not open...)."""
    rejected: int
    """The device answered NAK."""
    unconfirmed: int
    """Sent, and no acceptance byte (or a wrong one) came."""
    accepted: int
    """ACK, then the answer was missing, short, malformed or failed its check."""
    answered: int
    """A valid answer came, whatever its result code."""

    @property
    def total(self) -> int:
        """Every request, however it ended."""
        return sum(self)


class DurationBucket(NamedTuple):
    """One bucket of the exchanges' durations: how many took more than the bound of the bucket
    before it and at most ``upper_bound`` seconds (not cumulative, unlike a Prometheus
    bucket's ``le``)."""

    upper_bound: float
    """Seconds; ``math.inf`` for the last bucket, which has no bound."""
    exchanges: int
    """How many exchanges took that long."""


@dataclass(frozen=True)
class PortStatistics:
    """What the library counted for one port since the process started: every exchange of
    every ``Device`` on the port, the working-key fetches it made by itself included.

    Times are ``datetime`` objects in UTC, or ``None`` for never: a time that never came cannot
    be mistaken for 1970, and a ``datetime`` prints as people read it; ``.timestamp()`` gives
    the seconds since 1970 where a number is wanted (a metrics exporter)."""

    port: str
    """The port as the library counts it: its real path (``/dev/ttyUSB0`` for a
    ``/dev/serial/by-id/`` link), ``COM5``, a network port's URL; ``other`` for the ports past
    the first 1024."""
    requests: Requests
    """Requests by how far they got (``Delivery``)."""
    answers_ok: int
    """Answers with result code 0x9000."""
    answers_refused: int
    """Answers with another result code (``DeviceRefused``)."""
    key_fetches: int
    """Working-key requests, whatever became of them."""
    bytes_sent: int
    """Bytes written to the line: frames, ACK and NAK."""
    bytes_received: int
    """Bytes read from the line."""
    durations: Tuple[DurationBucket, ...]
    """The exchanges that reached the line (all but ``requests.not_sent``) by duration, from the
    port's opening to the end: 2, 5, 10, 20, 50, 100, 200 and 500 ms, 1, 2 and 5 s, longer."""
    duration_seconds: float
    """The sum of those exchanges' durations, in seconds."""
    last_answer_time: Optional[datetime]
    """When the last valid answer came (UTC), None for never."""
    last_failure_time: Optional[datetime]
    """When the last exchange without a valid answer ended (UTC), None for never."""
    last_failure: Union[Failure, int]
    """Why that exchange failed (``Failure.NONE`` when none did); ``.text`` words it."""

    @property
    def exchanges(self) -> int:
        """Every exchange, however it ended: ``requests.total``."""
        return self.requests.total


_bounds: Optional[Tuple[float, ...]] = None


def _duration_bounds(lib: object) -> Tuple[float, ...]:
    global _bounds
    if _bounds is None:
        bound = getattr(lib, "lg_duration_bound")
        values = [float(bound(i)) for i in range(_native.DURATION_BUCKETS)]
        _bounds = tuple(math.inf if v < 0 else v for v in values)
    return _bounds


def _time(seconds: float) -> Optional[datetime]:
    return datetime.fromtimestamp(seconds, timezone.utc) if seconds > 0 else None


def new_record() -> _native.CStatistics:
    """An lg_statistics whose `size` says how much of it this package knows."""
    record = _native.CStatistics()
    record.size = sizeof(record)
    return record


def from_native(record: _native.CStatistics) -> PortStatistics:
    """The record the library filled, as Python values."""
    bounds = _duration_bounds(_native.library())
    return PortStatistics(
        port=_native.port_text(record.port),
        requests=Requests(*(int(n) for n in record.requests)),
        answers_ok=int(record.answers_ok),
        answers_refused=int(record.answers_refused),
        key_fetches=int(record.key_fetches),
        bytes_sent=int(record.bytes_sent),
        bytes_received=int(record.bytes_received),
        durations=tuple(DurationBucket(b, int(n)) for b, n in zip(bounds, record.durations)),
        duration_seconds=float(record.duration_seconds),
        last_answer_time=_time(record.last_answer_time),
        last_failure_time=_time(record.last_failure_time),
        last_failure=_failure(record.last_failure),
    )


def statistics() -> List[PortStatistics]:
    """The counters of every port the process has exchanged with, in the order each was first
    used (``Device.statistics()`` gives one device's). Touches no device; safe from any thread,
    also inside a handler of the trace logger."""
    lib = _native.library()
    found: List[PortStatistics] = []
    for index in range(int(lib.lg_statistics_count())):
        record = new_record()
        if lib.lg_statistics_at(index, byref(record)) != _native.OK:
            raise LgError(f"the library gave no counters for port number {index}")
        found.append(from_native(record))
    return found
