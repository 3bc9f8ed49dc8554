#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of the fuzz targets: real replies and the faults the
tests know, one file per case in fuzz/corpus/<target>/seed-<name>.

Case layouts (see checks.h and the target sources):
  frame_commands  calls-1, then per call: selector, argument count, arguments;
                  then replies: header, [stall position], length, bytes
  frame_stream    the same calls, then a header (bit 7 hang-up, bit 6 fix the
                  sums) and the stream
  card_image      bit 0: calls-1, bit 1: close the link first; then replies:
                  header, [stall position: 2 bytes], fill, length: 2 bytes,
                  bytes
  magstripe       as frame_commands, with the module's calls
Reply header bits: 0-2 start delay class, 3-5 stall class, 6 fix the sum (or
make the image whole), 7 hang up after the reply. Start class 1: the wait for
the first character fails; 2: writes take half their bytes while this reply
is the next.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Selectors of the frame target.
WRITE_PAGE, READ_PAGE, WRITE_DATA, READ_DATA, READ_ROM, LOCK, CONFIG, WRITE_PASSWORD, DISABLE, \
    CHECK_PASSWORD, TI_WRITE, TI_READ, TI_CRC, TI_READ_ROM, EM4100, COMMAND57, BEEP, POWER_ON, \
    POWER_OFF, EE_WRITE, EE_READ, READER_VERSION, LIBRARY_VERSION, CLOSE, MG_CLOSE, CLOSE_DEV, OPEN, \
    MG_OPEN, INIT_DEV = range(29)
# Open arguments: port byte (port = byte % 8 - 2) and fault byte (4 absent,
# 5 queue sizes, 6 line settings read, 7 line settings write, else none).
PORT_1, PORT_2, PORT_5 = 3, 4, 7
FAULT_NONE, FAULT_ABSENT, FAULT_QUEUE, FAULT_LOAD, FAULT_STORE = 0, 4, 5, 6, 7
MG_CLE, MG_READ, MG_WRITE, MG_CLOSE_PORT, MG_OPEN_PORT = range(5)

# Start delay classes (frames): 4 = 300 ms, 5 = 1300 ms, 6 = 2500 ms, 7 = early.
# Stall classes (frames): 4 = 500 ms, 5 = 1500 ms, 6 = 2500 ms, 7 = 3500 ms.
WAIT_FAILS, SHORT_WRITES, LATE_300, LATE_1300, EARLY = 1, 2, 4, 5, 7
STALL_1500, STALL_3500 = 5 << 3, 7 << 3
FIX = 0x40
HANG = 0x80


def frame(payload):
    return bytes([0x53, len(payload)]) + bytes(payload) + bytes([sum(payload) & 0xFF])


def calls(*items):
    out = bytearray([len(items) - 1])
    for selector, args in items:
        out += bytes([selector, len(args)]) + bytes(args)
    return bytes(out)


def reply(data, header=0, stall_at=None):
    out = bytearray([header])
    if stall_at is not None:
        out.append(stall_at)
    out += bytes([len(data)]) + bytes(data)
    return bytes(out)


OK = frame([0x01])
PAGE = frame([0x01, 0xDE, 0xAD, 0xBE, 0xEF])
TI_BLOCK = [0x54, 0x49, 0x03, 0x36, 0x10, 0x20, 0x30, 0x40, 0x9B, 0x4C]


def frame_cases():
    cases = {
        "beep-ok": calls((BEEP, [5])) + reply(OK),
        "beep-status-00": calls((BEEP, [5])) + reply(frame([0x00])),
        "beep-status-80": calls((BEEP, [5])) + reply(frame([0x80])),
        "beep-status-81": calls((BEEP, [5])) + reply(frame([0x81])),
        "beep-status-86": calls((BEEP, [5])) + reply(frame([0x86])),
        "beep-status-ff": calls((BEEP, [5])) + reply(frame([0xFF])),
        "beep-junk-before": calls((BEEP, [5])) + reply(b"\x00\xff" + OK),
        "beep-junk-123": calls((BEEP, [5])) + reply(b"\x00" * 123 + OK),
        "beep-junk-124": calls((BEEP, [5])) + reply(b"\x00" * 124 + OK),
        "beep-flood": calls((BEEP, [5])) + reply(b"\x00" * 255),
        "beep-wrong-sum": calls((BEEP, [5])) + reply(b"\x53\x01\x01\x02"),
        "beep-empty-frame": calls((BEEP, [5])) + reply(b"\x53\x00\x00"),
        "beep-length-is-s": calls((BEEP, [5])) + reply(b"\x53\x53\x01"),
        "beep-length-59": calls((BEEP, [5])) + reply(frame([0x01] + [0x22] * 58)),
        "beep-length-60": calls((BEEP, [5])) + reply(b"\x53\x3c" + bytes(61)),
        "beep-length-255": calls((BEEP, [5])) + reply(b"\x53\xff" + bytes(100)),
        "beep-silence": calls((BEEP, [5])),
        "beep-late-300": calls((BEEP, [5])) + reply(OK, LATE_300),
        "beep-late-1300": calls((BEEP, [5])) + reply(OK, LATE_1300),
        "beep-early-then-silence": calls((BEEP, [5])) + reply(OK, EARLY),
        "beep-early-then-reply": calls((BEEP, [5])) + reply(b"\x53\x01\x81\x81", EARLY) + reply(OK),
        "beep-cut-off": calls((BEEP, [5])) + reply(OK[:3]),
        "beep-hang-up-mid-reply": calls((BEEP, [5])) + reply(OK[:2], HANG),
        "beep-hang-up-then-more": calls((BEEP, [5]), (POWER_ON, [])) + reply(OK, HANG) + reply(OK),
        "disable-stall-1500-ok": calls((DISABLE, [])) + reply(OK, STALL_1500, 2),
        "beep-stall-1500-fails": calls((BEEP, [5])) + reply(OK, STALL_1500, 2),
        "disable-stall-3500-fails": calls((DISABLE, [])) + reply(OK, STALL_3500, 1),
        "write-page-ok": calls((WRITE_PAGE, [1, 2, 3, 4, 3])) + reply(OK),
        "write-page-retry": calls((WRITE_PAGE, [1, 2, 3, 4, 3])) + reply(frame([0x83])) + reply(OK),
        "write-page-two-failures": calls((WRITE_PAGE, [1, 2, 3, 4, 3])) + reply(frame([0x83])) + reply(b"\x53\x01\x01\x00"),
        "write-page-7": calls((WRITE_PAGE, [1, 2, 3, 4, 7])) + reply(OK),
        "read-page-ok": calls((READ_PAGE, [3])) + reply(PAGE) + reply(frame([0x01, 1, 2, 3, 4])),
        "read-page-second-silent": calls((READ_PAGE, [3])) + reply(PAGE),
        "read-page-short": calls((READ_PAGE, [3])) + reply(frame([0x01, 1, 2])),
        "read-page-8": calls((READ_PAGE, [8])),
        "write-data-6-from-2": calls((WRITE_DATA, [2, 6, 1, 2, 3, 4, 5, 6])) + reply(OK) + reply(OK),
        "write-data-12-from-5": calls((WRITE_DATA, [5, 12] + list(range(12)))) + reply(OK) + reply(OK),
        "write-data-3": calls((WRITE_DATA, [0, 3, 9, 8, 7])) + reply(OK),
        "read-data-5-from-2": calls((READ_DATA, [2, 5])) + reply(PAGE) * 4,
        "read-data-12-from-6": calls((READ_DATA, [6, 12])) + reply(PAGE) * 4,
        "read-rom-ok": calls((READ_ROM, [])) + reply(PAGE) + reply(PAGE),
        "read-rom-silent": calls((READ_ROM, [])),
        "lock": calls((LOCK, [0x7F])) + reply(OK),
        "config": calls((CONFIG, [1, 2, 3])) + reply(OK),
        "write-password-retry": calls((WRITE_PASSWORD, [1, 2, 3, 4])) + reply(frame([0x87])) + reply(OK),
        "write-password-hang-up": calls((WRITE_PASSWORD, [1, 2, 3, 4])) + reply(b"\x53", HANG),
        "disable": calls((DISABLE, [])) + reply(OK),
        "check-password": calls((CHECK_PASSWORD, [1, 2, 3, 4])) + reply(frame([0x87])),
        "ti-write-ok": calls((TI_WRITE, TI_BLOCK)) + reply(frame([0x01, 0x52] + TI_BLOCK)),
        "ti-write-mismatch": calls((TI_WRITE, TI_BLOCK)) + reply(frame([0x01, 0x52] + TI_BLOCK[:9] + [0])),
        "ti-write-short": calls((TI_WRITE, TI_BLOCK)) + reply(frame([0x01, 0x52] + TI_BLOCK[:9])),
        "ti-read": calls((TI_READ, [])) + reply(frame([0x01, 0x52] + TI_BLOCK)),
        "ti-crc-16": calls((TI_CRC, [16] + list(range(16)))) + reply(frame([0x01, 0x00, 0x00])),
        "ti-crc-0": calls((TI_CRC, [0])) + reply(frame([0x01, 0x12, 0x34])),
        "ti-crc-17": calls((TI_CRC, [17] + list(range(17)))),
        "ti-read-rom-ok": calls((TI_READ_ROM, [3])) + reply(frame([0x01, 0x52] + TI_BLOCK)) + reply(frame([0x01, 0, 0])),
        "ti-read-rom-wrong-type": calls((TI_READ_ROM, [3])) + reply(frame([0x01, 0x51] + TI_BLOCK)),
        "ti-read-rom-exhausted": calls((TI_READ_ROM, [2])) + (reply(frame([0x01, 0x52] + TI_BLOCK)) + reply(frame([0x01, 1, 0]))) * 2,
        "ti-read-rom-status-86": calls((TI_READ_ROM, [3])) + reply(frame([0x86])),
        "ti-read-rom-silent": calls((TI_READ_ROM, [3])),
        "ti-read-rom-0": calls((TI_READ_ROM, [0])),
        "em4100": calls((EM4100, [])) + reply(frame([0x01, 0x12, 0x34, 0x56, 0x78])),
        "command57-write": calls((COMMAND57, [0] * 16 + [2, 7, 1, 2, 3, 4])) + reply(OK),
        "command57-read": calls((COMMAND57, [0xFF] * 16 + [3, 0])) + reply(PAGE),
        "command57-read-status-80": calls((COMMAND57, [0] * 16 + [3, 0])) + reply(frame([0x80])),
        "command57-bad-mode": calls((COMMAND57, [0] * 16 + [4, 0])),
        "command57-block-8": calls((COMMAND57, [0] * 16 + [3, 8])),
        "power-on-off": calls((POWER_ON, []), (POWER_OFF, [])) + reply(OK) + reply(OK),
        "ee-write": calls((EE_WRITE, [0x00, 0x10, 0x55])) + reply(OK),
        "ee-read": calls((EE_READ, [0x00, 0x10])) + reply(frame([0x01, 0x55])),
        "ee-read-status-02": calls((EE_READ, [0x00, 0x10])) + reply(frame([0x02])),
        "reader-version": calls((READER_VERSION, [])) + reply(frame([0x01, 0x54, 0x56, 0x33, 0x2E, 0x32])),
        "reader-version-short": calls((READER_VERSION, [])) + reply(frame([0x01, 0x11, 0x22, 0x33, 0x44])),
        "reader-version-status-85": calls((READER_VERSION, [])) + reply(frame([0x85])),
        "library-version": calls((LIBRARY_VERSION, [])),
        "beep-wait-fails": calls((BEEP, [5])) + reply(OK, WAIT_FAILS),
        "beep-short-write": calls((BEEP, [5]), (WRITE_PAGE, [1, 2, 3, 4, 3])) + reply(OK, SHORT_WRITES),
        "closed-then-beep": calls((CLOSE, []), (BEEP, [1]), (READ_ROM, []), (READER_VERSION, [])),
        "close-dev-then-ti-read-rom": calls((CLOSE_DEV, [0xFF, 0xFF, 0xFF, 0xFF]), (TI_READ_ROM, [3])),
        "reopen-then-beep": calls((MG_CLOSE, []), (OPEN, [PORT_2, FAULT_NONE]), (BEEP, [1])) + reply(OK),
        "open-absent-then-beep": calls((OPEN, [PORT_1, FAULT_ABSENT]), (BEEP, [1])) + reply(OK),
        "open-out-of-range-keeps-link": calls((OPEN, [PORT_5, FAULT_NONE]), (BEEP, [1])) + reply(OK),
        "open-settings-fail-link-open": calls((MG_OPEN, [PORT_1, FAULT_STORE]), (BEEP, [1])) + reply(OK),
        "open-queue-fail": calls((OPEN, [PORT_1, FAULT_QUEUE]), (POWER_ON, [])) + reply(OK),
        "open-load-fail": calls((MG_OPEN, [PORT_1, FAULT_LOAD]), (POWER_ON, [])) + reply(OK),
        "init-dev-then-beep": calls((INIT_DEV, [1, FAULT_NONE]), (BEEP, [1])) + reply(OK),
        "init-dev-index-4": calls((INIT_DEV, [4, FAULT_NONE]), (BEEP, [1])) + reply(OK),
        "hang-up-then-reopen": calls((BEEP, [1]), (OPEN, [PORT_1, FAULT_NONE]), (BEEP, [2])) + reply(OK[:2], HANG) +
        reply(OK),
        "short-then-long": calls((READ_PAGE, [0]), (EE_READ, [0, 0])) + reply(frame([0x01] + [0x77] * 30)) * 2 + reply(frame([0x01])),
    }
    return cases


