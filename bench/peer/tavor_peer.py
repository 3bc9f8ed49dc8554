# SPDX-License-Identifier: Apache-2.0
"""The peer: the reader's exchanges written the obvious way with pyserial.

This is what a careful user would write without tavor32: open the port 8N1
with a time-out, write the request frame and flush it, then read the reply as
its frame tells: read(1) for the 'S' (within the time-out), read(1) for the
length n, read(n + 1) for the payload and the sum, and check the sum. The
magnetic-stripe module's answer, whose length only its end mark tells, is
read up to the end mark with read_until and then read(n) for the rest. It is
here only to be measured against the library, case for case, on the same
simulator.

Results use the library's codes, so the two can be compared call for call:
1 success, -1 no answer from the magnetic-stripe module, -2 no reply began,
-12 a wrong or missing byte, -(s & 0x7F) a reader status s other than 1.
"""

import time

import serial

FRAME_START = 0x53           # 'S'
FIRST_BYTE_WAIT_S = 1.0      # a reply must begin within 1 s
MAGSTRIPE_ANSWER_WAIT_S = 5.0
MAGSTRIPE_BYTE_WAIT_S = 1.0
HUNT_LIMIT = 124             # bytes skipped while looking for the 'S'

CLEAR_SEQUENCE = bytes([0x1B, 0x25, 0x42, 0x1B, 0x30, 0x1B, 0x25, 0x41])
READ_COMMAND = bytes([0x1B, 0x25, 0x42, 0x1B, 0x54, 0x5D, 0x1B, 0x6A])
READ_ANSWER_HEAD = bytes([0x1B, 0x73])
END_MARK = 0x3F
READ_ANSWER_TAIL = bytes([0x1C, 0x1B, 0x54, 0x72])
FINAL_BYTE = 0x70

OK, NO_ANSWER, NO_REPLY, EXHAUSTED, MISMATCH, COMM = 1, -1, -2, -3, -5, -12


def request_frame(payload):
    return bytes([FRAME_START, len(payload)]) + bytes(payload) + bytes([sum(payload) & 0xFF])


class Reader:
    def __init__(self, path, baud):
        # The port's time-out is the shortest wait any byte gets (1 s); longer
        # waits repeat it against a deadline, so the port is configured once.
        # A port string with "://" is one of pyserial's URLs (rfc2217://...).
        settings = dict(baudrate=baud, bytesize=serial.EIGHTBITS, parity=serial.PARITY_NONE,
                        stopbits=serial.STOPBITS_ONE, timeout=FIRST_BYTE_WAIT_S, xonxoff=False, rtscts=False)
        if "://" in path:
            self.port = serial.serial_for_url(path, **settings)
        else:
            self.port = serial.Serial(path, exclusive=True, **settings)

    def close(self):
        self.port.close()

    def _byte(self, limit_s):
        """One byte within `limit_s` seconds, or None."""
        deadline = time.monotonic() + limit_s
        while True:
            got = self.port.read(1)
            if got:
                return got[0]
            if time.monotonic() >= deadline:
                return None

    def _send(self, data):
        self.port.reset_input_buffer()
        self.port.write(data)
        self.port.flush()

    def _read(self, count):
        """`count` bytes, or fewer when the port's time-out ran out first."""
        return self.port.read(count)

    def exchange(self, payload, reply_timeout_s):
        """One request and its reply frame: (result, reply payload).

        The port's time-out (1 s) bounds each read; every reply of the
        commands measured comes well within it.
        """
        self._send(request_frame(payload))
        first = self._read(1)
        if not first:
            return NO_REPLY, b""
        byte, skipped = first[0], 0
        while byte != FRAME_START:
            skipped += 1
            got = self._read(1)
            if not got or skipped > HUNT_LIMIT:
                return COMM, b""
            byte = got[0]
        length = self._read(1)
        if not length or length[0] > 59:
            return COMM, b""
        n = length[0]
        body = self._read(n + 1)
        if len(body) != n + 1 or sum(body[:n]) & 0xFF != body[n]:
            return COMM, b""
        status = body[0]  # with length 0 the sum byte stands in this place
        if status != 1:
            return -(status & 0x7F), b""
        return OK, bytes(body[:n])

    # The commands measured.

    def beep(self, parameter=0x05):
        return self.exchange([0x0B, parameter], 1)[0]

    def read_page(self, page=3):
        payload = [0x02, 16 * page + 0x04]
        result, reply = self.exchange(payload, 3)
        if result != OK:
            return result
        self.page = reply[1:5]
        return self.exchange(payload, 3)[0]

    def ti_read(self):
        result, reply = self.exchange([0x1F], 2)
        if result == OK:
            self.block = reply[2:12]
        return result

    def ti_crc(self, data=bytes(range(10))):
        result, reply = self.exchange([0x20, len(data)] + list(data), 1)
        if result == OK:
            self.crc = reply[1:3]
        return result

    def ee_read(self, first=0x00, second=0x10):
        result, reply = self.exchange([0x15, first, second], 1)
        if result == OK:
            self.ee = reply[1]
        return result

    def mag_read(self):
        self._send(CLEAR_SEQUENCE)
        self._send(READ_COMMAND)
        self.port.reset_input_buffer()
        first = self._byte(MAGSTRIPE_ANSWER_WAIT_S)
        if first is None:
            return NO_ANSWER
        second = self._read(1)
        if bytes([first]) + second != READ_ANSWER_HEAD:
            return COMM
        data = self.port.read_until(bytes([END_MARK]), 60)
        if not data.endswith(bytes([END_MARK])):
            return EXHAUSTED if len(data) == 60 else COMM
        rest = self._read(len(READ_ANSWER_TAIL) + 1)
        if rest[:-1] != READ_ANSWER_TAIL:
            return COMM
        self.stripe = data[:-1]
        return OK if rest[-1:] == bytes([FINAL_BYTE]) else MISMATCH

    def card_image(self):
        self._send(request_frame([0x09]))
        start = self._byte(FIRST_BYTE_WAIT_S)
        if start is None:
            return NO_REPLY
        if start != FRAME_START:
            return COMM
        # The image takes seconds at the line's speed: read on until it is
        # whole, each read bounded by the port's time-out.
        image = bytearray()
        while len(image) < 2049:
            chunk = self._read(2049 - len(image))
            if not chunk:
                return COMM
            image += chunk
        self.image = bytes(image)
        return OK if sum(image[:2048]) & 0xFF == image[2048] else COMM


CASES = {
    "beep": Reader.beep,
    "read_page": Reader.read_page,
    "ti_read": Reader.ti_read,
    "ti_crc": Reader.ti_crc,
    "ee_read": Reader.ee_read,
    "mag_read": Reader.mag_read,
    "card_image": Reader.card_image,
}
