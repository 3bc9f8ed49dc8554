# SPDX-License-Identifier: Apache-2.0
"""The reader: one port opened with ``tavor32.open``, and its commands."""

from __future__ import annotations

import collections
import ctypes
import operator
import threading
import weakref
from types import TracebackType
from typing import Any, Callable, Deque, NamedTuple, Optional, Type, Union

from . import _native
from ._errors import Error, NotOpen, OpenFailed, OutOfRange, Reentered, Result
from ._native import lib

#: What the methods take as bytes: bytes, bytearray or memoryview. They are
#: copied before the library sees them, so the caller's object never changes.
BytesLike = Union[bytes, bytearray, memoryview]

#: ``progress(done, total)``: bytes of the card image received so far, of 2048.
ProgressCallback = Callable[[int, int], None]

#: ``trace(direction, data)``: direction 0 for a block sent, 1 for bytes received.
TraceCallback = Callable[[int, bytes], None]

#: The baud rate of the tag reader and that of the magnetic-stripe module.
READER_BAUD = 2400
MAGSTRIPE_BAUD = 9600

TRACE_SENT = 0
TRACE_RECEIVED = 1

_PAGE = 4
_ROM = 4
_CONFIG = 3
_PASSWORD = 4
_READER_VERSION = 5
_CARD_IMAGE = 2048
_TI_BLOCK = 10
_TI_CRC = 2
_EM4100_CODE = 4
_BLOCK = 4
_MAG_DATA = 59  # the most a card holds
_LAST_PAGE = 7  # the ROM page: read only
_LAST_BLOCK = 7
_BAUDS = (READER_BAUD, MAGSTRIPE_BAUD)
# How often close() repeats its cancel while it waits for a call in progress:
# a call that got the reader just after a cancel is not affected by it.
_CLOSE_CANCEL_INTERVAL = 0.02


class TiBlock(NamedTuple):
    """A TI transponder block as the reader read it."""

    block: bytes
    """The 10 bytes: 8 data bytes and their CRC-16, low byte first."""
    type: int
    """The transponder's type byte (``ord('R')`` for a read-only one)."""


def _byte(name: str, value: int, first: int = 0, last: int = 0xFF) -> int:
    """``value`` as an unsigned byte from ``first`` to ``last``; ctypes would
    silently keep only its low 8 bits."""
    number = operator.index(value)
    if not first <= number <= last:
        raise OutOfRange(Result.RANGE, f"{name} must be {first} to {last}, not {number}")
    return number


class _Turns:
    """A lock that serves the threads waiting for it first come, first served,
    as the library's own lock on a reader does: releasing it hands it to the
    first waiter, so a thread that calls again at once queues behind the
    others. A waiter that gives up (interrupted) leaves the queue and passes on
    a turn it was handed meanwhile, so nobody's turn is lost."""

    def __init__(self) -> None:
        self._guard = threading.Lock()
        self._queue: Deque[Any] = collections.deque()
        self._held = False

    def acquire(self, while_waiting: Optional[Callable[[], None]] = None, interval: float = 0.0) -> None:
        """Waits for the turn; ``while_waiting()`` runs every ``interval``
        seconds meanwhile, keeping the place in the queue."""
        with self._guard:
            if not self._held and not self._queue:
                self._held = True
                return
            waiter = threading.Lock()
            waiter.acquire()
            self._queue.append(waiter)
        try:
            if while_waiting is None:
                waiter.acquire()
            else:
                while not waiter.acquire(timeout=interval):
                    while_waiting()
        except BaseException:
            with self._guard:
                handed = waiter not in self._queue
                if not handed:
                    self._queue.remove(waiter)
            if handed:
                self.release()
            raise

    def release(self) -> None:
        with self._guard:
            if self._queue:
                self._queue.popleft().release()  # the turn goes to the first waiter
            else:
                self._held = False

    def __enter__(self) -> "_Turns":
        self.acquire()
        return self

    def __exit__(self, *_: Any) -> None:
        self.release()


