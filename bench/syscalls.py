# SPDX-License-Identifier: Apache-2.0
"""Counts the system calls of one library call, per command, under strace.

Each command runs through tavor32_bench_calls on the simulator (tavor-sim,
pacing at the line's speed), once with one call and once with more; the
difference divided by the extra calls is what one call costs, the open, the
close and the program's own start falling out of it. Only the calling thread
is counted (the library starts no thread of its own for a local port).

  syscalls.py --build DIR --out FILE.json [--quick]

Writes {command: {"per_call": N, "kinds": {name: N, ...}, "baud": B}}.
"""

import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (command, baud, calls in the longer run)
COMMANDS = [
    ("beep", 2400, 11),
    ("power_on", 2400, 11),
    ("ee_read", 2400, 11),
    ("read_page", 2400, 11),
    ("ti_read", 2400, 11),
    ("ti_crc", 2400, 11),
    ("mag_read", 9600, 6),
    ("card_image", 2400, 2),
]
MAG_DATA = "0123456789012345678901234567890123456789"  # 40 digits, as bench/line_bench.cpp's card
CALL = re.compile(r"^(\d+)\s+([a-z_0-9]+)\(")


def count(build, command, calls):
    """System calls of the traced program's first thread, by name."""
    with tempfile.TemporaryDirectory() as work:
        trace = os.path.join(work, "trace")
        program = os.path.join(build, "bench", "tavor32_bench_calls")
        sim = os.path.join(build, "tools", "tavor-sim")
        run = subprocess.run([sim, "--mag-data", MAG_DATA, "--", "strace", "-f", "-qq", "-o", trace, program, command,
                              str(calls)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise RuntimeError("%s x%d: %s" % (command, calls, run.stderr.strip()))
        kinds = collections.Counter()
        first = None
        with open(trace) as f:
            for line in f:
                match = CALL.match(line)
                if not match:
                    continue
                pid, name = match.groups()
                first = first or pid
                if pid == first:
                    kinds[name] += 1
        return kinds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("syscalls: no strace (Debian strace; scripts/setup installs it): not counted", file=sys.stderr)
        return 0
    results = {}
    for command, baud, calls in COMMANDS:
        if args.quick:
            calls = min(calls, 3)
        one, more = count(args.build, command, 1), count(args.build, command, calls)
        extra = calls - 1
        kinds = {name: (more[name] - one[name]) / extra for name in more if more[name] != one[name]}
        results[command] = {"per_call": sum(kinds.values()), "kinds": kinds, "baud": baud}
        print("syscalls: %s %.1f per call" % (command, results[command]["per_call"]))
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
