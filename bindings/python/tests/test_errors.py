# SPDX-License-Identifier: Apache-2.0
"""Failures: one exception class per result, each raised by the situation
that makes the library return it, and arguments refused before anything is sent."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
import time
import tracemalloc

import pytest

import tavor32
from conftest import INITIAL_STATE, TI_BLOCK


def test_each_result_has_a_class_with_its_code_and_text() -> None:
    classes = set()
    for result in tavor32.Result:
        if result == tavor32.Result.OK:
            continue
        error = tavor32.Error.for_result(result)
        assert type(error).result == result and type(error) is not tavor32.Error
        assert error.code == result
        assert error.text == tavor32.strerror(result)
        assert error.text in str(error) and str(int(result)) in str(error)
        classes.add(type(error))
    assert len(classes) == len(tavor32.Result) - 1
    refused = tavor32.Error.for_result(tavor32.Result.REFUSED, 0x87)
    assert isinstance(refused, tavor32.Refused) and refused.status == 0x87 and "0x87" in str(refused)
    assert type(tavor32.Error.for_result(-99)) is tavor32.Error
    # Each is also the built-in exception a Python program catches for it.
    assert issubclass(tavor32.OutOfRange, ValueError)
    assert issubclass(tavor32.OpenFailed, OSError)
    assert issubclass(tavor32.NoReply, TimeoutError) and issubclass(tavor32.NoAnswer, TimeoutError)
    assert issubclass(tavor32.Reentered, RuntimeError)
    opened = tavor32.Error.for_result(tavor32.Result.OPEN, detail="COM9")
    assert isinstance(opened, OSError) and opened.code == tavor32.Result.OPEN and str(opened).endswith(": COM9")


def _open_twice(sim):
    with tavor32.open(sim.path):
        tavor32.open(sim.path)


OPEN_FAILURES = {
    "missing device": (lambda sim: tavor32.open("/nonexistent/tavor32/ttyUSB0"), tavor32.OpenFailed),
    "empty name": (lambda sim: tavor32.open(""), tavor32.OpenFailed),
    "not a device name": (lambda sim: tavor32.open("COM"), tavor32.OpenFailed),
    "a COM port that leads nowhere": (lambda sim: tavor32.open("COM2"), tavor32.OpenFailed),
    "not a terminal": (lambda sim: tavor32.open("/dev/null"), tavor32.OpenFailed),
    "held by another reader": (_open_twice, tavor32.OpenFailed),
    "another speed": (lambda sim: tavor32.open(sim.path, 4800), tavor32.OutOfRange),
    "a NUL in the name": (lambda sim: tavor32.open(sim.path + "\0x"), tavor32.OpenFailed),
    "a name no file can have": (lambda sim: tavor32.open("\ud800"), tavor32.OpenFailed),
}


@pytest.mark.parametrize("name", OPEN_FAILURES)
def test_open_failures(sim, name: str) -> None:
    attempt, expected = OPEN_FAILURES[name]
    with pytest.raises(expected) as raised:
        attempt(sim)
    assert raised.value.code == expected.result


# Why the library says an open failed: its reason, the system's error and
# words of its sentence. The binding's own refusals (a NUL in the name) have
# no reason of the library's.
OPEN_REASONS = {
    "missing device": ("/nonexistent/tavor32/ttyUSB0", tavor32.OpenReason.MISSING, errno.ENOENT, "does not exist"),
    "not a terminal": ("/dev/null", tavor32.OpenReason.NOT_SERIAL, errno.ENOTTY, "is not a serial device"),
    "a COM port whose path is missing": ("COM2", tavor32.OpenReason.MISSING, errno.ENOENT,
                                         "/nonexistent/tavor32/COM2 does not exist"),
    "not a port name": ("COM9", tavor32.OpenReason.NAME, None, "'COM9' names no port"),
    "a malformed network port": ("socket://", tavor32.OpenReason.NAME, None, "is not rfc2217://HOST:PORT"),
    "a NUL in the name": ("COM1\0", tavor32.OpenReason.NONE, None, "holds a NUL"),
}


@pytest.mark.parametrize("name", OPEN_REASONS)
def test_open_failures_say_why(name: str) -> None:
    port, reason, error, words = OPEN_REASONS[name]
    with pytest.raises(tavor32.OpenFailed) as raised:
        tavor32.open(port)
    assert raised.value.reason == reason
    assert raised.value.errno == error
    assert words in str(raised.value)
    assert not isinstance(raised.value, PermissionError)


def test_a_port_held_by_another_reader_says_so(sim) -> None:
    with tavor32.open(sim.path):
        with pytest.raises(tavor32.OpenFailed) as raised:
            tavor32.open(sim.path)
        with pytest.raises(tavor32.OpenFailed) as probed:
            tavor32.probe(sim.path)
    assert raised.value.reason == tavor32.OpenReason.HELD
    assert raised.value.errno == errno.EWOULDBLOCK
    assert raised.value.filename == sim.path and "held by another program" in str(raised.value)
    assert probed.value.reason == tavor32.OpenReason.HELD


# The simulator's port, which only root may open, opened by a process that
# runs as another user: a PermissionError with the system's EACCES.
_OPEN_AS_ANOTHER_USER = """
import sys, tavor32
try:
    tavor32.open(sys.argv[1])