def stream_case(call_bytes, stream, header=0):
    return call_bytes + bytes([header]) + bytes(stream)


def stream_cases():
    return {
        "read-page": stream_case(calls((READ_PAGE, [3])), PAGE + OK),
        "write-page-retry": stream_case(calls((WRITE_PAGE, [1, 2, 3, 4, 3])), frame([0x83]) + OK),
        "ti-read-rom": stream_case(calls((TI_READ_ROM, [2])),
                                   frame([0x01, 0x52] + TI_BLOCK) + frame([0x01, 1, 1]) + frame([0x01, 0x52] + TI_BLOCK) +
                                   frame([0x01, 0, 0])),
        "frames-back-to-back": stream_case(calls((BEEP, [1]), (POWER_ON, []), (POWER_OFF, [])), OK * 3),
        "junk-between": stream_case(calls((BEEP, [1]), (POWER_ON, [])), b"\x00" + OK + b"\xff\xfe" + OK),
        "fix-sums": stream_case(calls((EE_READ, [1, 2]), (BEEP, [1])), b"\x53\x02\x01\x44\x00" + b"\x53\x01\x01\x00", FIX),
        "hang-up-at-end": stream_case(calls((BEEP, [1]), (POWER_ON, [])), OK, HANG),
        "flood": stream_case(calls((BEEP, [1]), (POWER_ON, [])), b"\x01" * 300 + OK),
        "read-data": stream_case(calls((READ_DATA, [0, 32])), PAGE * 16),
    }


