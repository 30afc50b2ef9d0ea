"""Fixtures: a fresh lgsim per test (lgsim_fixture.Sim), and a Device on it.

The environment names the programs (the build's test command sets both):
    LGSIM              the lgsim program
    LGDRIVER_LIBRARY   the native library the package loads
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Callable, Iterator, List, Tuple

import pytest

# The package of this source tree, also when pytest is started by hand.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import lgdriver  # noqa: E402
from lgsim_fixture import IDENTIFIER, SECOND, Sim  # noqa: E402


@pytest.fixture
def start_sim(tmp_path: Path) -> Iterator[Callable[..., Sim]]:
    """Starts lgsim (generation=1 or 2, identifier=8 bytes); each one is stopped after the
    test."""
    started: List[Sim] = []

    def start(generation: int = 2, identifier: bytes = IDENTIFIER) -> Sim:
        folder = tmp_path / f"sim{len(started)}"
        folder.mkdir()
        started.append(Sim(folder, generation, identifier))
        return started[-1]

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim: Callable[..., Sim]) -> Sim:
    return start_sim()


@pytest.fixture
def device(sim: Sim) -> Iterator[lgdriver.Device]:
    """A second-generation Device on a fresh lgsim. The library knows a port by its real path,
    and the pseudo-terminal of this lgsim may have the number that an earlier test's lgsim had
    (whose working key the library still holds): a fresh key is fetched first, so that the
    library and this lgsim are in step."""
    with lgdriver.Device(sim.port) as dev:
        dev.init_working_key()
        yield dev


@pytest.fixture
def two_devices(start_sim: Callable[..., Sim]) -> Iterator[Tuple[List[lgdriver.Device], List[Sim]]]:
    """Two lgsims with their own identifiers, a Device on each with a fresh key (as the device
    fixture's), and the lgsims."""
    sims = [start_sim(identifier=IDENTIFIER), start_sim(identifier=SECOND)]
    devices = [lgdriver.Device(sim.port) for sim in sims]
    for dev in devices:
        dev.init_working_key()
    yield devices, sims
    for dev in devices:
        dev.close()
