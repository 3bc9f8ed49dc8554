# SPDX-License-Identifier: Apache-2.0
"""The library's results as Python exceptions: one class per result code."""

from __future__ import annotations

import ctypes
import enum
import sys
from typing import Dict, Optional, Tuple, Type

from ._native import lib


class Result(enum.IntEnum):
    """The library's result codes (``enum tavor32_result`` of ``tavor32.h``)."""

    OK = 1
    NO_ANSWER = -1
    NO_REPLY = -2
    EXHAUSTED = -3
    TYPE = -4
    MISMATCH = -5
    NOT_OPEN = -6
    RANGE = -8
    MODE = -9
    OPEN = -11
    COMM = -12
    CANCELLED = -13
    REFUSED = -14
    GONE = -15
    REENTERED = -16


class OpenReason(enum.IntEnum):
    """Why an open failed (``enum tavor32_open_reason`` of ``tavor32.h``)."""

    NONE = 0
    NAME = 1
    MISSING = 2
    PERMISSION = 3
    HELD = 4
    NOT_SERIAL = 5
    SETUP = 6
    NO_ADDRESS = 7
    NO_CONNECTION = 8
    NO_ANSWER = 9
    SERVER_CLOSED = 10
    SERVER_REFUSED = 11
    SYSTEM = 12


#: Room for the whole text of a failed open (TAVOR32_OPEN_FAILURE_TEXT_BYTES).
_OPEN_FAILURE_TEXT_BYTES = 1024


def strerror(code: int) -> str:
    """The library's own English text for the result ``code`` (any integer)."""
    if not -0x8000 <= code <= 0x7FFF:
        return "unknown result"
    return str(lib.tavor32_strerror(code).decode("ascii", "replace"))


class Error(Exception):
    """A call failed. ``code`` is the library's result, ``text`` its own text for it.

    Each result has a subclass of its own; catch ``tavor32.Error`` for all of them.
    """

    #: The result code of this class; the base class has none of its own.
    result: Optional[Result] = None

    def __init__(self, code: int, detail: str = "") -> None:
        self.code: int = code
        self.text: str = strerror(code)
        self.detail: str = detail
        message = f"{self.text} ({code})"
        super().__init__(f"{message}: {detail}" if detail else message)

    @staticmethod
    def for_result(code: int, status: Optional[int] = None, detail: str = "") -> "Error":
        """The exception for the result ``code``; ``status`` is the reader's
        status byte that goes with ``REFUSED``."""
        cls = _BY_CODE.get(code, Error)
        if cls is Refused:
            return Refused(code, status, detail)
        return cls(code, detail)


class NoAnswer(Error, TimeoutError):
    """The magnetic-stripe module sent no answer within 5 s (no card swiped).

    Also a ``TimeoutError``."""

    result = Result.NO_ANSWER


class NoReply(Error, TimeoutError):
    """The reader did not begin a reply within 1 s. Also a ``TimeoutError``."""

    result = Result.NO_REPLY


class Exhausted(Error):
    """Every attempt failed, or the magnetic data had no end mark within 60 bytes."""

    result = Result.EXHAUSTED


class WrongType(Error):
    """The TI transponder's type byte is not ``'R'``."""

    result = Result.TYPE


class Mismatch(Error):
    """The answer differs from what was written (a TI echo, the module's final byte)."""

    result = Result.MISMATCH


class NotOpen(Error):
    """The reader is closed."""

    result = Result.NOT_OPEN


class OutOfRange(Error, ValueError):
    """An argument is out of range: a page, a size, a byte value, a speed.

    Also a ``ValueError``. Raised before anything is sent.
    """

    result = Result.RANGE


class BadMode(Error):
    """A block command mode other than write or read (only the legacy face has modes)."""

    result = Result.MODE


