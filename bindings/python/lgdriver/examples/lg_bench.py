#!/usr/bin/env python3
"""A test bench of several LGs from one asyncio program: on each device at once, identifies it,
powers the card on, asks the card for a challenge a number of times, and powers it off; one
line per device. The event loop stays free meanwhile (each device's calls run on a thread of
its own), so a program with other work to do (a web service at a sales point) keeps doing it.

    python -m lgdriver.examples.lg_bench PORT [PORT...] [--rounds N] [--gen 1|2]

Exit code: 0 every device went through; 1 a device or card refused; 2 no usable answer from
one (the port, the link, a silent device, or the native library not found); 64 a usage error.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from typing import List, Sequence

import lgdriver
from lgdriver.aio import AsyncDevice

EXIT_OK, EXIT_REFUSED, EXIT_NO_ANSWER, EXIT_USAGE = 0, 1, 2, 64

GET_CHALLENGE = bytes.fromhex("0084000008")


async def bench(port: str, generation: int, rounds: int) -> str:
    async with AsyncDevice(port, generation, keep_open=True) as dev:
        ident = await dev.identify()
        await dev.power_on()
        refused = 0
        for _ in range(rounds):
            _, sw = await dev.apdu(GET_CHALLENGE)
            refused += sw != 0x9000
        await dev.power_off()
    return (f"{port}: device {ident.identifier.hex(' ').upper()}, firmware {ident.firmware}, "
            f"{rounds - refused} of {rounds} challenges")


async def main(ports: Sequence[str], generation: int, rounds: int) -> int:
    results = await asyncio.gather(
        *(bench(port, generation, rounds) for port in ports), return_exceptions=True
    )
    code = EXIT_OK
    for result in results:
        if isinstance(result, str):
            print(result)
            continue
        print(f"lg_bench: {result}", file=sys.stderr)
        if isinstance(result, lgdriver.DeviceRefused):
            code = max(code, EXIT_REFUSED)
        elif isinstance(result, (lgdriver.NoAnswer, lgdriver.LibraryNotFound)):
            code = max(code, EXIT_NO_ANSWER)
        else:
            raise result
    return code


def run(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m lgdriver.examples.lg_bench",
        description=f"Exercise several LGs at once. (The script: {__file__})",
    )
    parser.add_argument("ports", nargs="+", help="the serial ports: /dev/ttyUSB0, COM5")
    parser.add_argument("--rounds", type=int, default=10, help="challenges per card")
    parser.add_argument("--gen", type=int, choices=(1, 2), default=2)
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return EXIT_OK if e.code == 0 else EXIT_USAGE
    return asyncio.run(main(args.ports, args.gen, args.rounds))


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
