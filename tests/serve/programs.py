# SPDX-License-Identifier: Apache-2.0
"""Started programs for the tavor-serve tests: tavor-sim and tavor-serve,
with their standard output read line by line on a thread of its own."""

import queue
import signal
import subprocess
import threading


class Program:
    def __init__(self, argv, stop_signal=signal.SIGTERM, **kwargs):
        self.stop_signal = stop_signal
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, **kwargs)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for text in self.process.stdout:
            self.lines.put(text.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=10):
        """The next line of standard output; RuntimeError when none comes."""
        try:
            text = self.lines.get(timeout=timeout)
        except queue.Empty:
            text = None
        if text is None:
            raise RuntimeError("no line from %s" % self.process.args[0])
        return text

    def stop(self):
        """The stop signal (SIGTERM unless told), then SIGKILL after 15 s; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(self.stop_signal)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode
