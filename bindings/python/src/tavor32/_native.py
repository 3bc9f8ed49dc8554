# SPDX-License-Identifier: Apache-2.0
"""Loading libtavor32 and declaring the prototypes of its reader-handle face.

Only the ``tavor32_*`` functions are declared: the binding never uses the
library's legacy names.
"""

from __future__ import annotations

import ctypes
import os
import struct
import sys
from pathlib import Path
from typing import Any, List, Tuple

#: The library's file name for the system loader: its SONAME on POSIX.
SONAME = "libtavor32.so.1"
#: The library's file name on Windows.
DLL_NAME = "tavor32.dll"
#: The variable that names the library file to load, ahead of every other place.
LIBRARY_VARIABLE = "TAVOR32_LIBRARY"

# The DLL uses __stdcall on 32-bit Windows; everywhere else there is one
# convention, and WinDLL is not defined off Windows.
_STDCALL = sys.platform == "win32" and struct.calcsize("P") == 4
if _STDCALL:
    _Loader = ctypes.WinDLL  # type: ignore[attr-defined]
    _FUNCTYPE = ctypes.WINFUNCTYPE  # type: ignore[attr-defined]
else:
    _Loader = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE

c_int16 = ctypes.c_int16
c_uint8 = ctypes.c_uint8
c_size_t = ctypes.c_size_t
_reader = ctypes.c_void_p
_bytes = ctypes.POINTER(ctypes.c_uint8)

#: Trace callback: (user, direction, bytes, count).
TRACE_FN = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, _bytes, c_size_t)
#: Progress callback: (user, done, total).
PROGRESS_FN = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32)

#: Bytes of a port record's name and device fields, and of each of its texts.
PORT_NAME_SIZE = 256
PORT_TEXT_SIZE = 128


class PortRecord(ctypes.Structure):
    """``tavor32_port_info``: one port as ``tavor32_list_ports`` fills it in.
    Texts are UTF-8 with a terminating zero; 1292 bytes without padding, on
    32 and 64 bits alike."""

    _fields_ = [
        ("name", ctypes.c_char * PORT_NAME_SIZE),
        ("device", ctypes.c_char * PORT_NAME_SIZE),
        ("description", ctypes.c_char * PORT_TEXT_SIZE),
        ("manufacturer", ctypes.c_char * PORT_TEXT_SIZE),
        ("product", ctypes.c_char * PORT_TEXT_SIZE),
        ("serial_number", ctypes.c_char * PORT_TEXT_SIZE),
        ("location", ctypes.c_char * PORT_TEXT_SIZE),
        ("driver", ctypes.c_char * PORT_TEXT_SIZE),
        ("vendor_id", ctypes.c_uint16),
        ("product_id", ctypes.c_uint16),
        ("kind", ctypes.c_int32),
        ("flags", ctypes.c_uint32),
    ]


