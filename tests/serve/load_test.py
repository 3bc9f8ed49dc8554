#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A short load on tavor-serve: 8 clients on 2 readers (two unpaced tavor-sim
programs) for 30 s. Each client owns one page and one block of its reader and
writes random data there, reads it back and checks it, beeps with its own
parameter, and reads the tag's ROM page; half of them keep their connection,
half connect anew for every request. Every answer must be right. The
service's resident memory is sampled after a warm-up and at the end and must
stay flat.

  load_test.py --serve PATH --sim PATH [--seconds 30] [--no-memory-check]
"""

import argparse
import http.client
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

from programs import Program

CLIENTS = 8
READERS = ("desk", "gate")
WARM_UP = 5.0
# Resident memory may grow this much after the warm-up: allocator noise, not
# a leak (a leak of even 100 bytes a request would pass it many times over).
MEMORY_SLACK_KIB = 4096
ROM = "A825612C"


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Client(threading.Thread):
    def __init__(self, number, port, token, stop_at, keep_alive):
        super().__init__(daemon=True)
        self.number = number
        self.reader = READERS[number % len(READERS)]
        self.page = 1 + number // len(READERS)   # pages 1 to 4, one per client of a reader
        self.block = number // len(READERS)
        self.port = port
        self.token = token
        self.stop_at = stop_at
        self.keep_alive = keep_alive
        self.calls = 0
        self.errors = []
        self.random = random.Random(number)
        self.connection = None

    def call(self, command, body):
        data = json.dumps(body)
        headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        for attempt in range(2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
            try:
                self.connection.request("POST", "/v1/readers/%s/%s" % (self.reader, command), data, headers)
                response = self.connection.getresponse()
                answer = json.loads(response.read())
                status = response.status
                break
            except (ConnectionError, http.client.HTTPException):
                # A kept connection the service closed after its idle time or
                # request count: connect again, once.
                self.connection.close()
                self.connection = None
                if attempt == 1:
                    raise
        if not self.keep_alive:
            self.connection.close()
            self.connection = None
        self.calls += 1
        if status != 200 or not answer.get("ok"):
            self.errors.append("%s %s: HTTP %d %s" % (command, body, status, answer))
        return answer

    def check(self, what, got, want):
        if got != want:
            self.errors.append("%s: got %r, want %r" % (what, got, want))

    def run(self):
        try:
            while time.monotonic() < self.stop_at and len(self.errors) < 5:
                data = "%08X" % self.random.getrandbits(32)
                self.call("page/write", {"page": self.page, "data": data})
                self.check("page %d" % self.page, self.call("page/read", {"page": self.page}).get("data"), data)
                block = "%08X" % self.random.getrandbits(32)
                self.call("block/write", {"block": self.block, "data": block})
                self.check("block %d" % self.block, self.call("block/read", {"block": self.block}).get("data"), block)
                parameter = 16 + self.number
                self.check("beep", self.call("beep", {"parameter": parameter}).get("parameter"), parameter)
                self.check("rom", self.call("rom", {}).get("rom"), ROM)
        except Exception as error:  # every failure is the test's to report
            self.errors.append("client %d: %r" % (self.number, error))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--no-memory-check", action="store_true",
                        help="for sanitizer builds, whose allocators hold freed memory back on purpose")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavor-serve-load-")
    sims = []
    serve = None
    try:
        readers = []
        for name in READERS:
            link = os.path.join(work, name)
            sims.append(Program([args.sim, "--no-pacing", "--link", link]))
            sims[-1].line()
            readers += ["--reader", "%s=%s" % (name, link)]
        token_file = os.path.join(work, "token")
        serve = Program([args.serve, "--port", "0", "--token-file", token_file] + readers)
        port = int(serve.line().rsplit(":", 1)[1].rstrip("/"))
        serve.line()
        with open(token_file) as text:
            token = text.read().strip()

        start = time.monotonic()
        stop_at = start + args.seconds
        clients = [Client(i, port, token, stop_at, keep_alive=(i % 4 < 2)) for i in range(CLIENTS)]
        for client in clients:
            client.start()
        time.sleep(min(WARM_UP, args.seconds / 3))
        warm = resident_kib(serve.process.pid)
        for client in clients:
            client.join(args.seconds + 60)
        end = resident_kib(serve.process.pid)
        elapsed = time.monotonic() - start

        calls = sum(client.calls for client in clients)
        errors = [error for client in clients for error in client.errors]
        print("%d calls by %d clients on %d readers in %.1f s (%.0f a second); resident memory %d KiB after the "
              "warm-up, %d KiB at the end" % (calls, CLIENTS, len(READERS), elapsed, calls / elapsed, warm, end))
        failed = False
        if errors:
            print("wrong answers:\n  " + "\n  ".join(errors[:20]))
            failed = True
        if any(client.calls == 0 for client in clients):
            print("a client made no call")
            failed = True
        if not args.no_memory_check and end > warm + MEMORY_SLACK_KIB:
            print("resident memory grew by %d KiB (more than %d)" % (end - warm, MEMORY_SLACK_KIB))
            failed = True
        status = serve.stop()
        serve = None
        if status != 0:
            print("tavor-serve ended with %d" % status)
            failed = True
        return 1 if failed else 0
    finally:
        if serve is not None:
            serve.stop()
        for sim in sims:
            sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
