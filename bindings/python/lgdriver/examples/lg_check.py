#!/usr/bin/env python3
"""Checks an LG and the card in its slot: identifies the device, powers the card on, shows its
ATR, sends one APDU (SELECT of the card's application, or the one given) and powers the card
off. A technician's first look at a device, and a start for a script of one's own.

    python -m lgdriver.examples.lg_check PORT [--gen 1|2] [--apdu HEX] [--trace]

    PORT     /dev/ttyUSB0 on Linux, COM5 on Windows
    --apdu   the APDU in hex (spaces allowed); default: SELECT F04C4753494D01
    --trace  the library's trace of every exchange, on standard error

Exit code, as lgctl's: 0 all went well; 1 the device or the card refused (a result code, or a
status word other than 9000); 2 no usable answer (the port, the link, a silent device, or the
native library not found); 64 a usage error.

It is installed with the package (the wheel, the Debian package): run it as above. From a
clone, with the package on the path and the library named:
    PYTHONPATH=bindings/python LGDRIVER_LIBRARY=build/default/src/liblgdriver.so \\
        python3 -m lgdriver.examples.lg_check /dev/ttyUSB0
"""

from __future__ import annotations

import argparse
import logging
import sys

import lgdriver

EXIT_OK, EXIT_REFUSED, EXIT_NO_ANSWER, EXIT_USAGE = 0, 1, 2, 64

SELECT = "00 A4 04 00 07 F0 4C 47 53 49 4D 01"


def spaced(data: bytes) -> str:
    return data.hex(" ").upper() if data else "(none)"


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m lgdriver.examples.lg_check",
        description=f"Check an LG and the card in its slot. (The script: {__file__})",
    )
    parser.add_argument("port", help="the serial port: /dev/ttyUSB0, COM5")
    parser.add_argument("--gen", type=int, choices=(1, 2), default=2, help="device generation")
    parser.add_argument("--apdu", default=SELECT, help="the APDU to send, in hex")
    parser.add_argument("--trace", action="store_true", help="the library's trace on stderr")
    args = parser.parse_args(argv)  # exits with 2 on a usage error: mapped to 64 by main
    try:
        args.apdu = bytes.fromhex(args.apdu)
    except ValueError:
        parser.error(f"--apdu: not hex: {args.apdu!r}")
    return args


def check(args: argparse.Namespace) -> int:
    with lgdriver.Device(args.port, generation=args.gen) as dev:
        ident = dev.identify()
        print(f"device      {spaced(ident.identifier)}")
        print(f"firmware    {ident.firmware}, loader {ident.loader}")
        if ident.generation == 2:
            print(f"state       {ident.state}")
            print(f"security    {spaced(ident.sam_id)}")

        atr = dev.power_on()
        print(f"ATR         {spaced(atr)}")
        try:
            data, sw = dev.apdu(args.apdu)
        except (lgdriver.LgError, ValueError):
            # The card is left off, but the APDU's failure is the one to report.
            try:
                dev.power_off()
            except lgdriver.LgError:
                pass
            raise
        dev.power_off()
        print(f"APDU        {spaced(args.apdu)}")
        print(f"answer      {spaced(data)}  SW {sw:04X}")
        if sw != 0x9000:
            print(f"lg_check: the card answered {sw:04X}, not 9000", file=sys.stderr)
            return EXIT_REFUSED
    print("card off; all is well")
    return EXIT_OK


def main(argv: list[str]) -> int:
    try:
        args = parse_args(argv)
    except SystemExit as e:
        return EXIT_OK if e.code == 0 else EXIT_USAGE
    if args.trace:
        logging.basicConfig(stream=sys.stderr, format="%(message)s")
        logging.getLogger("lgdriver.trace").setLevel(logging.DEBUG)
    try:
        return check(args)
    except ValueError as e:  # the APDU's length, or the port's name
        print(f"lg_check: {e}", file=sys.stderr)
        return EXIT_USAGE
    except lgdriver.DeviceRefused as e:
        print(f"lg_check: {e}", file=sys.stderr)
        return EXIT_REFUSED
    except lgdriver.NoAnswer as e:
        print(f"lg_check: {e}", file=sys.stderr)
        if e.os_error is not None:
            print(f"lg_check: is {args.port} the device's port, and may this user open it?",
                  file=sys.stderr)
        return EXIT_NO_ANSWER
    except lgdriver.LibraryNotFound as e:
        print(f"lg_check: {e}", file=sys.stderr)
        return EXIT_NO_ANSWER


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
