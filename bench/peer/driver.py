# SPDX-License-Identifier: Apache-2.0
"""Runs the peer's calls for the benchmark program, one at a time, in lockstep.

The benchmark program hosts the simulator and starts this process; each line
on standard input is one order, each answer one line on standard output:

  open PATH BAUD        -> ok | error TEXT
  call CASE             -> RESULT START_NS END_NS CPU_NS
  frames COUNT          -> BUILD_NS CHECK_NS IMAGE_SUM_NS   (per operation)
  close                 -> ok
  quit

START_NS and END_NS are CLOCK_MONOTONIC, the clock the simulator stamps its
last reply byte with; CPU_NS is the process's CPU time spent in the call.
Only the call itself lies between the clock readings: the order and the
answer travel while the simulator is idle.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tavor_peer  # noqa: E402


def frames(count):
    payload = [0x20, 10] + list(range(10))
    reply = bytes([0x53, 0x0C, 0x01, 0x52] + list(range(10)))
    body = reply[2:]
    reply += bytes([sum(body) & 0xFF])
    image = bytes(range(256)) * 8

    start = time.perf_counter_ns()
    for _ in range(count):
        tavor_peer.request_frame(payload)
    build = (time.perf_counter_ns() - start) / count

    start = time.perf_counter_ns()
    for _ in range(count):
        length = reply[1]
        good = sum(reply[2:2 + length]) & 0xFF == reply[2 + length]
    check = (time.perf_counter_ns() - start) / count

    image_count = max(1, count // 100)
    start = time.perf_counter_ns()
    for _ in range(image_count):
        sum(image) & 0xFF
    image_sum = (time.perf_counter_ns() - start) / image_count
    return build, check, image_sum


def main():
    reader = None
    out = sys.stdout
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        order = words[0]
        if order == "open":
            try:
                reader = tavor_peer.Reader(words[1], int(words[2]))
                out.write("ok\n")
            except Exception as error:  # reported to the benchmark, which skips the case
                out.write("error %s\n" % str(error).replace("\n", " "))
        elif order == "call":
            call = tavor_peer.CASES[words[1]]
            cpu0 = time.process_time_ns()
            t0 = time.monotonic_ns()
            result = call(reader)
            t1 = time.monotonic_ns()
            cpu1 = time.process_time_ns()
            out.write("%d %d %d %d\n" % (result, t0, t1, cpu1 - cpu0))
        elif order == "frames":
            out.write("%.1f %.1f %.1f\n" % frames(int(words[1])))
        elif order == "close":
            if reader is not None:
                reader.close()
                reader = None
            out.write("ok\n")
        elif order == "quit":
            break
        out.flush()


if __name__ == "__main__":
    main()
