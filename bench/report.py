# SPDX-License-Identifier: Apache-2.0
"""Writes docs/performance.md from one run of the benchmark programs.

  report.py --line LINE.json --frames FRAMES.json --build BUILD_DIR --out FILE [--quick]

LINE.json and FRAMES.json are Google Benchmark's JSON output of
tavor32_bench_line and tavor32_bench_frames; the peer's frame figures are
measured here, with the peer's own code.
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peer"))

CASES = [
    ("beep", "AT88RF256_12_Beep", "reader service"),
    ("read_page", "AT88RF256_12_ReadPage", "page read, two exchanges"),
    ("ti_read", "TI0036_Read", "TI read"),
    ("ti_crc", "TI0036_CalCRC16 (10 bytes)", "TI CRC"),
    ("ee_read", "eeReadByte", "EEPROM read"),
    ("mag_read", "MG_CardRead (40 bytes)", "magnetic read"),
    ("card_image", "AT88RF256_12_ReadDataCard", "card image"),
]
BAUDS = [2400, 9600]
SIDES = ["tavor32", "peer"]

LATENCY_TARGET_US = 500.0
CPU_TARGET_PCT = 1.0
TIMEOUT_TARGET_MS = 20.0


def load(path):
    with open(path) as f:
        return json.load(f)


def index(line):
    """name prefix (without /iterations:...) -> benchmark entry"""
    runs = {}
    for entry in line["benchmarks"]:
        if entry.get("error_occurred"):
            print("report: %s did not run: %s" % (entry["name"], entry.get("error_message", "")))
            continue
        name = re.sub(r"/iterations:\d+.*$", "", entry["name"])
        kind, _, rest = name.partition("/")
        if kind not in ("overhead", "latency", "network"):
            runs[name] = entry
            continue
        # One entry holds both sides, called in turn: the library's figures
        # plain, the peer's with the prefix "peer_".
        common = {k: entry[k] for k in ("iterations", "baud", "exchanges", "floor_ms") if k in entry}
        runs["%s/tavor32/%s" % (kind, rest)] = dict(
            common, **{k: v for k, v in entry.items() if not k.startswith("peer_")})
        peer = {k[len("peer_"):]: v for k, v in entry.items() if k.startswith("peer_")}
        if peer:
            runs["%s/peer/%s" % (kind, rest)] = dict(common, **peer)
    return runs


def ms(value, digits=2):
    return "%.*f" % (digits, value)


def us(value):
    return "%.0f" % value


def allowed_ms(run):
    """The overhead target: 1% of the floor or 1 ms per exchange, the larger."""
    return max(0.01 * run["floor_ms"], 1.0 * run["exchanges"])


def command_output(args):
    try:
        return subprocess.run(args, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def machine(line_context, build_dir):
    model = ""
    with open("/proc/cpuinfo") as f:
        for text in f:
            if text.startswith("model name"):
                model = text.split(":", 1)[1].strip()
                break
    clocksource = ""
    try:
        with open("/sys/devices/system/clocksource/clocksource0/current_clocksource") as f:
            clocksource = f.read().strip()
    except OSError:
        pass
    compiler, build_type = "", ""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for text in f:
                if text.startswith("CMAKE_CXX_COMPILER:"):
                    path = text.split("=", 1)[1].strip()
                    compiler = (command_output([path, "--version"]).splitlines() or [path])[0]
                if text.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = text.split("=", 1)[1].strip()
    if build_type:
        compiler += ", CMAKE_BUILD_TYPE " + build_type
    import serial
    return [
        ("date", line_context.get("date", "")),
        ("cores", "%d (%s)" % (os.cpu_count(), model)),
        ("kernel", "%s %s" % (platform.system(), platform.release())),
        ("clock source", clocksource),
        ("load average at start", ", ".join("%.2f" % v for v in line_context.get("load_avg", []))),
        ("compiler", compiler),
        ("peer", "Python %s, pyserial %s" % (platform.python_version(), serial.__version__)),
    ]


def table(out, header, rows):
    out.append("| " + " | ".join(header) + " |")
    out.append("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        out.append("| " + " | ".join(str(cell) for cell in row) + " |")
    out.append("")


def verdict(ok):
    if ok is None:
        return "not measured"
    return "met" if ok else "**missed**"


READER_COUNTS = (1, 8, 32)
READER_COMMANDS = (("beep", "`tavor32_beep`"), ("page_read", "`tavor32_page_read`, two exchanges"))
READERS_TARGET = 1.2


def readers_index(results):
    found = {}
    for b in results["benchmarks"]:
        parts = b["name"].split("/")
        if len(parts) >= 3 and parts[0] == "readers":
            found[(parts[1], int(parts[2]))] = b
    return found


def readers_targets(readers):
    if not readers:
        return []
    rows = []
    for key, label in (("over_ms", "overhead per exchange"), ("cpu_us", "CPU per exchange")):
        worst = None
        for command, _ in READER_COMMANDS:
            one, many = readers.get((command, 1)), readers.get((command, READER_COUNTS[-1]))
            if one and many and one[key] > 0:
                ratio = many[key] / one[key]
                worst = ratio if worst is None else max(worst, ratio)
        rows.append(("%d readers at once: %s within %.1f× of one reader's" % (READER_COUNTS[-1], label, READERS_TARGET),
                     verdict(None if worst is None else worst <= READERS_TARGET),
                     "largest ratio %.2f" % worst if worst is not None else ""))
    return rows


def readers_section(out, readers):
    if not readers:
        return
    out.append("## Several readers")
    out.append("")
    out.append("N readers in one process (`tavor32_bench_readers`), each opened with `tavor32_open` on a simulator of "
               "its own pacing at 9600 baud, each driven by a thread of its own, all calling at once. Medians (and 90th "
               "percentiles) over every call of every reader, per exchange: *overhead* is the call's wall time minus "
               "its floor, *CPU* the calling thread's.")
    out.append("")
    rows = []
    for command, label in READER_COMMANDS:
        one = readers.get((command, 1))
        for count in READER_COUNTS:
            b = readers.get((command, count))
            if not b:
                continue
            rows.append([label, count, int(b["calls"]), int(b["wrong"]), ms(b["over_ms"], 3), ms(b["over_ms_p90"], 3),
                         "%.2f" % (b["over_ms"] / one["over_ms"]) if one and one["over_ms"] > 0 else "-",
                         "%.0f" % b["cpu_us"], "%.0f" % b["cpu_us_p90"],
                         "%.2f" % (b["cpu_us"] / one["cpu_us"]) if one and one["cpu_us"] > 0 else "-"])
    table(out, ["command", "readers", "calls", "wrong", "over/x ms", "p90 ms", "× one reader", "CPU/x µs", "p90 µs",
                "× one reader"], rows)


NETWORK_TARGET_MS = 0.5


def network_rows(run):
    """Per command and speed: the local and the network figures of both sides."""
    rows = []
    for baud in BAUDS:
        for case, label, _ in CASES:
            local, net = run("overhead", "tavor32", case, baud), run("network", "tavor32", case, baud)
            if local and net:
                rows.append((baud, case, label, local, net, run("network", "peer", case, baud)))
    return rows


def network_targets(run):
    rows = network_rows(run)
    if not rows:
        return []
    worst = max(net["over_ms"] - local["over_ms"] for _, _, _, local, net, _ in rows)
    within = all(net["over_ms"] - local["over_ms"] <= NETWORK_TARGET_MS and net["wrong"] == 0
                 for _, _, _, local, net, _ in rows)
    compared = [(net, peer) for _, _, _, _, net, peer in rows if peer]
    # A command that the client got wrong is one it did not do: its figures
    # measure a failure, and tavor32, which did it, is ahead there.
    ahead = sum(net["wrong"] == 0 and (peer["wrong"] > 0 or (net["over_ms"] < peer["over_ms"] and
                                                             net["cpu_us"] < peer["cpu_us"]))
                for net, peer in compared)
    return [
        ("over rfc2217:// through ser2net: overhead per exchange within %.1f ms of the local port's, every command"
         % NETWORK_TARGET_MS, verdict(within), "largest difference %+.3f ms; see Network" % worst),
        ("over rfc2217://: ahead of pyserial's rfc2217:// client in overhead and CPU on every command",
         verdict(ahead == len(compared) if compared else None), "ahead in %d of %d cases" % (ahead, len(compared))),
    ]


def network_section(out, run):
    rows = network_rows(run)
    if not rows:
        return
    out.append("## Network")
    out.append("")
    out.append("Every command of the table above over `rfc2217://` through ser2net (Debian's, started by the "
               "benchmark on 127.0.0.1 in front of the same simulator, with `tcp(nodelay)` and `chardelay: false`; "
               "see docs/network.md): tavor32 through `TAVOR32_COM1=rfc2217://...`, the peer's same code through "
               "pyserial's `rfc2217://...?ign_set_control` client, in turn, call for call, in the same run as the "
               "local figures. *over/x* is the overhead per exchange against the same floor as the local port's; "
               "*Δ* the network's cost over the local port, for tavor32; *wrong* counts calls whose result was not 1. "
               "Where some of pyserial's calls went wrong its figures measure failures and are not shown; "
               "tavor32 counts as ahead there.")
    out.append("")
    for baud in BAUDS:
        out.append("### %d baud, rfc2217://" % baud)
        out.append("")
        body = []
        for row_baud, _, label, local, net, peer in rows:
            if row_baud != baud:
                continue
            peer_cells = ["-", "-", "-", "-"]
            if peer and peer["wrong"] > 0:
                peer_cells = ["failed", "-", "-", "%d of %d" % (int(peer["wrong"]), int(peer["iterations"]))]
            elif peer:
                peer_cells = [ms(peer["over_ms"], 2), us(peer["lat_med_us"]), us(peer["cpu_us"]), 0]
            body.append([label, ms(local["over_ms"], 3), ms(net["over_ms"], 3),
                         "%+.3f" % (net["over_ms"] - local["over_ms"]), us(net["lat_med_us"]), us(net["cpu_us"]),
                         int(net["wrong"])] + peer_cells)
        table(out, ["command", "local over/x ms", "network over/x ms", "Δ ms", "latency µs", "CPU µs", "wrong",
                    "pyserial over/x ms", "latency µs", "CPU µs", "wrong"], body)
    out.append("pyserial's client asks the server to purge and waits for its answer (polling every 50 ms) in each "
               "`reset_input_buffer`, which the peer calls before every request: that is the +50 ms per exchange. "
               "The magnetic read purges once more after its requests have gone, and that purge takes the start of "
               "the module's answer with it (the peer's -12): over a network the answer is on its way before the "
               "purge arrives. tavor32 asks for the server's purge in front of each request instead, and keeps "
               "what arrives after the request (docs/network.md).")
    out.append("")


SYSCALL_COMMANDS = [
    ("beep", "AT88RF256_12_Beep"),
    ("power_on", "AT88RF256_12_PowerOn"),
    ("ee_read", "eeReadByte"),
    ("read_page", "AT88RF256_12_ReadPage (two exchanges)"),
    ("ti_read", "TI0036_Read"),
    ("ti_crc", "TI0036_CalCRC16 (10 bytes)"),
    ("mag_read", "MG_CardRead (40 bytes)"),
    ("card_image", "AT88RF256_12_ReadDataCard"),
]


def syscalls_section(out, syscalls):
    if not syscalls:
        return
    out.append("### System calls per call")
    out.append("")
    out.append("What one call costs in system calls on the calling thread, counted with `strace -f` "
               "(`bench/syscalls.py`: the command once and several times on the simulator, paced at the line's "
               "speed; the difference per extra call). A frame exchange is the purge and the write of the "
               "request, the check that the output queue is empty and the drain, the purge of the receive, "
               "then one wait and one read each time the calling thread wakes: for the reply's first byte, "
               "once the rest of the shortest reply frame should be in, and for the frame's last byte "
               "(longer replies gather their middle in one more). The cancel signal is read only after a "
               "cancel.")
    out.append("")
    rows = []
    for command, call in SYSCALL_COMMANDS:
        c = syscalls.get(command)
        if c is None:
            continue
        kinds = ", ".join("%s %g" % (name, round(n, 1)) for name, n in sorted(c["kinds"].items(), key=lambda kv: -kv[1]))
        rows.append(["`%s`" % call, c["baud"], "%g" % round(c["per_call"], 1), kinds])
    table(out, ["call", "baud", "system calls", "of which"], rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--line", required=True)
    parser.add_argument("--frames", required=True)
    parser.add_argument("--readers", help="results of tavor32_bench_readers")
    parser.add_argument("--syscalls", help="results of bench/syscalls.py")
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--seconds", type=float, default=0.0)
    args = parser.parse_args()

    line = load(args.line)
    frames = load(args.frames)
    readers = readers_index(load(args.readers)) if args.readers else {}
    syscalls = load(args.syscalls) if args.syscalls else {}
    runs = index(line)

    def run(kind, side, case, baud):
        return runs.get("%s/%s/%s/%d" % (kind, side, case, baud))

    out = []
    out.append("# Performance")
    out.append("")
    out.append("Written by `bench/run` from one run of the benchmarks in `bench/`"
               + (" (a quick run: a fifth of the repetitions)" if args.quick else "")
               + ". Every figure below comes from that run; run `bench/run` again to renew them.")
    out.append("")
    table(out, ["machine", ""], machine(line["context"], args.build))

    out.append("## How it is measured")
    out.append("")
    out.append("- The simulator (`sim/`) serves the reader on a pseudo-terminal and paces like the real line: a "
               "request takes its own line time, then the device's processing delay (2 ms here), then every reply "
               "byte 10 bit times at the speed the port is set to. The benchmark program hosts it in-process; "
               "the library's calls run on the benchmark's thread.")
    out.append("- **Floor**: the line time of every byte sent and received (10 bits each) plus the processing "
               "delay for each exchange. No driver can be faster. **Overhead** is the median wall time of the call "
               "minus the floor, given per exchange.")
    out.append("- **Latency**: from the simulator writing a reply's last byte (it stamps it on the monotonic "
               "clock) to the call returning.")
    out.append("- **CPU**: user + system CPU time of the calling thread (`CLOCK_THREAD_CPUTIME_ID`), so the "
               "simulator's own threads are not counted; for the peer, the CPU time of its process during the "
               "call. Sleeping and waking up in a VM is part of it.")
    out.append("- **The peer** (`bench/peer/`): the same exchanges written the obvious way with pyserial, run "
               "against the same simulator in the same run, case for case: the library and the peer take turns, "
               "call for call, each opening the port for its call and closing it after (the port admits one "
               "opener at a time), so that both meet the machine in the same state. The peer opens 8N1 with a "
               "time-out, writes the request frame and reads the reply as its frame tells, each read within the "
               "time-out: read(1) for the 'S', read(1) for the length n, read(n + 1) for the payload and the sum; "
               "then it checks the sum.")
    out.append("- 2400 baud is the tag reader's speed (`AT88RF256_12_OpenCommPort`), 9600 the magnetic-stripe "
               "module's (`MG_OpenCommPort`); every command runs over whichever is open.")
    out.append("")

    # ---- targets -------------------------------------------------------------
    overhead_ok = True
    ahead = {"overhead": [0, 0], "latency": [0, 0], "cpu": [0, 0]}
    for baud in BAUDS:
        for case, _, _ in CASES:
            lib, peer = run("overhead", "tavor32", case, baud), run("overhead", "peer", case, baud)
            if lib is None:
                continue
            overhead_ok &= lib["wall_ms"] - lib["floor_ms"] <= allowed_ms(lib) and lib["wrong"] == 0
            if peer is not None:
                for key, field in (("overhead", "over_ms"), ("latency", "lat_med_us"), ("cpu", "cpu_us")):
                    ahead[key][0] += lib[field] < peer[field]
                    ahead[key][1] += 1
    lat_lib, lat_peer = run("latency", "tavor32", "beep", 9600), run("latency", "peer", "beep", 9600)
    latency_ok = lat_lib is not None and lat_lib["lat_med_us"] < LATENCY_TARGET_US and all(
        run("overhead", "tavor32", c, b)["lat_med_us"] < LATENCY_TARGET_US
        for c, _, _ in CASES for b in BAUDS if run("overhead", "tavor32", c, b))
    card = {b: run("overhead", "tavor32", "card_image", b) for b in BAUDS}
    bare = {b: runs.get("bytecpu/timed/%d" % b) for b in BAUDS}
    untimed = {b: runs.get("bytecpu/untimed/%d" % b) for b in BAUDS}
    read_first = {b: runs.get("bytecpu/read_first/%d" % b) for b in BAUDS}
    cpu_ok = None if card[2400] is None else card[2400]["cpu_pct"] < CPU_TARGET_PCT
    timeouts = [runs.get("timeout/tavor32/silent_reader"), runs.get("timeout/tavor32/silent_module")]
    timeout_ok = None if None in timeouts else all(
        abs(t["late_ms"]) <= TIMEOUT_TARGET_MS and t["wrong"] == 0 for t in timeouts)

    cpu_half = []
    for baud in BAUDS:
        for case, _, _ in CASES:
            lib, peer_side = run("overhead", "tavor32", case, baud), run("overhead", "peer", case, baud)
            if lib and peer_side and peer_side["cpu_us"] > 0:
                cpu_half.append(lib["cpu_us"] / peer_side["cpu_us"])
    cpu_half_worst = max(cpu_half) if cpu_half else None
    cpu_half_ok = None if cpu_half_worst is None else cpu_half_worst <= 0.5

    out.append("## Targets")
    out.append("")
    rows = [
        ("every command within 1% of its floor, or within 1 ms per exchange, whichever is larger",
         verdict(overhead_ok), "see Overhead"),
        ("median latency below 0.5 ms", verdict(latency_ok),
         "%s µs median over %d beeps at 9600 baud" % (us(lat_lib["lat_med_us"]), int(lat_lib["lat_n"])) if lat_lib else ""),
        ("a card image read costs under 1% of its wall time in CPU", verdict(cpu_ok),
         "%.2f%% at 2400 baud (%.1f ms of %.2f s)" % (card[2400]["cpu_pct"], card[2400]["cpu_us"] / 1000,
                                                      card[2400]["wall_ms"] / 1000) if card[2400] else ""),
        ("the same at 9600 baud (2.14 s of wall time)",
         verdict(None if card[9600] is None else card[9600]["cpu_pct"] < CPU_TARGET_PCT),
         "%.2f%% (%.1f ms); a bare loop of timed waits and reads: %s — see CPU" % (
             card[9600]["cpu_pct"], card[9600]["cpu_us"] / 1000,
             "%.2f%%" % bare[9600]["cpu_pct"] if bare.get(9600) else "not measured") if card[9600] else ""),
        ("time-outs within 20 ms of their nominal value", verdict(timeout_ok),
         ", ".join("%s %+.1f ms" % (n, t["late_ms"]) for n, t in zip(("-2", "-1"), timeouts) if t)),
    ]
    for key, label in (("overhead", "overhead"), ("latency", "median latency"), ("cpu", "CPU")):
        won, total = ahead[key]
        detail = "ahead in %d of %d cases" % (won, total)
        if key == "latency" and lat_lib and lat_peer:
            detail += "; %s µs against %s µs over %d calls each" % (us(lat_lib["lat_med_us"]), us(lat_peer["lat_med_us"]),
                                                                   int(lat_lib["lat_n"]))
        ok = won == total if key != "latency" else (lat_lib and lat_peer and lat_lib["lat_med_us"] < lat_peer["lat_med_us"])
        rows.append(("tavor32 ahead of the peer on " + label, verdict(bool(ok) if total else None), detail))
    rows.append(("CPU per call at most half the peer's, on every command", verdict(cpu_half_ok),
                 "largest tavor32 / peer: %.2f" % cpu_half_worst if cpu_half_worst is not None else ""))
    rows.extend(readers_targets(readers))
    rows.extend(network_targets(run))
    table(out, ["target", "", "figure"], rows)

    # ---- overhead ------------------------------------------------------------
    out.append("## Overhead")
    out.append("")
    out.append("Median wall time of one call against its floor. *over/x* is the overhead per exchange, "
               "*limit/x* what the target allows per exchange.")
    out.append("")
    for baud in BAUDS:
        out.append("### %d baud" % baud)
        out.append("")
        rows = []
        for case, function, family in CASES:
            lib, peer = run("overhead", "tavor32", case, baud), run("overhead", "peer", case, baud)
            if lib is None:
                continue
            row = [family, "`%s`" % function, int(lib["exchanges"]), int(lib["iterations"]), ms(lib["floor_ms"]),
                   ms(lib["wall_ms"]), "%.4f" % lib["ratio"], ms(lib["over_ms"], 3),
                   ms(allowed_ms(lib) / lib["exchanges"], 3)]
            if peer is not None:
                row += [ms(peer["wall_ms"]), "%.4f" % peer["ratio"], ms(peer["over_ms"], 3)]
            else:
                row += ["-", "-", "-"]
            row.append("%d wrong" % lib["wrong"] if lib["wrong"] else "all 1")
            if peer is not None:
                row.append("%d wrong" % peer["wrong"] if peer["wrong"] else "all 1")
            rows.append(row)
        table(out, ["family", "call", "exch.", "calls", "floor ms", "tavor32 ms", "ratio", "over/x ms", "limit/x ms",
                    "peer ms", "peer ratio", "peer over/x ms", "results", "peer results"], rows)

    out.append("### Where the overhead goes")
    out.append("")
    out.append("Medians per call, in µs. *to sim*: from the call's start until the simulator has read the first "
               "request (the host's purge and write, one hop through the pty, the simulator's wake-up). "
               "*sim late*: how much later than the line allows the simulator wrote the last reply byte, "
               "counted from the arrival of the last exchange's first request (the simulator's own timer "
               "wake-ups). *latency*: last reply byte to the call's return. For the page read the rest of the "
               "overhead is the gap between its two exchanges.")
    out.append("")
    rows = []
    for baud in BAUDS:
        for case, _, family in CASES:
            lib, peer = run("overhead", "tavor32", case, baud), run("overhead", "peer", case, baud)
            if lib is None:
                continue
            row = ["%s, %d" % (family, baud), us(lib["over_ms"] * lib["exchanges"] * 1000), us(lib["to_sim_us"]),
                   us(lib["sim_late_us"]), us(lib["lat_med_us"])]
            if peer is not None:
                row += [us(peer["over_ms"] * peer["exchanges"] * 1000), us(peer["to_sim_us"]), us(peer["sim_late_us"]),
                        us(peer["lat_med_us"])]
            rows.append(row)
    table(out, ["case", "tavor32 overhead", "to sim", "sim late", "latency", "peer overhead", "to sim", "sim late",
                "latency"], rows)

    # ---- latency -------------------------------------------------------------
    out.append("## Latency")
    out.append("")
    out.append("From the simulator writing a reply's last byte to the call returning, in µs.")
    out.append("")
    rows = []
    if lat_lib:
        row = ["beep, 9600 (latency run)", int(lat_lib["lat_n"]), us(lat_lib["lat_med_us"]), us(lat_lib["lat_p99_us"])]
        if lat_peer:
            row += [us(lat_peer["lat_med_us"]), us(lat_peer["lat_p99_us"])]
        rows.append(row)
    for baud in BAUDS:
        for case, _, family in CASES:
            lib, peer = run("overhead", "tavor32", case, baud), run("overhead", "peer", case, baud)
            if lib is None:
                continue
            row = ["%s, %d" % (family, baud), int(lib["lat_n"]), us(lib["lat_med_us"]), us(lib["lat_p99_us"])]
            if peer is not None:
                row += [us(peer["lat_med_us"]), us(peer["lat_p99_us"])]
            rows.append(row)
    table(out, ["case", "calls", "tavor32 median", "tavor32 p99", "peer median", "peer p99"], rows)
    hop = runs.get("hop/pty")
    if hop:
        out.append("The machine's own floor for this figure: one byte written on the master side of a pty until "
                   "a poll on the slave side has woken and read it takes %s µs (median; p99 %s µs) here. "
                   "With few calls per case the p99 is close to the largest value seen; the latency run gives "
                   "the distribution." % (us(hop["hop_med_us"]), us(hop["hop_p99_us"])))
        out.append("")

    # ---- CPU -----------------------------------------------------------------
    out.append("## CPU")
    out.append("")
    out.append("Median user + system CPU time per call and per exchange, in µs, and its share of the call's "
               "wall time.")
    out.append("")
    rows = []
    for baud in BAUDS:
        for case, _, family in CASES:
            lib, peer = run("overhead", "tavor32", case, baud), run("overhead", "peer", case, baud)
            if lib is None:
                continue
            row = ["%s, %d" % (family, baud), us(lib["cpu_us"]), us(lib["cpu_x_us"]), "%.2f%%" % lib["cpu_pct"]]
            if peer is not None:
                row += [us(peer["cpu_us"]), us(peer["cpu_x_us"]), "%.2f%%" % peer["cpu_pct"],
                        "%.2f" % (peer["cpu_us"] / lib["cpu_us"]) if lib["cpu_us"] else "-"]
            rows.append(row)
    table(out, ["case", "tavor32 /call", "tavor32 /exch.", "tavor32 share", "peer /call", "peer /exch.", "peer share",
                "peer / tavor32"], rows)
    rows = []
    for baud in BAUDS:
        c, b = card[baud], bare[baud]
        peer = run("overhead", "peer", "card_image", baud)
        if c and b:
            row = [baud, "%.1f" % (c["cpu_us"] / 2050), "%.2f%%" % c["cpu_pct"]]
            for loop in (untimed[baud], b, read_first[baud]):
                row += ["%.1f" % loop["cpu_byte_us"], "%.2f%%" % loop["cpu_pct"]] if loop else ["-", "-"]
            if peer:
                row += ["%.1f" % (peer["cpu_us"] / 2050), "%.2f%%" % peer["cpu_pct"]]
            rows.append(row)
    if rows:
        out.append("Per byte of the card image's 2050-byte reply, beside three bare readers fed one byte per "
                   "byte time by a thread that paces them into a pty for one second. Each does nothing but "
                   "sleep in `ppoll` and `read` one byte: *untimed* waits with no time-out at all; *timed* "
                   "waits with a per-byte time-out, as the protocol asks (30 s, the card image's), and reads "
                   "after, in the library's order; *read first* tries the `read` before each timed wait, the "
                   "order the library's byte read had before these benchmarks. Their CPU is what waking up "
                   "once per byte costs on this machine; any driver that hands back each byte as the line "
                   "delivers it, within a time-out, pays the timed loop's.")
        out.append("")
        table(out, ["baud", "tavor32 µs/byte", "tavor32 share", "untimed µs/byte", "untimed share",
                    "timed µs/byte", "timed share", "read first µs/byte", "read first share", "peer µs/byte",
                    "peer share"], rows)
    for baud in BAUDS:
        c = card[baud]
        if c:
            out.append("Card image at %d baud: %.1f ms of CPU for %.2f s of wall time (%.2f%%), %.1f µs per byte "
                       "of the 2050-byte reply." % (baud, c["cpu_us"] / 1000, c["wall_ms"] / 1000, c["cpu_pct"],
                                                   c["cpu_us"] / 2050))
            out.append("")

    syscalls_section(out, syscalls)

    # ---- time-outs -----------------------------------------------------------
    out.append("## Time-outs")
    out.append("")
    out.append("The simulator stays silent on the request. The library's nominal time is the first-byte wait "
               "and the 10 ms pause after it; the peer waits without a pause.")
    out.append("")
    rows = []
    for name, label in (("silent_reader", "silent reader (beep)"), ("silent_module", "silent magnetic module")):
        for side in SIDES:
            t = runs.get("timeout/%s/%s" % (side, name))
            if t is None:
                continue
            rows.append([label, side, int(t["iterations"]), "%d" % t["result"], "%d" % t["expected"],
                         ms(t["nominal_ms"], 0), ms(t["wall_ms"], 1), "%+.1f" % t["late_ms"],
                         verdict(abs(t["late_ms"]) <= TIMEOUT_TARGET_MS and t["wrong"] == 0) if side == "tavor32" else ""])
    table(out, ["case", "side", "calls", "result", "expected", "nominal ms", "measured ms", "late ms", "target"], rows)

    # ---- several readers ---------------------------------------------------------
    readers_section(out, readers)

    # ---- frames --------------------------------------------------------------
    out.append("## The frame code alone")
    out.append("")
    out.append("Building a request frame and checking a reply frame's sum, without I/O, in ns per frame "
               "(Google Benchmark, `tavor32_bench_frames`), beside the peer's own code for the same work.")
    out.append("")
    import driver
    peer_build, peer_check, peer_image = driver.frames(100000)
    bench = {b["name"]: b for b in frames["benchmarks"]}

    def ns(name):
        b = bench.get(name)
        return "%.1f" % b["real_time"] if b else "-"

    table(out, ["work", "tavor32 ns", "peer ns"], [
        ["build a beep request (2-byte payload)", ns("BuildFrame/2"), ""],
        ["build a CRC request (12-byte payload)", ns("BuildFrame/12"), "%.0f" % peer_build],
        ["build a TI write request (16-byte payload)", ns("BuildFrame/16"), ""],
        ["check a status-only reply", ns("CheckReply/1"), ""],
        ["check a TI read reply (12-byte payload)", ns("CheckReply/12"), "%.0f" % peer_check],
        ["check the longest reply (59-byte payload)", ns("CheckReply/59"), ""],
        ["check a card image's sum (2048 bytes)", ns("CheckCardImage"), "%.0f" % peer_image],
    ])
    out.append("Both are far below a byte's line time (4.17 ms at 2400 baud): the frame code is never what a "
               "call waits for.")
    out.append("")

    network_section(out, run)

    # ---- notes ---------------------------------------------------------------
    notes = os.path.join(HERE, "performance_notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            out.append(f.read().rstrip())
            out.append("")
    if args.seconds:
        out.append("This run took %.0f s from build to report." % args.seconds)
        out.append("")

    with open(args.out, "w") as f:
        f.write("\n".join(out))
    print("report: wrote %s" % args.out)


if __name__ == "__main__":
    main()