def image_reply(data, header=0, fill=0, stall_at=None):
    out = bytearray([header])
    if stall_at is not None:
        out += bytes([stall_at >> 8, stall_at & 0xFF])
    out += bytes([fill, len(data) >> 8, len(data) & 0xFF]) + bytes(data)
    return bytes(out)


def image_cases():
    whole = FIX
    zeros = bytes([0x53]) + bytes(2048) + b"\x00"
    return {
        "zeros": b"\x00" + image_reply(zeros),
        "ff-whole": b"\x00" + image_reply(b"\x53", whole, 0xFF),
        "counting-whole": b"\x00" + image_reply(bytes([0x53]) + bytes(range(256)), whole, 0x42),
        "wrong-sum": b"\x00" + image_reply(zeros[:-1] + b"\x01"),
        "wrong-start": b"\x00" + image_reply(b"\x00\x53" + bytes(2049)),
        "silent": b"\x00",
        "late-1300": b"\x00" + image_reply(zeros, 5),
        "early": b"\x00" + image_reply(zeros, 7),
        "cut-off": b"\x00" + image_reply(zeros[:1000]),
        "stall-25000": b"\x00" + image_reply(b"\x53", whole | (5 << 3), 0, 1000),
        "stall-35000": b"\x00" + image_reply(b"\x53", whole | (6 << 3), 0, 1000),
        "stall-1500-at-start": b"\x00" + image_reply(b"\x53", whole | (4 << 3), 0, 1),
        "hang-up-mid-image": b"\x00" + image_reply(zeros[:700], HANG),
        "two-reads": b"\x01" + image_reply(b"\x53", whole, 1) + image_reply(b"\x53", whole, 2),
        "closed": b"\x02" + image_reply(zeros),
        "wait-fails": b"\x00" + image_reply(zeros, WAIT_FAILS),
        "short-write": b"\x00" + image_reply(zeros, SHORT_WRITES),
    }


MG_LATE_4000, MG_LATE_6000, MG_EARLY = 5, 6, 7
MG_STALL_1500 = 5 << 3


