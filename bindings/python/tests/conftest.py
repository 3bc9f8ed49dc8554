# SPDX-License-Identifier: Apache-2.0
"""Test set-up: the library under test, and tavor-sim simulators on pseudo-terminals.

CTest passes the built library in TAVOR32_LIBRARY, the simulator in
TAVOR_SIM and the tool in TAVOR_TOOL; run by hand, they are looked for in
the build tree. The legacy port
names COM1 to COM4 lead to paths that cannot exist, so no test ever opens a
real serial device.
"""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Dict, Iterator, List, Optional

import pytest

REPOSITORY = Path(__file__).resolve().parents[3]
BUILD = REPOSITORY / "build"

for _port in range(1, 5):
    os.environ[f"TAVOR32_COM{_port}"] = f"/nonexistent/tavor32/COM{_port}"


def _built(name: str) -> Optional[Path]:
    """The newest file `name` in the build tree, the default build first."""
    for root in (BUILD / "default", BUILD):
        found = [path for path in root.rglob(name) if path.is_file() and os.access(path, os.X_OK)]
        if found:
            return max(found, key=lambda path: path.stat().st_mtime)
    return None


if "TAVOR32_LIBRARY" not in os.environ:
    _library = _built("libtavor32.so.1") if BUILD.is_dir() else None
    if _library is not None:
        os.environ["TAVOR32_LIBRARY"] = str(_library)

_sim_program = os.environ.get("TAVOR_SIM") or (str(_built("tavor-sim") or "") if BUILD.is_dir() else "")
if not _sim_program:
    raise pytest.UsageError("tavor-sim not found: build the project or set TAVOR_SIM")
SIM_PROGRAM = _sim_program
#: The built tavor, when there is one: tests compare what the binding finds with what it finds.
TAVOR_PROGRAM = os.environ.get("TAVOR_TOOL") or (str(_built("tavor") or "") if BUILD.is_dir() else "")

def crc16_kermit(data: bytes) -> bytes:
    """The TI block CRC, low byte first: a block that ends in it checks to zero."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


TI_DATA = bytes.fromhex("5449033610203040")
TI_BLOCK = TI_DATA + crc16_kermit(TI_DATA)


# The simulator's initial memory for the tests: items of its state file.
INITIAL_STATE = """\
reader-version 54 56 33 2E 32
at88-page 0 01 02 03 04
at88-page 2 AA BB CC DD
at88-page 7 A8 25 61 2C
at88-password 10 20 30 40
ti-block {ti_block}
em4100-code 12 34 56 78
block 2 B0 B1 B2 B3
eeprom 01 02 5A
""".format(ti_block=TI_BLOCK.hex(" "))


def _stopped(task: Path) -> bool:
    """Whether the thread `task` (a /proc/PID/task entry) is stopped by a signal."""
    try:
        stat = (task / "stat").read_text()
    except FileNotFoundError:
        return True  # gone: it runs no more
    return stat[stat.rindex(")") + 2] in "Tt"


class Sim:
    """One tavor-sim process serving a simulated reader on a pseudo-terminal."""

    def __init__(self, directory: Path, *options: str, state: str = "") -> None:
        self.state_file = directory / f"state-{id(self)}"
        self.state_file.write_text(state or INITIAL_STATE)
        self.process = subprocess.Popen(
            [SIM_PROGRAM, "--state", str(self.state_file), *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
        )
        assert self.process.stdout is not None
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            self.process.wait(10)
            raise RuntimeError(f"tavor-sim did not start: {self.process.stderr.read() if self.process.stderr else ''}")

    def pause(self) -> None:
        """The simulated reader falls silent: the process stops, the pty stays.
        Returns once every thread of it has stopped: a stop signal takes effect
        as each thread next runs, which on a busy machine can be after a
        request the test sends next."""
        self.process.send_signal(signal.SIGSTOP)
        tasks = Path(f"/proc/{self.process.pid}/task")
        deadline = time.monotonic() + 30
        while not all(_stopped(task) for task in tasks.iterdir()):
            assert time.monotonic() < deadline, "tavor-sim did not stop within 30 s"
            time.sleep(0.001)

    def resume(self) -> None:
        self.process.send_signal(signal.SIGCONT)

    def stop(self) -> Dict[str, List[str]]:
        """Stops the simulator and returns the device's memory it saved: each
        item's lines, in order, as their text after the item name."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            self.process.wait(10)
        saved: Dict[str, List[str]] = {}
        for line in self.state_file.read_text().splitlines():
            if line and not line.startswith("#"):
                key, _, rest = line.partition(" ")
                saved.setdefault(key, []).append(rest)
        return saved


@pytest.fixture
def make_sim(tmp_path: Path) -> Iterator:
    """Starts simulators: ``make_sim("--no-pacing", state=...)``; all are
    stopped at the end of the test."""
    sims: List[Sim] = []

    def make(*options: str, state: str = "") -> Sim:
        sim = Sim(tmp_path, *options, state=state)
        sims.append(sim)
        return sim

    yield make
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(make_sim) -> Sim:
    """An unpaced simulator with the initial state, every tag in the field."""
    return make_sim("--no-pacing")


def wait_until(condition, timeout: float = 10.0) -> bool:
    """Polls ``condition`` on the monotonic clock until it holds or ``timeout`` passes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


