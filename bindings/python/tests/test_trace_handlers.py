"""What a handler of the trace logger may do: it runs on the thread of an exchange, inside it.
Each case runs in its own interpreter with a time limit, so that a deadlock fails the test
instead of hanging the run."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent

SCRIPT = r"""
import gc, json, logging, sys, weakref
import lgdriver
from lgdriver import _native

port, case = sys.argv[1], sys.argv[2]
hook = None


class Handler(logging.Handler):
    def emit(self, record):
        record.getMessage()
        if hook is not None:
            hook()


logger = logging.getLogger("lgdriver.trace")
logger.setLevel(logging.DEBUG)
logger.propagate = False
logger.addHandler(Handler())
result = {}
dev = lgdriver.Device(port)
other = lgdriver.Device(port)

if case == "collected":
    # Devices dropped in a reference cycle are finalized by the collector, which here runs only
    # inside the trace handler: in the middle of another Device's exchange.
    gc.disable()
    hook = gc.collect
    orphans = []
    for i in range(60):
        orphan = lgdriver.Device(port, keep_open=i % 2 == 0)
        orphan.cycle = orphan
        orphans.append(weakref.ref(orphan))
        del orphan
        dev.identify()
    result["alive"] = sum(ref() is not None for ref in orphans)
    result["queued"] = len(_native._deferred)

elif case == "closed":
    lines = []

    def close_both():
        lines.append(1)
        if len(lines) == 2:
            other.close()
            dev.close()  # the Device whose exchange is tracing

    hook = close_both
    result["identifier"] = dev.identify().identifier.hex()
    result["closed"] = [dev.closed, other.closed]
    result["queued"] = len(_native._deferred)
    try:
        dev.identify()
    except lgdriver.DeviceClosed:
        result["after"] = "DeviceClosed"

elif case == "busy":
    refused = []

    def call_devices():
        hook_calls = [dev.identify, other.identify, other.power_on,
                      lambda: setattr(other, "keep_open", True)]
        for call in hook_calls:
            try:
                call()
                refused.append("went through")
            except lgdriver.Busy as e:
                refused.append(str(e))

    hook = call_devices
    result["identifier"] = dev.identify().identifier.hex()
    hook = None
    result["refused"] = refused[:4]
    result["calls"] = len(refused)
    result["went_through"] = refused.count("went through")
    result["other_after"] = other.identify().identifier.hex()

dev.close()
other.close()
print(json.dumps(result))
"""


def run_case(port: str, case: str) -> dict:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    try:
        run = subprocess.run([sys.executable, "-c", SCRIPT, port, case], env=env,
                             capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        run = None
    if run is None:
        pytest.fail(f"{case}: the process hung (a deadlock) and was stopped after 30 s")
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_devices_collected_inside_the_trace_handler_are_freed_without_deadlock(sim):
    result = run_case(sim.port, "collected")
    assert result == {"alive": 0, "queued": 0}


def test_close_inside_the_trace_handler_waits_for_the_exchange_to_end(sim):
    result = run_case(sim.port, "closed")
    # The exchange that was tracing ends normally, with its answer; the handles are freed after.
    assert result == {"identifier": "4c4753494d000001", "closed": [True, True], "queued": 0,
                      "after": "DeviceClosed"}


def test_a_device_operation_inside_the_trace_handler_is_busy(sim):
    result = run_case(sim.port, "busy")
    assert result["identifier"] == "4c4753494d000001"
    # Refused at every line of the trace, on the tracing Device and on another.
    assert result["calls"] >= 4 * 9
    assert result["went_through"] == 0
    assert [message.split(":")[0] for message in result["refused"]] == [
        f"{operation} on {sim.port}" for operation in ("identify", "identify", "power_on",
                                                       "keep_open")]
    assert result["refused"][0] == (
        f'identify on {sim.port}: called from inside the lgdriver trace callback (a handler of '
        'the "lgdriver.trace" logger), which runs inside an exchange: a device operation there '
        "would wait for that exchange; call it after the exchange has returned")
    assert result["other_after"] == "4c4753494d000001"