def mag_cases():
    read = lambda answer, header=0: calls((MG_READ, [])) + reply(answer, header)
    return {
        "clear": calls((MG_CLE, [])),
        "read-123": read(b"\x1b\x73123?\x1c\x1b\x54\x72\x70"),
        "read-empty": read(b"\x1b\x73?\x1c\x1b\x54\x72\x70"),
        "read-59": read(b"\x1b\x73" + b"A" * 59 + b"?\x1c\x1b\x54\x72\x70"),
        "read-60-no-end-mark": read(b"\x1b\x73" + b"A" * 60),
        "read-bad-head": read(b"\x1b\x74123?"),
        "read-bad-tail": read(b"\x1b\x73123?\x1c\x1b\x54\x73\x70"),
        "read-bad-final": read(b"\x1b\x73123?\x1c\x1b\x54\x72\x71"),
        "read-cut-off": read(b"\x1b\x73123"),
        "read-silent": calls((MG_READ, [])),
        "read-late-4000": read(b"\x1b\x73123?\x1c\x1b\x54\x72\x70", MG_LATE_4000),
        "read-late-6000": read(b"\x1b\x73123?\x1c\x1b\x54\x72\x70", MG_LATE_6000),
        "read-early": read(b"\x1b\x73123?\x1c\x1b\x54\x72\x70", MG_EARLY),
        "read-stall-1500": calls((MG_READ, [])) + reply(b"\x1b\x73123?\x1c\x1b\x54\x72\x70", MG_STALL_1500, 4),
        "read-hang-up": read(b"\x1b\x73", HANG),
        "write-ok": calls((MG_WRITE, [3, 0x31, 0x32, 0x33])) + reply(b"\x1b\x54\x72\x70"),
        "write-0": calls((MG_WRITE, [0])) + reply(b"\x1b\x54\x72\x70"),
        "write-bad-answer": calls((MG_WRITE, [3, 0x31, 0x32, 0x33])) + reply(b"\x1b\x54\x73"),
        "write-refused": calls((MG_WRITE, [3, 0x31, 0x32, 0x33])) + reply(b"\x1b\x54\x72\x45"),
        "write-silent": calls((MG_WRITE, [1, 0x31])),
        "read-wait-fails": read(b"\x1b\x73123?\x1c\x1b\x54\x72\x70", WAIT_FAILS),
        "write-short-writes": calls((MG_WRITE, [3, 0x31, 0x32, 0x33])) + reply(b"\x1b\x54\x72\x70", SHORT_WRITES),
        "closed": calls((MG_CLOSE_PORT, []), (MG_CLE, []), (MG_READ, []), (MG_WRITE, [1, 0x31])),
        "closed-then-reopened": calls((MG_CLOSE_PORT, []), (MG_OPEN_PORT, []), (MG_READ, [])) +
        reply(b"\x1b\x73?\x1c\x1b\x54\x72\x70"),
        "clear-read-write": calls((MG_CLE, []), (MG_READ, []), (MG_WRITE, [1, 0x41])) +
        reply(b"\x1b\x73A?\x1c\x1b\x54\x72\x70") + reply(b"\x1b\x54\x72\x70"),
    }


# The network target: flags (bit 0 socket://, bit 1 the server's preamble,
# bits 2-3 the calls, bit 4 the preamble a byte per segment), then segments:
# length (bit 7: the server closes after it), timing (bits 0-1 delay class:
# 0, 20, 900, 1500 ms; bit 2: after the client's next send), bytes.
IAC, DONT, DO, WONT, WILL, SB, SE, NOP, GA = 255, 254, 253, 252, 251, 250, 240, 241, 249
BINARY, SGA, COM_PORT, ECHO, TTYPE = 0, 3, 44, 1, 24
RAW, PREAMBLE, SPLIT = 1, 2, 16
BEEP_AND_PAGE, MAG_READ, IMAGE, TI_AND_BEEP = 0, 4, 8, 12
DELAY_900, DELAY_1500 = 2, 3
AGREE = bytes([IAC, DO, COM_PORT, IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA])


def settings_answers(baud):
    out = bytes([IAC, SB, COM_PORT, 101]) + baud.to_bytes(4, "big") + bytes([IAC, SE])
    for command, value in ((102, 8), (103, 1), (104, 1)):
        out += bytes([IAC, SB, COM_PORT, command, value, IAC, SE])
    return out