_PROTOTYPES: List[Tuple[str, Any, List[Any]]] = [
    ("tavor32_version", ctypes.c_uint32, []),
    ("tavor32_version_string", ctypes.c_char_p, []),
    ("tavor32_strerror", ctypes.c_char_p, [c_int16]),
    ("tavor32_last_open_failure", ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int32)]),
    ("tavor32_open", c_int16, [ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(_reader)]),
    ("tavor32_close", None, [_reader]),
    ("tavor32_cancel", c_int16, [_reader]),
    ("tavor32_last_status", c_int16, [_reader]),
    ("tavor32_set_trace", c_int16, [_reader, TRACE_FN, ctypes.c_void_p]),
    ("tavor32_beep", c_int16, [_reader, c_uint8]),
    ("tavor32_power_on", c_int16, [_reader]),
    ("tavor32_power_off", c_int16, [_reader]),
    ("tavor32_eeprom_write", c_int16, [_reader, c_uint8, c_uint8, c_uint8]),
    ("tavor32_eeprom_read", c_int16, [_reader, c_uint8, c_uint8, _bytes]),
    ("tavor32_reader_version", c_int16, [_reader, _bytes]),
    ("tavor32_page_write", c_int16, [_reader, c_uint8, _bytes]),
    ("tavor32_page_read", c_int16, [_reader, c_uint8, _bytes]),
    ("tavor32_data_write", c_int16, [_reader, c_uint8, _bytes, c_size_t]),
    ("tavor32_data_read", c_int16, [_reader, c_uint8, _bytes, c_size_t]),
    ("tavor32_rom_read", c_int16, [_reader, _bytes]),
    ("tavor32_lock_write", c_int16, [_reader, c_uint8]),
    ("tavor32_config_write", c_int16, [_reader, _bytes]),
    ("tavor32_password_write", c_int16, [_reader, _bytes]),
    ("tavor32_password_check", c_int16, [_reader, _bytes]),
    ("tavor32_chip_disable", c_int16, [_reader]),
    ("tavor32_card_image_read", c_int16, [_reader, _bytes, PROGRESS_FN, ctypes.c_void_p]),
    ("tavor32_ti_write", c_int16, [_reader, _bytes, _bytes]),
    ("tavor32_ti_read", c_int16, [_reader, _bytes, _bytes]),
    ("tavor32_ti_crc", c_int16, [_reader, _bytes, c_size_t, _bytes]),
    ("tavor32_ti_read_checked", c_int16, [_reader, _bytes, c_uint8]),
    ("tavor32_em4100_read", c_int16, [_reader, _bytes]),
    ("tavor32_block_write", c_int16, [_reader, c_uint8, _bytes]),
    ("tavor32_block_read", c_int16, [_reader, c_uint8, _bytes]),
    ("tavor32_mag_clear", c_int16, [_reader]),
    ("tavor32_mag_read", c_int16, [_reader, _bytes, c_size_t, ctypes.POINTER(c_size_t)]),
    ("tavor32_mag_write", c_int16, [_reader, _bytes, c_size_t]),
    ("tavor32_list_ports", c_int16, [ctypes.POINTER(PortRecord), c_size_t, ctypes.POINTER(c_size_t)]),
    ("tavor32_probe", c_int16, [ctypes.c_char_p, _bytes]),
]


def _candidates() -> List[Tuple[str, bool]]:
    """The places to try, in order, each with whether a failure there is final:
    the file named by the variable, else the package's own copy, else the
    system's loader."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named is not None:
        if not named:
            raise ImportError(f"tavor32: {LIBRARY_VARIABLE} is set but empty; name the library file or unset it")
        # A library named on purpose is that library or none: no fallback
        # would tell the user that the one they chose is broken.
        return [(named, True)]
    system_name = DLL_NAME if sys.platform == "win32" else SONAME
    packaged = Path(__file__).resolve().parent / system_name
    if packaged.is_file():
        # The copy a wheel carries is the one it was built and tested with: a
        # broken one is reported, never silently replaced by another.
        return [(str(packaged), True)]
    places = []
    # By name: the system's loader and its own search order.
    places.append((system_name, False))
    return places


def _load() -> Tuple[ctypes.CDLL, str]:
    tried: List[str] = []
    for place, final in _candidates():
        try:
            library = _Loader(place)
        except OSError as error:
            if final:
                raise ImportError(f"tavor32: cannot load {place}: {error}") from error
            tried.append(f"{place}: {error}")
            continue
        return library, place
    raise ImportError(
        "tavor32: the shared library was not found; install libtavor32.so.1 (cmake --install), "
        f"install a wheel that carries it, or set {LIBRARY_VARIABLE} to its path. Tried:\n  "
        + "\n  ".join(tried)
    )


def _declare(library: ctypes.CDLL) -> None:
    for name, restype, argtypes in _PROTOTYPES:
        try:
            function = getattr(library, name)
        except AttributeError as error:
            raise ImportError(f"tavor32: the library has no {name}; it is older than this binding") from error
        function.restype = restype
        function.argtypes = argtypes


lib, library_file = _load()
_declare(lib)
