# SPDX-License-Identifier: Apache-2.0
"""tavor32.list_ports() and tavor32.probe(): the simulated reader found, a
silent pty and ones that answer something else told apart from it within
their bounds, ports that cannot be asked refused, and the records as the
library fills them. Only ptys of the tests' own are ever probed."""

from __future__ import annotations

import ctypes
import json
import os
import select
import subprocess
import threading
import time
from typing import Callable, Dict, List, Tuple

import pytest

import tavor32
from conftest import TAVOR_PROGRAM
from tavor32 import _native

VERSION_QUERY = bytes([0x53, 0x01, 0x0A, 0x0A])
SILENT_BOUND = 0.3  # the probe's wait for a first byte
ANSWER_BOUND = 0.5  # any answer is judged within this of the query
SLACK = 1.5  # what a busy machine may add: open, close, scheduling


class Responder:
    """A pseudo-terminal with something on it that is not the reader: once
    the probe has sent its query, it sends ``answer`` every 20 ms (a repeated
    answer survives the purge that follows the query) until closed."""

    def __init__(self, answer: bytes) -> None:
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)
        os.set_blocking(self.master, False)
        self.heard = b""
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(answer,), daemon=True)
        self._thread.start()

    def _run(self, answer: bytes) -> None:
        while not self._stop.is_set():
            if select.select([self.master], [], [], 0.02)[0]:
                try:
                    self.heard += os.read(self.master, 256)
                except (BlockingIOError, OSError):
                    pass
            if self.heard:
                try:
                    os.write(self.master, answer)
                except (BlockingIOError, OSError):
                    pass  # nobody reads the pty any more

    def close(self) -> None:
        self._stop.set()
        self._thread.join(10)
        os.close(self._slave)
        os.close(self.master)


def timed_probe(port: str) -> Tuple[tavor32.ProbeResult, float]:
    start = time.monotonic()
    probed = tavor32.probe(port)
    return probed, time.monotonic() - start


def test_the_simulated_reader_is_found(sim) -> None:
    probed, took = timed_probe(sim.path)
    assert probed == tavor32.ProbeResult(sim.path, tavor32.Result.OK, b"TV3.2")
    assert probed.found
    assert took < ANSWER_BOUND + SLACK
    # It left no hold: the reader opens at once.
    with tavor32.open(sim.path) as reader:
        assert reader.reader_version() == b"TV3.2"


def test_a_silent_pty_is_no_reader_after_three_tenths_of_a_second() -> None:
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    try:
        probed, took = timed_probe(path)
    finally:
        os.close(master)
    assert probed == tavor32.ProbeResult(path, tavor32.Result.NO_REPLY, None)
    assert not probed.found
    assert SILENT_BOUND <= took < SILENT_BOUND + SLACK


@pytest.mark.parametrize(
    "answer", [b"\r\nOK\r\n", VERSION_QUERY, bytes([0x53, 0x06, 0x01, 1, 2, 3, 4, 5, 0x00])],
    ids=["modem text", "the query sent back", "a wrong sum"])
def test_a_pty_that_answers_something_else_is_no_reader_in_time(answer: bytes) -> None:
    responder = Responder(answer)
    try:
        probed, took = timed_probe(responder.path)
    finally:
        responder.close()
    assert probed == tavor32.ProbeResult(responder.path, tavor32.Result.COMM, None)
    assert took < ANSWER_BOUND + SLACK
    assert responder.heard.startswith(VERSION_QUERY)


def test_a_reader_that_refuses_the_query_is_told_apart() -> None:
    # Status 0x83 in the reader's framing, with a good sum.
    responder = Responder(bytes([0x53, 0x01, 0x83, 0x83]))
    try:
        probed = tavor32.probe(responder.path)
    finally:
        responder.close()
    assert (probed.result, probed.version, probed.found) == (tavor32.Result.REFUSED, None, False)


# Ports that cannot be asked: the probe raises and sends nothing.
NOT_ASKED: Dict[str, Callable[[object], str]] = {
    "a missing device": lambda sim: "/nonexistent/tavor32/ttyUSB0",
    "a legacy port name": lambda sim: "COM1",
    "a network port": lambda sim: "socket://127.0.0.1:1",
    "a name holding a NUL": lambda sim: sim.path + "\0.old",
    "a file that is no terminal": lambda sim: str(sim.state_file),
}


@pytest.mark.parametrize("case", NOT_ASKED)
def test_a_port_that_cannot_be_asked_raises(sim, case: str) -> None:
    with pytest.raises(tavor32.OpenFailed):
        tavor32.probe(NOT_ASKED[case](sim))