def segment(data, delay=0, next_send=True, close=False):
    return bytes([len(data) | (0x80 if close else 0), delay | (4 if next_send else 0)]) + bytes(data)


def escaped(data):
    return bytes(b for x in data for b in ([x, x] if x == IAC else [x]))


INTERJECTIONS = [bytes([IAC, NOP]), bytes([IAC, SB, COM_PORT, 106, 0x60, IAC, SE]), bytes([IAC, GA]),
                 bytes([IAC, SB, COM_PORT, 107, IAC, IAC, IAC, SE]), bytes([IAC, SB, 99, 1, IAC, IAC, IAC, SE])]
# Requests the client answers: each answer is a send, which moves the count
# that later segments wait for, so they go in a case's last reply only.
REQUESTS = [bytes([IAC, WILL, ECHO]), bytes([IAC, DO, TTYPE])]


def split(data, requests=False):
    """Every data byte, and every byte of a Telnet command before it, in a segment of its own."""
    commands = INTERJECTIONS + (REQUESTS if requests else [])
    out = bytearray()
    first = True
    for i, byte in enumerate(data):
        for b in commands[i % len(commands)] + escaped([byte]):
            out += segment([b], next_send=first)
            first = False
    return bytes(out)


def telnet_cases():
    ff_page = frame([0x01, 0xFF, 0xFF, 0xFF, 0xFF])
    ti = frame([0x01, 0x52] + TI_BLOCK)
    mag = b"\x1b\x731\xff2?\x1c\x1b\x54\x72\x70"
    return {
        "beep-page": bytes([PREAMBLE | BEEP_AND_PAGE]) + segment(escaped(OK)) + segment(escaped(ff_page)) +
        segment(escaped(ff_page)),
        "beep-page-split": bytes([PREAMBLE | SPLIT | BEEP_AND_PAGE]) + split(OK) + split(ff_page) +
        split(ff_page, requests=True),
        "negotiated-in-stream": bytes([BEEP_AND_PAGE]) + segment(AGREE) + segment(settings_answers(2400)) +
        segment(escaped(OK)) + segment(escaped(ff_page)) + segment(escaped(ff_page)),
        "stale-before-request": bytes([PREAMBLE | BEEP_AND_PAGE]) + segment(escaped(ff_page), next_send=False) +
        segment(escaped(OK)),
        "raw-beep-page": bytes([RAW | BEEP_AND_PAGE]) + segment(OK) + segment(ff_page) + segment(ff_page),
        "closed-mid-reply": bytes([PREAMBLE | BEEP_AND_PAGE]) + segment(escaped(OK)) +
        segment(escaped(ff_page)[:4], close=True),
        "com-port-refused": bytes([BEEP_AND_PAGE]) + segment([IAC, DONT, COM_PORT], next_send=False),
        "other-speed": bytes([BEEP_AND_PAGE]) + segment(AGREE) + segment(settings_answers(4800)),
        "silent": bytes([PREAMBLE | BEEP_AND_PAGE]),
        "late": bytes([PREAMBLE | BEEP_AND_PAGE]) + segment(escaped(OK), DELAY_900) +
        segment(escaped(ff_page), DELAY_1500),
        # The clear sequence goes first, then the read command.
        "mag-read": bytes([PREAMBLE | MAG_READ]) + segment(b"") + segment(escaped(mag)),
        "mag-read-split": bytes([PREAMBLE | SPLIT | MAG_READ]) + segment(b"") + split(mag, requests=True),
        "image-cut": bytes([PREAMBLE | IMAGE]) + segment(escaped(bytes([0x53, 0xFF] + list(range(100))))),
        "ti-requests-between": bytes([PREAMBLE | TI_AND_BEEP]) + split(ti) + split(OK, requests=True),
        "broken-sub-negotiation": bytes([PREAMBLE | BEEP_AND_PAGE]) +
        segment(bytes([IAC, SB, COM_PORT, 101, IAC, NOP]) + escaped(OK)) + segment(escaped(ff_page)),
    }


def write(target, cases):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)


def main():
    write("frame_commands", frame_cases())
    write("frame_stream", stream_cases())
    write("card_image", image_cases())
    write("magstripe", mag_cases())
    write("telnet_stream", telnet_cases())
    return 0


if __name__ == "__main__":
    sys.exit(main())