except PermissionError as error:
    print(type(error).__name__, isinstance(error, tavor32.OpenFailed), error.errno, error.reason.name, error)
"""


def test_a_permission_refusal_is_a_permission_error(sim) -> None:
    if os.geteuid() != 0:
        pytest.skip("runs the open as another user, which only root can start")
    os.chmod(sim.path, 0o660)
    package = os.path.dirname(os.path.dirname(tavor32.__file__))
    env = dict(os.environ, PYTHONPATH=package)
    run = subprocess.run([sys.executable, "-c", _OPEN_AS_ANOTHER_USER, sim.path], capture_output=True, text=True,
                         user=65534, group=65534, extra_groups=[], env=env, timeout=30)
    assert run.returncode == 0, run.stderr
    kind, is_open_failed, error, reason, text = run.stdout.strip().split(" ", 4)
    assert kind == "OpenPermissionError" and is_open_failed == "True"
    assert int(error) == errno.EACCES and reason == "PERMISSION"
    assert f"no permission to open {sim.path}" in text


# Arguments that are refused before anything is sent: by the binding (sizes,
# byte values) or by the library (pages, runs, counts).
BAD_ARGUMENTS = {
    "page of 3 bytes": (lambda r: r.page_write(3, b"abc"), tavor32.OutOfRange),
    "page of 5 bytes": (lambda r: r.page_write(3, b"abcde"), tavor32.OutOfRange),
    "write to the ROM page": (lambda r: r.page_write(7, b"abcd"), tavor32.OutOfRange),
    "page 8": (lambda r: r.page_read(8), tavor32.OutOfRange),
    "page 263, which a byte would make 7": (lambda r: r.page_read(263), tavor32.OutOfRange),
    "beep 256": (lambda r: r.beep(256), tavor32.OutOfRange),
    "beep -1": (lambda r: r.beep(-1), tavor32.OutOfRange),
    "EEPROM value 300": (lambda r: r.eeprom_write(0, 0, 300), tavor32.OutOfRange),
    "run past page 6": (lambda r: r.data_write(5, bytes(12)), tavor32.OutOfRange),
    "read past page 7": (lambda r: r.data_read(6, 12), tavor32.OutOfRange),
    "negative length": (lambda r: r.data_read(0, -1), tavor32.OutOfRange),
    "config of 4 bytes": (lambda r: r.config_write(bytes(4)), tavor32.OutOfRange),
    "password of 3 bytes": (lambda r: r.password_check(bytes(3)), tavor32.OutOfRange),
    "TI block of 9 bytes": (lambda r: r.ti_write(bytes(9)), tavor32.OutOfRange),
    "CRC over 17 bytes": (lambda r: r.ti_crc(bytes(17)), tavor32.OutOfRange),
    "no attempts": (lambda r: r.ti_read_checked(0), tavor32.OutOfRange),
    "block 8": (lambda r: r.block_read(8), tavor32.OutOfRange),
    "block of 3 bytes": (lambda r: r.block_write(1, bytes(3)), tavor32.OutOfRange),
    "256 bytes to a card": (lambda r: r.mag_write(bytes(256)), tavor32.OutOfRange),
    "text for bytes": (lambda r: r.page_write(3, "abcd"), TypeError),
    "a list for bytes": (lambda r: r.data_write(0, [1, 2]), TypeError),
    "a float for a byte": (lambda r: r.beep(1.5), TypeError),
}


@pytest.mark.parametrize("name", BAD_ARGUMENTS)
def test_bad_arguments_send_nothing(sim, name: str) -> None:
    call, expected = BAD_ARGUMENTS[name]
    traffic = []
    with tavor32.open(sim.path) as reader:
        reader.set_trace(lambda direction, data: traffic.append(data))
        with pytest.raises(expected):
            call(reader)
        assert traffic == []
        reader.beep(1)  # and the reader is as good as before
        assert traffic != []


# What the binding's own refusals say: the argument at fault and its range.
REFUSAL_TEXTS = {
    "a speed": (lambda sim, r: tavor32.open(sim.path, 1234), "baud must be 2400 or 9600, not 1234"),
    "a page to read": (lambda sim, r: r.page_read(-1), "page_number must be 0 to 7, not -1"),
    "a page to write": (lambda sim, r: r.page_write(7, b"abcd"), "page_number must be 0 to 6, not 7"),
    "a block": (lambda sim, r: r.block_read(8), "block must be 0 to 7, not 8"),
    "attempts": (lambda sim, r: r.ti_read_checked(0), "attempts must be 1 to 255, not 0"),
    "a run": (lambda sim, r: r.data_read(6, 12), "a run of 12 bytes from page 6 would pass page 7"),
}


@pytest.mark.parametrize("name", REFUSAL_TEXTS)
def test_refusals_name_the_argument_and_its_range(sim, name: str) -> None:
    call, text = REFUSAL_TEXTS[name]
    with tavor32.open(sim.path) as reader:
        with pytest.raises(tavor32.OutOfRange) as raised:
            call(sim, reader)
    assert str(raised.value).endswith(": " + text)
    assert sim.path not in str(raised.value)


def test_a_length_no_tag_holds_is_refused_before_anything_is_allocated(sim) -> None:
    with tavor32.open(sim.path) as reader:
        tracemalloc.start()
        try:
            with pytest.raises(tavor32.OutOfRange):
                reader.data_read(0, 2**31)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert peak < 1 << 20
        assert len(reader.data_read(0, 32)) == 32  # the whole tag is fine


STATE_WITH = {
    "a TI tag of another type": INITIAL_STATE.replace("em4100-code", "ti-type 57\nem4100-code"),
    "a TI block whose CRC is wrong": INITIAL_STATE.replace("ti-block 54", "ti-block 55"),
}

REFUSALS = {
    "no tag in the field": (["--tag", "none"], lambda r: r.page_read(0), tavor32.Refused, 0x83),
    "a wrong password": ([], lambda r: r.password_check(b"\0\0\0\0"), tavor32.Refused, 0x87),
    "a TI tag of another type": ([], lambda r: r.ti_read_checked(3), tavor32.WrongType, 1),
    "a TI block whose CRC is wrong": ([], lambda r: r.ti_read_checked(3), tavor32.Exhausted, 1),
}


@pytest.mark.parametrize("name", REFUSALS)
def test_what_the_reader_refuses(make_sim, name: str) -> None:
    options, call, expected, status = REFUSALS[name]
    sim = make_sim("--no-pacing", *options, state=STATE_WITH.get(name, ""))
    with tavor32.open(sim.path) as reader:
        with pytest.raises(expected) as raised:
            call(reader)
        assert raised.value.code == expected.result
        assert reader.last_status() == status
        if expected is tavor32.Refused:
            assert raised.value.status == status


@pytest.mark.parametrize("data", [b"A?B", bytes(60)], ids=["an end mark", "more than a card holds"])
def test_magnetic_card_refuses_data(sim, data: bytes) -> None:
    with tavor32.open(sim.path, tavor32.MAGSTRIPE_BAUD) as reader:
        with pytest.raises(tavor32.Mismatch):
            reader.mag_write(data)


def test_silent_reader_gives_no_reply_and_recovers(sim) -> None:
    with tavor32.open(sim.path) as reader:
        sim.pause()
        started = time.monotonic()
        with pytest.raises(tavor32.NoReply):
            reader.beep(1)
        assert time.monotonic() - started >= 0.9
        sim.resume()
        time.sleep(0.3)  # the late reply to the lost beep comes and goes
        reader.beep(2)


def test_no_card_gives_no_answer_after_five_seconds(sim) -> None:
    with tavor32.open(sim.path, tavor32.MAGSTRIPE_BAUD) as reader:
        sim.pause()
        started = time.monotonic()
        with pytest.raises(tavor32.NoAnswer):
            reader.mag_read()
        assert time.monotonic() - started >= 4.9


def test_reader_stopping_part_way_is_a_communication_failure(make_sim) -> None:
    # Paced at 2400 baud the module's answer of 66 bytes takes 275 ms: the
    # simulator stops at its first byte, and the rest never comes.
    sim = make_sim("--mag-data", "M" * 59)
    with tavor32.open(sim.path, tavor32.READER_BAUD) as reader:

        def stop_at_first_answer_byte(direction: int, data: bytes) -> None:
            if direction == tavor32.TRACE_RECEIVED:
                sim.pause()

        reader.set_trace(stop_at_first_answer_byte)
        # A test thread held up for the whole answer sees it all; so it tries again.
        for _ in range(3):
            try:
                reader.mag_read()
            except tavor32.CommFailure:
                break
            finally:
                sim.resume()
            time.sleep(0.5)
        else:
            pytest.fail("the answer was never cut short")


def test_device_gone_stays_gone(sim) -> None:
    reader = tavor32.open(sim.path)
    reader.beep(1)
    sim.stop()
    for call in (lambda: reader.beep(1), lambda: reader.rom_read(), lambda: reader.beep(1)):
        with pytest.raises(tavor32.Gone):
            call()
    reader.close()


def test_closed_reader(sim) -> None:
    reader = tavor32.open(sim.path)
    assert not reader.closed
    reader.close()
    reader.close()
    assert reader.closed and "closed" in repr(reader)
    for call in (lambda: reader.beep(1), reader.last_status, lambda: reader.set_trace(None)):
        with pytest.raises(tavor32.NotOpen):
            call()
    reader.cancel()  # nothing to cancel: no error
    with tavor32.open(sim.path) as again:  # the port was let go
        again.beep(1)


def test_progress_callback_error_ends_the_read(make_sim) -> None:
    sim = make_sim()

    def fail(done: int, total: int) -> None:
        raise KeyError("stop")

    with tavor32.open(sim.path) as reader:
        started = time.monotonic()
        with pytest.raises(KeyError):
            reader.card_image_read(fail)
        assert time.monotonic() - started < 4
        assert reader.ti_read().block == TI_BLOCK


def test_trace_callback_error_is_raised_after_the_call(sim) -> None:
    with tavor32.open(sim.path) as reader:
        reader.set_trace(lambda direction, data: 1 / 0)
        with pytest.raises(ZeroDivisionError):
            reader.beep(1)
        reader.set_trace(None)
        reader.beep(1)
