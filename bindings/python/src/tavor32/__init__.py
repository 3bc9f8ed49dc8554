# SPDX-License-Identifier: Apache-2.0
"""tavor32: the driver of the tavor32 card reader/writer, from Python.

Open a reader with :func:`open` and call its methods::

    import tavor32

    with tavor32.open("/dev/ttyUSB0") as reader:
        reader.beep(1)
        print(reader.page_read(3).hex())

:func:`list_ports` tells which serial ports the machine has, and
:func:`probe` asks one of them whether the reader is on it::

    for port in tavor32.list_ports():
        if port.kind is tavor32.PortKind.USB and not port.console:
            try:
                if tavor32.probe(port.name).found:
                    print("reader on", port.name)
            except tavor32.OpenFailed:
                pass  # held by another program, or not permitted

Each method is one exchange with the reader; a failure raises a subclass of
:class:`Error` with the library's result ``code`` and text. The binding is pure
Python over the library's C functions (ctypes); it loads ``libtavor32.so.1``
(``tavor32.dll`` on Windows) from, in order: the file named by the variable
``TAVOR32_LIBRARY``, a copy inside this package, the system's loader.
"""

from __future__ import annotations

from typing import Tuple

from . import _native
from ._errors import (
    BadMode,
    Cancelled,
    CommFailure,
    Error,
    Exhausted,
    Gone,
    Mismatch,
    NoAnswer,
    NoReply,
    NotOpen,
    OpenFailed,
    OpenPermissionError,
    OpenReason,
    OutOfRange,
    Reentered,
    Refused,
    Result,
    WrongType,
    strerror,
)
from ._ports import PortInfo, PortKind, ProbeResult, list_ports, probe
from ._reader import (
    MAGSTRIPE_BAUD,
    READER_BAUD,
    TRACE_RECEIVED,
    TRACE_SENT,
    BytesLike,
    ProgressCallback,
    Reader,
    TiBlock,
    TraceCallback,
)

__version__ = "1.2.0"

__all__ = [
    "BadMode",
    "BytesLike",
    "Cancelled",
    "CommFailure",
    "Error",
    "Exhausted",
    "Gone",
    "MAGSTRIPE_BAUD",
    "Mismatch",
    "NoAnswer",
    "NoReply",
    "NotOpen",
    "OpenFailed",
    "OpenPermissionError",
    "OpenReason",
    "OutOfRange",
    "PortInfo",
    "PortKind",
    "ProbeResult",
    "ProgressCallback",
    "READER_BAUD",
    "Reader",
    "Reentered",
    "Refused",
    "Result",
    "TRACE_RECEIVED",
    "TRACE_SENT",
    "TiBlock",
    "TraceCallback",
    "WrongType",
    "library_path",
    "list_ports",
    "open",
    "probe",
    "strerror",
    "version",
    "version_info",
]


def open(port: str, baud: int = READER_BAUD) -> Reader:  # noqa: A001 - the binding's one way in
    """Opens the reader on ``port`` and returns it; use it in a ``with`` block.

    ``port`` is ``"COM1"`` to ``"COM4"`` (on Linux the path in the variable
    ``TAVOR32_COMn``, else ``/dev/ttyS<n-1>``; on Windows any ``"COMn"``) or a
    device path such as ``/dev/ttyUSB0`` or ``/dev/serial/by-id/...``. ``baud``
    is 2400 for the tag reader or 9600 for the magnetic-stripe module. The port
    is opened exclusively; :class:`OpenFailed` when it cannot be.
    """
    return Reader(port, baud)


def version() -> str:
    """The loaded library's version, ``"major.minor.patch"``."""
    return str(_native.lib.tavor32_version_string().decode("ascii"))


def version_info() -> Tuple[int, int, int]:
    """The loaded library's version as ``(major, minor, patch)``."""
    number = int(_native.lib.tavor32_version())
    return (number >> 16) & 0xFF, (number >> 8) & 0xFF, number & 0xFF


def library_path() -> str:
    """The file, or the name given to the system's loader, that the library was loaded from."""
    return _native.library_file