class OpenFailed(Error, OSError):
    """The port could not be opened: missing, held by another opener, not
    permitted, not a serial device, or not configurable. Also an ``OSError``.

    When the library opened and failed, it says why: ``reason`` is the
    :class:`OpenReason`, ``why`` its sentence (what was tried and what went
    wrong), and the ``OSError`` fields carry the system's error: ``errno``
    (on Windows ``winerror``, the Win32 code), ``strerror`` and ``filename``
    (the port). A permission refusal raises :class:`OpenPermissionError`, which
    is also a ``PermissionError``."""

    result = Result.OPEN

    def __init__(self, code: int = Result.OPEN, detail: str = "", reason: int = OpenReason.NONE,
                 os_error: int = 0, why: str = "") -> None:
        # The library's sentence names the port; the binding's own refusal
        # gives it as the detail.
        super().__init__(code, why or detail)
        #: Why the open failed, an :class:`OpenReason`; NONE when the binding refused the name itself.
        self.reason: OpenReason = OpenReason(reason) if reason in OpenReason._value2member_map_ else OpenReason.SYSTEM
        #: The library's sentence for it ("" when the binding refused the name itself).
        self.why: str = why
        #: The system's error code (errno, or the Win32 code on Windows); 0 when it gave none.
        self.os_error: int = os_error
        self.filename = detail or None
        self.strerror = why or self.text
        if sys.platform == "win32":
            self.winerror = os_error or None
        else:
            self.errno = os_error or None

    def __str__(self) -> str:
        # The library's message, not OSError's "[Errno N] ..." form.
        return str(self.args[0])

    @staticmethod
    def from_library(port: str) -> "OpenFailed":
        """The failure of this thread's last open, as the library tells it:
        to be taken right after the open that failed, on its thread."""
        text = ctypes.create_string_buffer(_OPEN_FAILURE_TEXT_BYTES)
        os_error = ctypes.c_int32(0)
        reason = lib.tavor32_last_open_failure(text, len(text), ctypes.byref(os_error))
        cls = OpenPermissionError if reason == OpenReason.PERMISSION else OpenFailed
        return cls(Result.OPEN, port, reason, os_error.value, text.value.decode("utf-8", "replace"))


class OpenPermissionError(OpenFailed, PermissionError):
    """The system refused access to the port (on Linux: not a member of the
    device's group, usually ``dialout``). An :class:`OpenFailed` and a
    ``PermissionError``."""


class CommFailure(Error):
    """Communication failed: a write or read error, a byte that did not come in
    time, a malformed reply or a wrong sum."""

    result = Result.COMM


class Cancelled(Error):
    """The call was cancelled by ``Reader.cancel()`` or ``Reader.close()``."""

    result = Result.CANCELLED


class Refused(Error):
    """The reader answered with a status byte other than 1; ``status`` holds it."""

    result = Result.REFUSED

    def __init__(self, code: int = Result.REFUSED, status: Optional[int] = None, detail: str = "") -> None:
        #: The reader's status byte (0 to 255), or None when it is not known.
        self.status: Optional[int] = status
        if status is not None:
            detail = f"status 0x{status:02X}" + (f", {detail}" if detail else "")
        super().__init__(code, detail)


class Gone(Error):
    """The device went away (hang-up, removed adapter). Every later call on the
    reader fails the same way; close it and open the port again."""

    result = Result.GONE


class Reentered(Error, RuntimeError):
    """A call on a reader from inside one of that reader's own callbacks (a
    trace or progress callback, on the thread of the call in progress): it
    would wait for the very call it came from, so it is refused at once and
    nothing is sent. ``cancel()``, ``last_status()`` and ``close()`` work there.
    Also a ``RuntimeError``."""

    result = Result.REENTERED


_CLASSES: Tuple[Type[Error], ...] = (
    NoAnswer,
    NoReply,
    Exhausted,
    WrongType,
    Mismatch,
    NotOpen,
    OutOfRange,
    BadMode,
    OpenFailed,
    CommFailure,
    Cancelled,
    Refused,
    Gone,
    Reentered,
)
_BY_CODE: Dict[int, Type[Error]] = {cls.result: cls for cls in _CLASSES if cls.result is not None}
