"""The peer: the reader's exchanges written the obvious way with pyserial.

This is what a careful user would write without tavor32: open the port 8N1
with a time-out, write the request frame, read the reply one byte at a time
(each byte within its time-out), check the sum. It is here only to be
measured against the library, case for case, on the same simulator.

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

    def exchange(self, payload, reply_timeout_s):
        """One request and its reply frame: (result, reply payload)."""
        self._send(request_frame(payload))
        first = self._byte(FIRST_BYTE_WAIT_S)
        if first is None:
            return NO_REPLY, b""
        byte, skipped = first, 0
        while byte != FRAME_START:
            skipped += 1
            byte = self._byte(reply_timeout_s)
            if byte is None or skipped > HUNT_LIMIT:
                return COMM, b""
        length = self._byte(reply_timeout_s)
        if length is None or length > 59:
            return COMM, b""
        body = bytearray()
        for _ in range(length + 1):
            byte = self._byte(reply_timeout_s)
            if byte is None:
                return COMM, b""
            body.append(byte)
        if sum(body[:length]) & 0xFF != body[length]:
            return COMM, b""
        status = body[0]  # with length 0 the sum byte stands in this place
        if status != 1:
            return -(status & 0x7F), b""
        return OK, bytes(body[:length])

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
        second = self._byte(MAGSTRIPE_BYTE_WAIT_S)
        if bytes([first, second if second is not None else 0]) != READ_ANSWER_HEAD:
            return COMM
        data = bytearray()
        while True:
            byte = self._byte(MAGSTRIPE_BYTE_WAIT_S)
            if byte is None:
                return COMM
            if byte == END_MARK:
                break
            data.append(byte)
            if len(data) == 60:
                return EXHAUSTED
        for expected in READ_ANSWER_TAIL:
            if self._byte(MAGSTRIPE_BYTE_WAIT_S) != expected:
                return COMM
        self.stripe = bytes(data)
        return OK if self._byte(MAGSTRIPE_BYTE_WAIT_S) == FINAL_BYTE else MISMATCH

    def card_image(self):
        self._send(request_frame([0x09]))
        start = self._byte(FIRST_BYTE_WAIT_S)
        if start is None:
            return NO_REPLY
        if start != FRAME_START:
            return COMM
        image = bytearray()
        for _ in range(2049):
            byte = self._byte(30.0)
            if byte is None:
                return COMM
            image.append(byte)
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
