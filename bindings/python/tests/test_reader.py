# SPDX-License-Identifier: Apache-2.0
"""Every method of tavor32.Reader against tavor-sim: what it returns, what it
leaves in the device's memory, and that it never changes its arguments."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Callable, Dict, List, Optional

import pytest

import tavor32
from conftest import REPOSITORY, TI_BLOCK, TI_DATA, crc16_kermit


def saved(state: Dict[str, List[str]], key: str, index: Optional[int] = None) -> bytes:
    """The bytes of item `key` (with `index`) in a state the simulator saved."""
    for line in state[key]:
        if index is None:
            return bytes.fromhex(line)
        number, _, rest = line.partition(" ")
        if int(number) == index:
            return bytes.fromhex(rest)
    raise KeyError(f"{key} {index}")


def test_version_and_texts() -> None:
    assert tavor32.version() == "1.2.0" == tavor32.__version__
    assert tavor32.version_info() == (1, 2, 0)
    for result in tavor32.Result:
        assert tavor32.strerror(result) != "unknown result", result
    assert tavor32.strerror(-99) == tavor32.strerror(1 << 20) == "unknown result"


# Reads: (call, what it returns) against the simulator's initial state.
READS = {
    "beep": (lambda r: r.beep(7), None),
    "power_on": (lambda r: r.power_on(), None),
    "power_off": (lambda r: r.power_off(), None),
    "eeprom_read": (lambda r: r.eeprom_read(0x01, 0x02), 0x5A),
    "reader_version": (lambda r: r.reader_version(), b"TV3.2"),
    "page_read": (lambda r: r.page_read(2), bytes.fromhex("AABBCCDD")),
    "rom_read": (lambda r: r.rom_read(), bytes.fromhex("A825612C")),
    "data_read": (lambda r: r.data_read(0, 9), bytes.fromhex("01020304 00000000 AA")),
    "password_check": (lambda r: r.password_check(bytes.fromhex("10203040")), None),
    "ti_read": (lambda r: r.ti_read(), tavor32.TiBlock(TI_BLOCK, ord("R"))),
    "ti_crc": (lambda r: r.ti_crc(TI_DATA), crc16_kermit(TI_DATA)),
    "ti_crc of a whole block": (lambda r: r.ti_crc(TI_BLOCK), b"\0\0"),
    "ti_read_checked": (lambda r: r.ti_read_checked(2), TI_BLOCK),
    "em4100_read": (lambda r: r.em4100_read(), bytes.fromhex("12345678")),
    "block_read": (lambda r: r.block_read(2), bytes.fromhex("B0B1B2B3")),
}


@pytest.mark.parametrize("name", READS)
def test_read(sim, name: str) -> None:
    call, expected = READS[name]
    with tavor32.open(sim.path) as reader:
        assert call(reader) == expected
        assert reader.last_status() == 1


def test_beep_sends_its_parameter(sim) -> None:
    traffic = []
    with tavor32.open(sim.path) as reader:
        reader.set_trace(lambda direction, data: traffic.append((direction, data)))
        reader.beep(0xA5)
        reader.set_trace(None)
        reader.beep(1)
    sent = [data for direction, data in traffic if direction == tavor32.TRACE_SENT]
    assert sent == [bytes([0x53, 2, 0x0B, 0xA5, (0x0B + 0xA5) & 0xFF])]
    received = b"".join(data for direction, data in traffic if direction == tavor32.TRACE_RECEIVED)
    assert received == bytes([0x53, 1, 1, 1])


# Writes: (call, what it returns, the item of the saved state and its bytes).
NEW_TI_BLOCK = bytes(range(8)) + crc16_kermit(bytes(range(8)))
WRITES = {
    "eeprom_write": (lambda r: r.eeprom_write(0x03, 0x04, 0x77), None, ("eeprom", None), None),
    "page_write": (lambda r: r.page_write(5, b"\x11\x22\x33\x44"), None, ("at88-page", 5), "11223344"),
    "data_write": (lambda r: r.data_write(0, bytes(range(0xD0, 0xD8))), None, ("at88-page", 1), "D4D5D6D7"),
    # Only the run's two bytes of page 2 change; its other two are the tag's.
    "data_write partial page": (lambda r: r.data_write(1, bytes(range(0xD0, 0xD6))), None, ("at88-page", 2), "D4D5CCDD"),
    "lock_write": (lambda r: r.lock_write(0x01), None, ("at88-lock", None), "81"),
    "config_write": (lambda r: r.config_write(b"\x01\x02\x03"), None, ("at88-config", None), "010203"),
    "password_write": (lambda r: r.password_write(b"\x55\x66\x77\x88"), None, ("at88-password", None), "55667788"),
    "chip_disable": (lambda r: r.chip_disable(), None, ("at88-disabled", None), "01"),
    "ti_write": (lambda r: r.ti_write(NEW_TI_BLOCK), ord("R"), ("ti-block", None), NEW_TI_BLOCK.hex()),
    "block_write": (lambda r: r.block_write(6, b"\xC0\xC1\xC2\xC3"), None, ("block", 6), "C0C1C2C3"),
}


@pytest.mark.parametrize("name", WRITES)
def test_write(sim, name: str) -> None:
    call, returned, (key, index), expected = WRITES[name]
    with tavor32.open(sim.path) as reader:
        assert call(reader) == returned
    state = sim.stop()
    if key == "eeprom":
        assert bytes.fromhex("030477") in [bytes.fromhex(line) for line in state["eeprom"]]
    else:
        assert saved(state, key, index) == bytes.fromhex(expected)


def test_written_data_reads_back(sim) -> None:
    with tavor32.open(sim.path) as reader:
        reader.data_write(3, b"0123456789")
        assert reader.data_read(3, 10) == b"0123456789"
        assert reader.page_read(5)[2:] == b"\0\0"
        assert reader.data_read(3, 0) == b""
        reader.eeprom_write(9, 8, 0x42)
        assert reader.eeprom_read(9, 8) == 0x42
        reader.block_write(0, b"blk0")
        assert reader.block_read(0) == b"blk0"


def test_card_image_with_progress(make_sim, tmp_path) -> None:
    image = os.urandom(2048)
    (tmp_path / "card").write_bytes(image)
    sim = make_sim("--no-pacing", "--card", str(tmp_path / "card"))
    seen: List[tuple] = []
    with tavor32.open(sim.path) as reader:
        assert reader.card_image_read(lambda done, total: seen.append((done, total))) == image
        assert reader.card_image_read() == image
    assert seen[-1] == (2048, 2048)
    assert {total for _, total in seen} == {2048}
    steps = [b - a for (a, _), (b, _) in zip([(0, 0)] + seen, seen)]
    assert all(0 <= step <= 128 for step in steps), steps


def test_magnetic_card(make_sim) -> None:
    sim = make_sim("--no-pacing", "--mag-data", "INITIAL")
    with tavor32.open(sim.path, tavor32.MAGSTRIPE_BAUD) as reader:
        assert reader.mag_read() == b"INITIAL"
        reader.mag_clear()
        reader.mag_write(b"HELLO")
        assert reader.mag_read() == b"HELLO"
        reader.mag_write(b"")
        assert reader.mag_read() == b""
    assert saved(sim.stop(), "mag-data") == b""


# Every method that takes bytes, given a bytearray and a memoryview of one.
INPUTS: Dict[str, Callable] = {
    "page_write": lambda r, data: r.page_write(4, data[:4]),
    "data_write": lambda r, data: r.data_write(0, data),
    "config_write": lambda r, data: r.config_write(data[:3]),
    "password_write": lambda r, data: r.password_write(data[:4]),
    "password_check": lambda r, data: pytest.raises(tavor32.Refused, r.password_check, data[:4]),
    "ti_write": lambda r, data: r.ti_write(data[:10]),
    "ti_crc": lambda r, data: r.ti_crc(data[:16]),
    "block_write": lambda r, data: r.block_write(1, data[:4]),
    "mag_write": lambda r, data: r.mag_write(data),
}


@pytest.mark.parametrize("name", INPUTS)
@pytest.mark.parametrize("kind", [bytearray, memoryview])
def test_arguments_are_never_changed(sim, name: str, kind: type) -> None:
    original = bytes(range(0x60, 0x60 + 20))
    buffer = bytearray(original)
    with tavor32.open(sim.path) as reader:
        INPUTS[name](reader, buffer if kind is bytearray else memoryview(buffer))
    assert buffer == original


def test_a_bytes_literal_stays_as_written(make_sim) -> None:
    sim = make_sim("--no-pacing")
    with tavor32.open(sim.path, tavor32.MAGSTRIPE_BAUD) as reader:
        reader.mag_write(b"HELLO")
        reader.mag_write(b"HELLO")
    assert b"HELLO" == bytes([0x48, 0x45, 0x4C, 0x4C, 0x4F])
    assert saved(sim.stop(), "mag-data") == b"HELLO"


@pytest.mark.parametrize("tags, code, output", [("all", 0, "rom     a8 25 61 2c\npage 0  01 02 03 04\n"),
                                                ("none", 1, "")], ids=["a tag", "no tag"])
def test_example_reads_the_tag(make_sim, tags: str, code: int, output: str) -> None:
    sim = make_sim("--no-pacing", "--tag", tags)
    source = Path(tavor32.__file__).resolve().parents[1]
    ran = subprocess.run([sys.executable, str(REPOSITORY / "examples" / "python" / "read_tag.py"), sim.path],
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(source)})
    assert ran.returncode == code, ran.stderr
    assert ran.stdout.startswith(output)
    assert ("no tag in the field" in ran.stderr) == (tags == "none")
