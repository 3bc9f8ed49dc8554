"""The library's results as Python exceptions: one class per result code."""

from __future__ import annotations

import enum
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
    permitted, not a serial device, or not configurable. Also an ``OSError``."""

    result = Result.OPEN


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