def test_a_port_held_by_a_reader_is_left_alone(sim) -> None:
    traffic: List[bytes] = []
    with tavor32.open(sim.path) as reader:
        with pytest.raises(tavor32.OpenFailed):
            tavor32.probe(sim.path)
        reader.set_trace(lambda direction, data: traffic.append(data))
        assert reader.reader_version() == b"TV3.2"
    assert traffic[0] == VERSION_QUERY  # nothing of the probe's came first


def test_a_port_name_must_be_text() -> None:
    with pytest.raises(TypeError):
        tavor32.probe(b"/dev/ttyUSB0")  # type: ignore[arg-type]


# Records as the library fills them, each field distinct.
USB_ADAPTER = dict(name=b"/dev/serial/by-id/usb-Caf\xc3\xa9_Reader_0042-if00-port0", device=b"/dev/ttyUSB10",
                   description=b"Lecteur de caf\xc3\xa9", manufacturer=b"Maker", product=b"Reader",
                   serial_number=b"0042", location=b"1-1.2", driver=b"ftdi_sio",
                   vendor_id=0x0403, product_id=0x6001, kind=1, flags=0)


def record(**fields: object) -> _native.PortRecord:
    filled = _native.PortRecord()
    for key, value in fields.items():
        setattr(filled, key, value)
    return filled


def test_records_become_port_infos(monkeypatch) -> None:
    machine = [
        record(**USB_ADAPTER),
        # A file name that is not UTF-8 keeps its bytes; a text that is not is shown.
        record(name=b"/dev/tty\xffX", device=b"/dev/tty\xffX", description=b"bad \xff text", kind=0),
        record(name=b"/dev/ttyS0", device=b"/dev/ttyS0", description=b"Serial port ttyS0", kind=2, flags=1),
        record(name=b"/dev/rfcomm0", device=b"/dev/rfcomm0", kind=7),  # a kind of a later library
    ] + [record(name=f"/dev/ttyACM{n}".encode(), device=f"/dev/ttyACM{n}".encode(), kind=1) for n in range(20)]
    capacities: List[int] = []

    def list_ports(ports, capacity: int, count) -> int:
        capacities.append(capacity)
        for index, port in enumerate(machine[:capacity]):
            ctypes.memmove(ctypes.addressof(ports[index]), ctypes.addressof(port), ctypes.sizeof(port))
        count._obj.value = len(machine)
        return tavor32.Result.OK

    monkeypatch.setattr(_native.lib, "tavor32_list_ports", list_ports)
    ports = tavor32.list_ports()
    assert len(capacities) == 2 and capacities[1] >= len(machine)  # asked again with room for all
    assert len(ports) == len(machine)
    assert ports[0] == tavor32.PortInfo(
        "/dev/serial/by-id/usb-Café_Reader_0042-if00-port0", "/dev/ttyUSB10", "Lecteur de café", "Maker",
        "Reader", "0042", "1-1.2", "ftdi_sio", 0x0403, 0x6001, tavor32.PortKind.USB, False)
    assert os.fsencode(ports[1].name) == b"/dev/tty\xffX"
    assert ports[1].description == "bad \ufffd text"
    assert (ports[2].kind, ports[2].console) == (tavor32.PortKind.PLATFORM, True)
    assert ports[3].kind is tavor32.PortKind.OTHER
    assert [port.device for port in ports[4:]] == [f"/dev/ttyACM{n}" for n in range(20)]


def test_a_list_that_cannot_be_read_raises(monkeypatch) -> None:
    monkeypatch.setattr(_native.lib, "tavor32_list_ports", lambda ports, capacity, count: tavor32.Result.OPEN)
    with pytest.raises(tavor32.OpenFailed):
        tavor32.list_ports()


def test_the_record_is_the_library_s() -> None:
    assert ctypes.sizeof(_native.PortRecord) == 1292  # tavor32_port_info, on 32 and 64 bits


def as_the_tool_lists_it(port: tavor32.PortInfo) -> dict:
    return {"name": port.name, "device": port.device, "description": port.description,
            "manufacturer": port.manufacturer, "product": port.product, "serial_number": port.serial_number,
            "location": port.location, "driver": port.driver, "vendor_id": f"{port.vendor_id:04x}",
            "product_id": f"{port.product_id:04x}", "kind": port.kind.name.lower(), "console": port.console}


@pytest.mark.skipif(not TAVOR_PROGRAM, reason="no built tavor to compare with")
def test_this_machine_s_ports_are_the_ones_tavor_lists() -> None:
    # Through the library's own record, field by field; neither opens a port.
    listed = subprocess.run([TAVOR_PROGRAM, "--json", "ports"], capture_output=True, text=True, check=True)
    assert [as_the_tool_lists_it(port) for port in tavor32.list_ports()] == json.loads(listed.stdout)["ports"]