def port_name(port: str) -> bytes:
    """``port`` as the C string the library takes. A name holding a NUL is
    refused (:class:`tavor32.OpenFailed`): the C string would end there and
    name another port. Bytes of a file name that are not UTF-8 come back as
    they were in the name (``surrogateescape``, as ``os.fsencode`` does)."""
    if not isinstance(port, str):
        raise TypeError(f"port must be a str, not {type(port).__name__}")
    if "\0" in port:
        raise _error(Result.OPEN, "the port name holds a NUL character")
    try:
        return port.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError as error:
        raise _error(Result.OPEN, f"the port name {port!r} cannot be a file name: {error.reason}") from None


def _copy_in(name: str, data: BytesLike, size: Optional[int] = None) -> "ctypes.Array[ctypes.c_uint8]":
    """A private copy of ``data`` for the library, checked to be ``size`` bytes."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, bytearray or memoryview, not {type(data).__name__}")
    raw = bytes(data)
    if size is not None and len(raw) != size:
        raise OutOfRange(Result.RANGE, f"{name} must be {size} bytes, not {len(raw)}")
    return (ctypes.c_uint8 * len(raw)).from_buffer_copy(raw)


def _buffer(size: int) -> "ctypes.Array[ctypes.c_uint8]":
    return (ctypes.c_uint8 * size)()


class Reader:
    """One reader on one port, opened with :func:`tavor32.open`.

    Every method is one synchronous exchange with the reader and raises a
    :class:`tavor32.Error` subclass when it fails. Calls release the
    interpreter lock while they wait, so other threads run meanwhile; calls on
    one reader from several threads are serialised and take turns in the order
    they come, calls on different readers run at the same time. :meth:`cancel`
    may be called from any thread. A call on the reader from inside one of its
    own callbacks raises :class:`tavor32.Reentered`.

    A reader is a context manager: leaving the ``with`` block closes it.
    """

    def __init__(self, port: str, baud: int = READER_BAUD) -> None:
        """Opens ``port`` at ``baud``; prefer :func:`tavor32.open`."""
        if not isinstance(port, str):
            raise TypeError(f"port must be a str, not {type(port).__name__}")
        #: The port name the reader was opened with.
        self.port: str = port
        #: The baud rate the port was opened with.
        self.baud: int = operator.index(baud)
        self._handle: Optional[int] = None
        if self.baud not in _BAUDS:
            raise OutOfRange(Result.RANGE, f"baud must be 2400 or 9600, not {self.baud}")
        encoded = port_name(port)
        self._closing = False
        # Set once close() has closed the port, for a second close() to wait on.
        self._closed = threading.Event()
        # Held across each call: calls on this reader take turns here in the
        # order they come, as in the library, and a refusal's status byte is
        # read before another call can replace it.
        self._calls = _Turns()
        # Keeps cancel() from touching the reader while close() frees it.
        # Reentrant, so that a signal handler may cancel on the main thread.
        self._guard = threading.RLock()
        self._local = threading.local()
        # The thread whose call holds the reader, and a close that its own
        # callback asked for, done when that call has ended.
        self._owner: Optional[int] = None
        self._close_when_done = False
        self._trace: Any = None
        handle = ctypes.c_void_p()
        code = lib.tavor32_open(encoded, self.baud, ctypes.byref(handle))
        if code == Result.OPEN:
            raise OpenFailed.from_library(port)
        if code != Result.OK:
            raise _error(code, port)
        self._handle = handle.value

    # -- life ------------------------------------------------------------------

    def close(self) -> None:
        """Closes the port and frees the reader. A call in progress on it from
        another thread is cancelled and waited for; calls afterwards raise
        :class:`tavor32.NotOpen`. A close while another thread's close is under
        way returns once the port is closed. From a callback of the reader's
        own call it cancels the call, and the port closes as the call ends."""
        with self._guard:
            if self._handle is None:
                return
            handle = self._handle
            if self._owner == threading.get_ident():
                # From a callback of this thread's own call: waiting for the
                # call would never end.
                self._closing = True
                self._close_when_done = True
                lib.tavor32_cancel(handle)
                return
            if self._closing:
                closing_elsewhere = True
            else:
                closing_elsewhere = False
                self._closing = True
        if closing_elsewhere:
            self._closed.wait()
            return
        # The place in the queue is kept while the call in progress is
        # cancelled again and again: a call that got the reader just after a
        # cancel is not affected by it.
        self._calls.acquire(lambda: lib.tavor32_cancel(handle), _CLOSE_CANCEL_INTERVAL)
        try:
            self._free(handle)
        finally:
            self._calls.release()

    def _free(self, handle: int) -> None:
        with self._guard:
            self._handle = None
            lib.tavor32_close(handle)
        self._trace = None
        self._closed.set()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has begun."""
        return self._handle is None or self._closing

    def cancel(self) -> None:
        """Cancels the call in progress on this reader, if any: it raises
        :class:`tavor32.Cancelled` within 50 ms and the reader stays usable.
        With no call in progress this does nothing; a later call is not
        affected. Safe from any thread; never blocks."""
        with self._guard:
            if self._handle is not None:
                lib.tavor32_cancel(self._handle)

    def last_status(self) -> Optional[int]:
        """The status byte (0 to 255) of the last reply the reader received, or
        None when none has come since it was opened."""
        # No call lock: like the library, this never waits for a call in progress.
        with self._guard:
            if self._handle is None:
                raise NotOpen(Result.NOT_OPEN, "the reader is closed")
            status = int(lib.tavor32_last_status(self._handle))
        return None if status < 0 else status

    def set_trace(self, trace: Optional[TraceCallback]) -> None:
        """Calls ``trace(direction, data)`` with every block written (direction
        0) and every byte read (1), on the thread of the call, as it happens;
        None turns tracing off. An exception in ``trace`` is raised by the
        call that was running once it has ended."""
        if trace is None:
            function = _native.TRACE_FN()
        else:
            callback = trace
            # The reader keeps the trampoline, so the trampoline must not keep
            # the reader: a cycle would hold the port open until the garbage
            # collector found it.
            reader = weakref.ref(self)

            def trampoline(_user: Any, direction: int, data: Any, count: int) -> None:
                try:
                    callback(direction, ctypes.string_at(data, count))
                except BaseException as error:  # raised again after the call
                    alive = reader()
                    if alive is not None:
                        alive._keep_callback_error(error)

            function = _native.TRACE_FN(trampoline)
        self._call(lib.tavor32_set_trace, function, None)
        # The library holds a pointer to it: it must live as long as it is set.
        self._trace = function if trace is not None else None

    def __enter__(self) -> "Reader":
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass  # the interpreter may be shutting down

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<tavor32.Reader {self.port!r} {self.baud} baud, {state}>"

    # -- the reader --------------------------------------------------------------

    def beep(self, parameter: int) -> None:
        """Makes the reader beep; ``parameter`` (0 to 255) is sent unchanged."""
        self._call(lib.tavor32_beep, _byte("parameter", parameter))

    def power_on(self) -> None:
        """Sends the reader its power-on command."""
        self._call(lib.tavor32_power_on)

    def power_off(self) -> None:
        """Sends the reader its power-off command."""
        self._call(lib.tavor32_power_off)

    def eeprom_write(self, location1: int, location2: int, value: int) -> None:
        """Writes ``value`` to the reader's EEPROM at the location named by two bytes."""
        self._call(
            lib.tavor32_eeprom_write,
            _byte("location1", location1),
            _byte("location2", location2),
            _byte("value", value),
        )

    def eeprom_read(self, location1: int, location2: int) -> int:
        """Reads one byte of the reader's EEPROM."""
        value = _buffer(1)
        self._call(lib.tavor32_eeprom_read, _byte("location1", location1), _byte("location2", location2), value)
        return value[0]

    def reader_version(self) -> bytes:
        """The reader's 5 version bytes."""
        version = _buffer(_READER_VERSION)
        self._call(lib.tavor32_reader_version, version)
        return bytes(version)

    # -- AT88RF256-12 tags ------------------------------------------------------

    def page_write(self, page_number: int, page: BytesLike) -> None:
        """Writes the 4 bytes ``page`` to page 0 to 6 of the tag (7 is the ROM page)."""
        self._call(
            lib.tavor32_page_write, _byte("page_number", page_number, last=_LAST_PAGE - 1), _copy_in("page", page, _PAGE)
        )

    def page_read(self, page_number: int) -> bytes:
        """Reads page 0 to 7 of the tag: 4 bytes."""
        page = _buffer(_PAGE)
        self._call(lib.tavor32_page_read, _byte("page_number", page_number, last=_LAST_PAGE), page)
        return bytes(page)

    def data_write(self, first_page: int, data: BytesLike) -> None:
        """Writes ``data`` over consecutive pages from ``first_page``; the run
        must end by page 6. In a partial final page only the run's bytes
        change: the tag's other bytes there are kept."""
        copy = _copy_in("data", data)
        self._call(lib.tavor32_data_write, _byte("first_page", first_page), copy, len(copy))

    def data_read(self, first_page: int, length: int) -> bytes:
        """Reads ``length`` bytes from consecutive pages from ``first_page``;
        the run must end by page 7."""
        first = _byte("first_page", first_page)
        count = operator.index(length)
        if count < 0:
            raise OutOfRange(Result.RANGE, f"length must not be negative, not {count}")
        # Checked before the buffer is made, so a length the tag cannot hold
        # allocates nothing.
        if count > 0 and (first > _LAST_PAGE or first * _PAGE + count > (_LAST_PAGE + 1) * _PAGE):
            raise OutOfRange(Result.RANGE, f"a run of {count} bytes from page {first} would pass page {_LAST_PAGE}")
        data = _buffer(count)
        self._call(lib.tavor32_data_read, first, data, count)
        return bytes(data)

    def rom_read(self) -> bytes:
        """Reads the tag's ROM page (page 7): 4 bytes."""
        rom = _buffer(_ROM)
        self._call(lib.tavor32_rom_read, rom)
        return bytes(rom)

    def lock_write(self, lock: int) -> None:
        """Writes the tag's lock byte; the library always sends bit 7 set."""
        self._call(lib.tavor32_lock_write, _byte("lock", lock))

    def config_write(self, config: BytesLike) -> None:
        """Writes the tag's 3 configuration bytes."""
        self._call(lib.tavor32_config_write, _copy_in("config", config, _CONFIG))

    def password_write(self, password: BytesLike) -> None:
        """Writes the tag's 4-byte password."""
        self._call(lib.tavor32_password_write, _copy_in("password", password, _PASSWORD))

    def password_check(self, password: BytesLike) -> None:
        """Presents a 4-byte password to the tag; a wrong one raises
        :class:`tavor32.Refused`."""
        self._call(lib.tavor32_password_check, _copy_in("password", password, _PASSWORD))

    def chip_disable(self) -> None:
        """Disables the tag for good."""
        self._call(lib.tavor32_chip_disable)

    def card_image_read(self, progress: Optional[ProgressCallback] = None) -> bytes:
        """Reads the reader's 2048-byte card image (about 8.5 s).

        ``progress(done, total)`` is called on this thread as bytes arrive, at
        least every 128 bytes and once at the end. An exception in it cancels
        the read and is raised here.
        """
        image = _buffer(_CARD_IMAGE)
        if progress is None:
            function = _native.PROGRESS_FN()
        else:
            callback = progress

            def trampoline(_user: Any, done: int, total: int) -> None:
                try:
                    callback(done, total)
                except BaseException as error:
                    self._keep_callback_error(error)
                    self.cancel()

            function = _native.PROGRESS_FN(trampoline)
        self._call(lib.tavor32_card_image_read, image, function, None)
        return bytes(image)

    # -- TI transponders -------------------------------------------------------

    def ti_write(self, block: BytesLike) -> int:
        """Writes a 10-byte TI block and returns the reply's byte after the
        status; :class:`tavor32.Mismatch` when the echo differs."""
        reply = _buffer(1)
        self._call(lib.tavor32_ti_write, _copy_in("block", block, _TI_BLOCK), reply)
        return reply[0]

    def ti_read(self) -> TiBlock:
        """Reads the 10-byte TI block and its type byte."""
        block, kind = _buffer(_TI_BLOCK), _buffer(1)
        self._call(lib.tavor32_ti_read, block, kind)
        return TiBlock(bytes(block), kind[0])

    def ti_crc(self, data: BytesLike) -> bytes:
        """Has the reader compute its CRC-16 over 0 to 16 bytes; returns the two
        bytes in the order of the reply."""
        copy = _copy_in("data", data)
        crc = _buffer(_TI_CRC)
        self._call(lib.tavor32_ti_crc, copy, len(copy), crc)
        return bytes(crc)

    def ti_read_checked(self, attempts: int = 3) -> bytes:
        """Reads the TI block up to ``attempts`` times (1 to 255) until the
        reader's CRC-16 over its 10 bytes comes out zero; returns the block.
        :class:`tavor32.Exhausted` when every attempt failed,
        :class:`tavor32.WrongType` for a type byte other than ``'R'``."""
        block = _buffer(_TI_BLOCK)
        self._call(lib.tavor32_ti_read_checked, block, _byte("attempts", attempts, first=1))
        return bytes(block)

    # -- EM4100 tags and blocks ------------------------------------------------

    def em4100_read(self) -> bytes:
        """Reads the 4-byte code of the EM4100 tag in the field."""
        code = _buffer(_EM4100_CODE)
        self._call(lib.tavor32_em4100_read, code)
        return bytes(code)

    def block_write(self, block: int, data: BytesLike) -> None:
        """Writes 4 bytes to block 0 to 7."""
        self._call(lib.tavor32_block_write, _byte("block", block, last=_LAST_BLOCK), _copy_in("data", data, _BLOCK))

    def block_read(self, block: int) -> bytes:
        """Reads block 0 to 7: 4 bytes."""
        data = _buffer(_BLOCK)
        self._call(lib.tavor32_block_read, _byte("block", block, last=_LAST_BLOCK), data)
        return bytes(data)

    # -- the magnetic-stripe module (open the port at 9600 baud) --------------

    def mag_clear(self) -> None:
        """Sends the module its clear sequence; waits for no answer."""
        self._call(lib.tavor32_mag_clear)

    def mag_read(self) -> bytes:
        """Waits up to 5 s for a card to be swiped and returns its data (0 to
        59 bytes); :class:`tavor32.NoAnswer` when none came."""
        data = _buffer(_MAG_DATA)
        length = ctypes.c_size_t(0)
        self._call(lib.tavor32_mag_read, data, len(data), ctypes.byref(length))
        return bytes(data[: length.value])

    def mag_write(self, data: BytesLike) -> None:
        """Writes 0 to 255 bytes to the card and waits up to 5 s for the
        module's answer; :class:`tavor32.Mismatch` when the module refuses the
        data (more than the card holds, or a ``'?'``)."""
        copy = _copy_in("data", data)
        self._call(lib.tavor32_mag_write, copy, len(copy))

    # -- the calls -------------------------------------------------------------

    def _call(self, function: Any, *args: Any) -> None:
        if self._owner == threading.get_ident():
            # From a callback of this thread's own call on this reader.
            raise Reentered(Result.REENTERED, "a call on the reader from inside one of its own callbacks")
        with self._calls:
            handle = self._handle
            if handle is None or self._closing:
                raise NotOpen(Result.NOT_OPEN, "the reader is closed")
            self._local.error = None
            self._owner = threading.get_ident()
            try:
                code = function(handle, *args)
            finally:
                self._owner = None
            status = lib.tavor32_last_status(handle) if code == Result.REFUSED else None
            if self._close_when_done:
                self._free(handle)
        error: Optional[BaseException] = self._local.error
        self._local.error = None
        if error is not None:
            raise error
        if code != Result.OK:
            raise _error(code, status=status)

    def _keep_callback_error(self, error: BaseException) -> None:
        if getattr(self._local, "error", None) is None:
            self._local.error = error


def _error(code: int, detail: str = "", status: Optional[int] = None) -> Error:
    return Error.for_result(code, status if status is None or status >= 0 else None, detail)
