# SPDX-License-Identifier: Apache-2.0
"""Finding the reader: the machine's serial ports, and the probe that asks one
port whether the reader is on it."""

from __future__ import annotations

import ctypes
import enum
from typing import List, NamedTuple, Optional

from ._errors import Error, OpenFailed, Result
from ._native import PortRecord, lib
from ._reader import port_name

_CONSOLE = 0x1  # TAVOR32_PORT_CONSOLE
_READER_VERSION = 5
# What a probe answers with a record: the port was asked, and this is what
# it said. The other results say that it could not be asked; they raise.
_ANSWERS = (Result.OK, Result.NO_REPLY, Result.COMM, Result.REFUSED)


class PortKind(enum.IntEnum):
    """What kind of port a listed port is (``enum tavor32_port_kind``)."""

    OTHER = 0
    """Bluetooth, virtual, or of a kind not known."""
    USB = 1
    """A USB serial adapter or a USB CDC-ACM device."""
    PLATFORM = 2
    """A serial port of the machine itself; often a console or another
    device: probe it only when the user names it."""


class PortInfo(NamedTuple):
    """One serial port of the machine, as :func:`tavor32.list_ports` tells it.
    A text the system does not know is empty, a number 0."""

    name: str
    """The name to give :func:`tavor32.open` and :func:`tavor32.probe`: on
    Linux the stable ``/dev/serial/by-id/...`` link where udev made one, else
    the device node; on Windows ``"COMn"``."""
    device: str
    """The device node, ``/dev/ttyUSB0``; on Windows ``\\\\.\\COMn``."""
    description: str
    """What the port is, for people: the USB product string, or ``"Serial port ttyS1"``."""
    manufacturer: str
    product: str
    serial_number: str
    location: str
    """Where the device is attached: the USB bus and port path, ``"1-1.2"``."""
    driver: str
    """The driver that serves the port: ``ftdi_sio``, ``cdc_acm``, ``serial``."""
    vendor_id: int
    """The USB vendor id, else 0."""
    product_id: int
    """The USB product id, else 0."""
    kind: PortKind
    console: bool
    """The system console is on this port: never probe it."""


class ProbeResult(NamedTuple):
    """What a port answered :func:`tavor32.probe`."""

    port: str
    """The port that was asked."""
    result: Result
    """``OK``: the reader answered. ``NO_REPLY`` (nothing answered within
    0.3 s) and ``COMM`` (something answered, not as the reader does): no
    reader. ``REFUSED``: an answer in the reader's framing that refused the
    query, most likely a reader in a bad state."""
    version: Optional[bytes]
    """The reader's 5 version bytes when ``result`` is ``OK``, else None."""

    @property
    def found(self) -> bool:
        """Whether the reader answered."""
        return self.result == Result.OK


def _name(field: bytes) -> str:
    # Back to the bytes the system has (port_name encodes the same way), so a
    # listed name always opens the port it names.
    return field.decode("utf-8", "surrogateescape")


def _text(field: bytes) -> str:
    return field.decode("utf-8", "replace")


def _kind(value: int) -> PortKind:
    try:
        return PortKind(value)
    except ValueError:  # a kind of a later library: not known here
        return PortKind.OTHER


def _port(record: PortRecord) -> PortInfo:
    return PortInfo(
        name=_name(record.name),
        device=_name(record.device),
        description=_text(record.description),
        manufacturer=_text(record.manufacturer),
        product=_text(record.product),
        serial_number=_text(record.serial_number),
        location=_text(record.location),
        driver=_text(record.driver),
        vendor_id=record.vendor_id,
        product_id=record.product_id,
        kind=_kind(record.kind),
        console=bool(record.flags & _CONSOLE),
    )


def list_ports() -> List[PortInfo]:
    """The machine's serial ports, ordered by device node (``ttyUSB2`` before
    ``ttyUSB10``). Opens no port and sends nothing; pseudo-terminals, virtual
    consoles and, on Linux, ``ttyS`` ports with no UART behind them are never
    listed. :class:`tavor32.OpenFailed` when the system's record of its ports
    cannot be read."""
    capacity = 16
    while True:
        records = (PortRecord * capacity)()
        count = ctypes.c_size_t(0)
        code = lib.tavor32_list_ports(records, capacity, ctypes.byref(count))
        if code != Result.OK:
            raise Error.for_result(code, detail="listing the serial ports")
        if count.value <= capacity:
            return [_port(record) for record in records[: count.value]]
        # Room for a port or two plugged in before the next call.
        capacity = count.value + 4


def probe(port: str) -> ProbeResult:
    """Asks ``port`` whether the reader is on it: opens it exclusively at
    2400 baud, sends the reader's version query and nothing else, and closes
    it again with its line settings as they were. Takes 0.3 s for a silent
    port, at most 0.5 s for one that answers.

    ``port`` is a local port: on Linux a device path (``/dev/ttyUSB0``, a
    ``/dev/serial/by-id/`` name), on Windows ``"COMn"``; the legacy names
    ``"COM1"`` to ``"COM4"`` on Linux and network ports are refused. Probe only
    a port the user allows: a USB adapter, or one the user names, never one
    whose :attr:`PortInfo.console` is set.

    Returns what the port answered; raises :class:`tavor32.OpenFailed` when
    it could not be asked (missing, held by another program, not permitted,
    not a local serial port) and :class:`tavor32.Gone` when the device went
    away meanwhile.
    """
    encoded = port_name(port)
    version = (ctypes.c_uint8 * _READER_VERSION)()
    code = lib.tavor32_probe(encoded, version)
    if code == Result.OPEN:
        raise OpenFailed.from_library(port)
    if code not in _ANSWERS:
        raise Error.for_result(code, detail=port)
    result = Result(code)
    return ProbeResult(port, result, bytes(version) if result == Result.OK else None)
