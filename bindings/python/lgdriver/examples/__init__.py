"""Two scripts to run and to read, installed with the package:

``python -m lgdriver.examples.lg_check PORT [--gen 1|2] [--apdu HEX] [--trace]``
    a technician's first look at a device and the card in its slot, with lgctl's exit codes;

``python -m lgdriver.examples.lg_bench PORT [PORT...] [--rounds N] [--gen 1|2]``
    a test bench of several devices at once from one asyncio program.

Their source is a start for a script of one's own: ``python -m lgdriver.examples.lg_check
--help`` says where they are (``lgdriver/examples/`` in the installed package).
"""
