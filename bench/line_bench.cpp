// SPDX-License-Identifier: Apache-2.0
// How close tavor32 comes to the line's own time, and how it compares with
// the same exchanges written with pyserial (bench/peer/), on one simulator
// served on a pseudo-terminal and pacing at the speed the port is set to.
//
// For every command family, at 2400 and at 9600 baud, one benchmark runs the
// library and the peer in turn, call for call (the peer's figures carry the
// prefix "peer_"):
//   floor     line time of every byte sent and received (10 bits each) plus
//             the simulator's processing delay for each answered exchange
//   ratio     median wall time of a call / floor
//   over_ms   (median wall time - floor) per exchange
//   lat_*     from the simulator writing a reply's last byte to the call
//             returning (median, 99th percentile)
//   cpu_*     CPU time of the calling thread (the simulator serves the line on
//             threads of its own, which are not counted); for the peer, its
//             process's CPU time
// and the time-outs: a silent reader (-2 after 1000 ms and the 10 ms pause)
// and a silent magnetic-stripe module (-1 after 5000 ms and the pause).
//
// The same commands over the network ("network/..."): ser2net in front of
// the same simulator, both sides through it over RFC 2217, the library with
// TAVOR32_COM1=rfc2217://..., the peer with pyserial's rfc2217:// client.
//
// Extra flags before Google Benchmark's own:
//   --peer=DIR       where driver.py lives (default: the source tree's bench/peer)
//   --python=PATH    the interpreter that has pyserial (default /usr/bin/python3)
//   --no-peer        run the library alone
//   --no-network     no ser2net, no network benchmarks
//   --quick          a fifth of the repetitions, for a look while developing
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_stats.h"
#include "ser2net.h"
#include "simulator.h"
#include "tavor32.h"

extern char** environ;

namespace {

using tavor32::bench::Samples;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kProcessingDelay{2000};
using tavor32::bench::kBitsPerByte;
constexpr const char* kNoSuchPort = "/nonexistent/tavor32-bench/no-port";

// The magnetic card carries 40 digits (a data byte is never the end mark).
constexpr int kStripeBytes = 40;
// Module answer to a read: head (2), data, end mark, tail (4), final byte.
constexpr int kStripeAnswerBytes = 2 + kStripeBytes + 1 + 4 + 1;
constexpr int kMagSequenceBytes = 8;  // the clear sequence and the read command

constexpr std::uint8_t kBeepCode = 0x0B;
constexpr std::uint8_t kTiCrcBytes = 10;

struct Options {
  std::string peer_dir = TAVOR32_PEER_DIR;
  std::string python = "/usr/bin/python3";
  bool peer = true;
  bool quick = false;
  bool network = true;
};
Options options;
Simulator* simulator = nullptr;
// The RFC 2217 side of ser2net in front of the simulator; empty: none.
std::string network_url;
// pyserial's client does not depend on modem-line answers with this, which
// ser2net cannot give on a pty.
constexpr const char* kPeerUrlOptions = "?ign_set_control";
// Where the calls of the benchmark running now go.
bool over_network = false;

// ---- the commands measured --------------------------------------------------

std::uint8_t page[4];
std::uint8_t ti_block[10];
std::uint8_t ti_type;
std::uint8_t crc_first, crc_second;
std::uint8_t ee_byte;
std::uint8_t stripe[60];
std::uint8_t stripe_count;
std::uint8_t card_image[2049];
const std::uint8_t kTiData[kTiCrcBytes] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

struct Case {
  const char* name;
  int exchanges;        // request/answer pairs, each with a processing delay
  int sent_bytes;       // every byte the host puts on the line
  int received_bytes;   // every byte the device answers with
  std::int16_t (*call)();
  int repetitions_2400;
  int repetitions_9600;
};

const Case kCases[] = {
    // 53 02 0B p sum / 53 01 01 01
    {"beep", 1, 5, 4, [] { return AT88RF256_12_Beep(0x05); }, 60, 150},
    // twice 53 02 02 34 36 / 53 05 01 p0 p1 p2 p3 sum
    {"read_page", 2, 2 * 5, 2 * 8, [] { return AT88RF256_12_ReadPage(page, 3); }, 30, 90},
    // 53 01 1F 1F / 53 0C 01 type block[10] sum
    {"ti_read", 1, 4, 15, [] { return TI0036_Read(ti_block, &ti_type); }, 40, 120},
    // 53 0C 20 0A data[10] sum / 53 03 01 c0 c1 sum
    {"ti_crc", 1, 15, 6, [] { return TI0036_CalCRC16(kTiData, kTiCrcBytes, &crc_first, &crc_second); }, 40, 120},
    // 53 03 15 00 10 25 / 53 02 01 d sum
    {"ee_read", 1, 6, 5, [] { return eeReadByte(0x00, 0x10, &ee_byte); }, 50, 150},
    // clear sequence, read command / the module's answer
    {"mag_read", 1, 2 * kMagSequenceBytes, kStripeAnswerBytes, [] { return MG_CardRead(stripe, &stripe_count); }, 15,
     45},
    // 53 01 09 09 / 'S' image[2048] sum
    {"card_image", 1, 4, 2050, [] { return AT88RF256_12_ReadDataCard(card_image); }, 4, 6},
};

double FloorMs(const Case& c, std::uint32_t baud) {
  const double line_ms = (c.sent_bytes + c.received_bytes) * kBitsPerByte * 1000.0 / baud;
  return line_ms + c.exchanges * std::chrono::duration<double, std::milli>(kProcessingDelay).count();
}

int Repetitions(int full) { return options.quick ? std::max(2, full / 5) : full; }

std::int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t MonotonicNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Waits briefly for the simulator's thread to record the last reply byte
// of the call just made; none when no reply went out.
std::optional<std::int64_t> ReplyStamp() {
  const auto give_up = Clock::now() + std::chrono::milliseconds(50);
  for (;;) {
    if (const auto stamp = simulator->LastReplyByteWritten()) return MonotonicNs(*stamp);
    if (Clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// ---- the peer process ---------------------------------------------------------

class Peer {
 public:
  bool Start() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string script = options.peer_dir + "/driver.py";
    std::vector<char*> argv{const_cast<char*>(options.python.c_str()), const_cast<char*>("-u"),
                            const_cast<char*>(script.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, options.python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
      close(to_child[1]);
      close(from_child[0]);
      return false;
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    return in_ != nullptr && out_ != nullptr;
  }

  ~Peer() {
    if (in_ != nullptr) {
      std::fputs("quit\n", in_);
      std::fclose(in_);
    }
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // Sends one order and returns its one-line answer (empty when the peer is gone).
  std::string Ask(const std::string& order) {
    std::fputs((order + "\n").c_str(), in_);
    std::fflush(in_);
    char line[512];
    if (std::fgets(line, sizeof line, out_) == nullptr) return {};
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};
std::unique_ptr<Peer> peer;

// ---- one call, by either side -----------------------------------------------

struct Call {
  std::int16_t result = 0;
  double wall_ms = 0;
  double cpu_us = 0;
  std::optional<double> latency_us;  // last reply byte written -> call returned
  std::optional<double> to_sim_us;   // call started -> the simulator has the first request
  std::optional<double> sim_late_us; // last reply byte written later than the line allows
};

// What the simulator saw of a call that ran from `t0` to `t1` (monotonic ns).
void Observe(Call* call, const Case& c, std::uint32_t baud, std::int64_t t0, std::int64_t t1) {
  const auto stamp = ReplyStamp();
  const auto requests = simulator->Requests();
  if (stamp) call->latency_us = static_cast<double>(t1 - *stamp) / 1000.0;
  if (requests.empty()) return;
  call->to_sim_us = static_cast<double>(MonotonicNs(requests.front().arrived) - t0) / 1000.0;
  // The last exchange begins with its first request; from its arrival the
  // line and the processing delay allow floor / exchanges.
  const std::size_t per_exchange = std::max<std::size_t>(1, requests.size() / c.exchanges);
  if (stamp && requests.size() >= per_exchange) {
    const auto& first_of_last = requests[requests.size() - per_exchange];
    const double allowed_ns = FloorMs(c, baud) / c.exchanges * 1e6;
    call->sim_late_us = (static_cast<double>(*stamp - MonotonicNs(first_of_last.arrived)) - allowed_ns) / 1000.0;
  }
}

using Runner = Call (*)(const Case&, std::uint32_t);

Call LibraryCall(const Case& c, std::uint32_t baud) {
  simulator->ClearRecord();
  Call call;
  const std::int64_t cpu0 = ThreadCpuNs();
  const auto t0 = Clock::now();
  call.result = c.call();
  const auto t1 = Clock::now();
  const std::int64_t cpu1 = ThreadCpuNs();
  call.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  call.cpu_us = static_cast<double>(cpu1 - cpu0) / 1000.0;
  Observe(&call, c, baud, MonotonicNs(t0), MonotonicNs(t1));
  return call;
}

Call PeerCall(const Case& c, std::uint32_t baud) {
  simulator->ClearRecord();
  Call call;
  long long result = 0, t0 = 0, t1 = 0, cpu = 0;
  const std::string answer = peer->Ask(std::string("call ") + c.name);
  if (std::sscanf(answer.c_str(), "%lld %lld %lld %lld", &result, &t0, &t1, &cpu) != 4) {
    call.result = INT16_MIN;
    return call;
  }
  call.result = static_cast<std::int16_t>(result);
  call.wall_ms = static_cast<double>(t1 - t0) / 1e6;
  call.cpu_us = static_cast<double>(cpu) / 1000.0;
  Observe(&call, c, baud, t0, t1);
  return call;
}

// Opens the simulator's port at `baud` for the side that runs the calls.
bool OpenSide(bool library, std::uint32_t baud, std::string* error) {
  const std::string port = over_network ? network_url : simulator->Path();
  if (library) {
    setenv("TAVOR32_COM1", port.c_str(), 1);
    const std::int16_t opened = baud == 2400 ? AT88RF256_12_OpenCommPort(1) : MG_OpenCommPort(1);
    if (opened != TAVOR32_OK) *error = "open failed: " + std::to_string(opened);
    return opened == TAVOR32_OK;
  }
  if (!peer) {
    *error = "the peer did not start";
    return false;
  }
  const std::string answer =
      peer->Ask("open " + port + (over_network ? kPeerUrlOptions : "") + " " + std::to_string(baud));
  if (answer != "ok") *error = "peer: " + (answer.empty() ? std::string("gone") : answer);
  return answer == "ok";
}

void CloseSide(bool library) {
  if (library) {
    AT88RF256_12_CloseCommPort();
  } else if (peer) {
    peer->Ask("close");
  }
}

// ---- the benchmarks -----------------------------------------------------------

// The figures of one side over the calls of a benchmark.
struct SideFigures {
  Samples wall, cpu, latency, to_sim, sim_late;
  int wrong = 0;
  std::int16_t last = 0;

  void Add(const Call& call) {
    last = call.result;
    if (call.result != TAVOR32_OK) ++wrong;
    wall.Add(call.wall_ms);
    cpu.Add(call.cpu_us);
    if (call.latency_us) latency.Add(*call.latency_us);
    if (call.to_sim_us) to_sim.Add(*call.to_sim_us);
    if (call.sim_late_us) sim_late.Add(*call.sim_late_us);
  }

  void Report(benchmark::State& state, const std::string& prefix, const Case& c, std::uint32_t baud) const {
    const double floor_ms = FloorMs(c, baud);
    auto& counters = state.counters;
    counters[prefix + "wall_ms"] = wall.Median();
    counters[prefix + "wall_max_ms"] = wall.Max();
    counters[prefix + "ratio"] = wall.Median() / floor_ms;
    counters[prefix + "over_ms"] = (wall.Median() - floor_ms) / c.exchanges;
    counters[prefix + "lat_med_us"] = latency.Median();
    counters[prefix + "lat_p99_us"] = latency.Percentile(99);
    counters[prefix + "lat_n"] = static_cast<double>(latency.Count());
    counters[prefix + "to_sim_us"] = to_sim.Median();
    counters[prefix + "sim_late_us"] = sim_late.Median();
    counters[prefix + "cpu_us"] = cpu.Median();
    counters[prefix + "cpu_x_us"] = cpu.Median() / c.exchanges;
    counters[prefix + "cpu_pct"] = 100.0 * cpu.Median() / 1000.0 / wall.Median();
    counters[prefix + "result"] = last;
    counters[prefix + "wrong"] = wrong;
  }
};

// One call through the library and then one through the peer, in turn, so
// that both meet the machine in the same state; each side opens the port for
// its call and closes it after (the port admits one opener at a time). The
// benchmark's own time is the library's; the peer's figures carry "peer_".
void Overhead(benchmark::State& state, const Case& c, std::uint32_t baud) {
  const bool with_peer = static_cast<bool>(peer);
  SideFigures library, pyserial;
  std::string error;
  for (auto _ : state) {
    if (!OpenSide(true, baud, &error)) break;
    const Call call = LibraryCall(c, baud);
    CloseSide(true);
    state.SetIterationTime(call.wall_ms / 1000.0);
    library.Add(call);
    if (!with_peer) continue;
    if (!OpenSide(false, baud, &error)) break;
    pyserial.Add(PeerCall(c, baud));
    CloseSide(false);
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["baud"] = baud;
  state.counters["exchanges"] = c.exchanges;
  state.counters["floor_ms"] = FloorMs(c, baud);
  library.Report(state, "", c, baud);
  if (with_peer) pyserial.Report(state, "peer_", c, baud);
}

// The same, both sides through the serial server.
void NetworkOverhead(benchmark::State& state, const Case& c, std::uint32_t baud) {
  over_network = true;
  Overhead(state, c, baud);
  over_network = false;
}

// Many quick exchanges, for the latency distribution.
void Latency(benchmark::State& state, std::uint32_t baud) { Overhead(state, kCases[0], baud); }

struct Silence {
  const char* name;
  int command;              // the request the simulator leaves unanswered
  const Case* call;
  double nominal_ms;        // the wait and the pause after it
  std::int16_t expected;
  double peer_nominal_ms;   // the peer waits without the pause
};

void Timeout(benchmark::State& state, const Silence& s, bool library) {
  std::string error;
  if (!OpenSide(library, 2400, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Runner run = library ? LibraryCall : PeerCall;
  Samples wall, cpu;
  std::int16_t last = 0;
  int wrong = 0;
  for (auto _ : state) {
    simulator->Script(s.command, 1, Fault{FaultKind::kSilence, 0, {}});
    const Call call = run(*s.call, 2400);
    state.SetIterationTime(call.wall_ms / 1000.0);
    last = call.result;
    if (call.result != s.expected) ++wrong;
    wall.Add(call.wall_ms);
    cpu.Add(call.cpu_us);
  }
  simulator->ClearScript();
  CloseSide(library);
  const double nominal = library ? s.nominal_ms : s.peer_nominal_ms;
  state.counters["nominal_ms"] = nominal;
  state.counters["wall_ms"] = wall.Median();
  state.counters["wall_max_ms"] = wall.Max();
  state.counters["late_ms"] = wall.Median() - nominal;
  state.counters["cpu_us"] = cpu.Median();
  state.counters["result"] = last;
  state.counters["expected"] = s.expected;
  state.counters["wrong"] = wrong;
}

// The machine's own cost of one hop through a pseudo-terminal: a byte
// written on the master side until a poll on the slave side has it.
void PtyHop(benchmark::State& state) {
  Samples hop;
  int master = -1;
  int slave = -1;
  char name[64];
  if (tavor32::bench::OpenRawPty(&master, &slave, name, sizeof name) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  for (auto _ : state) {
    const double us = tavor32::bench::HopOnce(master, slave);
    state.SetIterationTime(us / 1e6);
    hop.Add(us);
  }
  close(master);
  close(slave);
  state.counters["hop_med_us"] = hop.Median();
  state.counters["hop_p99_us"] = hop.Percentile(99);
}

// The least CPU any reader that takes the bytes one at a time as the line
// delivers them must spend: a thread paces single bytes into the master side
// at the line speed; this thread sleeps in ppoll and reads each byte.
enum class BareReader {
  kUntimed,         // waits without a time-out, then reads
  kTimed,           // waits with a per-byte time-out (the card image's 30 s), then reads
  kReadFirstTimed,  // reads, and waits with the time-out only when nothing was there
};

void BareByteReader(benchmark::State& state, std::uint32_t baud, BareReader mode) {
  int master = -1;
  int slave = -1;
  char name[64];
  if (tavor32::bench::OpenRawPty(&master, &slave, name, sizeof name) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  const int bytes = static_cast<int>(baud) / 10;  // one second of line time
  const auto byte_time = std::chrono::nanoseconds(static_cast<std::int64_t>(kBitsPerByte * 1e9 / baud));
  Samples per_byte, share;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread writer([&] {
      const unsigned char byte = 0x53;
      for (int i = 1; i <= bytes; ++i) {
        std::this_thread::sleep_until(start + byte_time * i);
        if (write(master, &byte, 1) != 1) return;
      }
    });
    const std::int64_t cpu0 = ThreadCpuNs();
    int got = 0;
    const timespec per_byte_timeout{30, 0};
    const timespec* timeout = mode == BareReader::kUntimed ? nullptr : &per_byte_timeout;
    while (got < bytes) {
      unsigned char byte = 0;
      if (mode == BareReader::kReadFirstTimed && read(slave, &byte, 1) == 1) {
        ++got;
        continue;
      }
      pollfd entry{slave, POLLIN, 0};
      if (ppoll(&entry, 1, timeout, nullptr) <= 0) break;
      if (read(slave, &byte, 1) == 1) ++got;
    }
    const std::int64_t cpu1 = ThreadCpuNs();
    const auto end = Clock::now();
    writer.join();
    const double wall_ns = std::chrono::duration<double, std::nano>(end - start).count();
    state.SetIterationTime(wall_ns / 1e9);
    per_byte.Add(static_cast<double>(cpu1 - cpu0) / 1000.0 / bytes);
    share.Add(100.0 * static_cast<double>(cpu1 - cpu0) / wall_ns);
  }
  close(master);
  close(slave);
  state.counters["baud"] = baud;
  state.counters["cpu_byte_us"] = per_byte.Median();
  state.counters["cpu_pct"] = share.Median();
}

const Case& CaseNamed(const char* name) {
  for (const Case& c : kCases) {
    if (std::strcmp(c.name, name) == 0) return c;
  }
  std::abort();
}

void Register() {
  const std::array<bool, 2> sides{true, false};
  auto side_name = [](bool library) { return library ? "tavor32" : "peer"; };
  for (const std::uint32_t baud : {2400u, 9600u}) {
    for (const Case& c : kCases) {
      const std::string name = std::string("overhead/") + c.name + "/" + std::to_string(baud);
      benchmark::RegisterBenchmark(name.c_str(), Overhead, c, baud)
          ->Iterations(Repetitions(baud == 2400 ? c.repetitions_2400 : c.repetitions_9600))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const std::uint32_t baud : {2400u, 9600u}) {
    if (network_url.empty()) break;
    for (const Case& c : kCases) {
      const std::string name = std::string("network/") + c.name + "/" + std::to_string(baud);
      // A quarter of the local repetitions: pyserial's client takes a second
      // or more to open and close each connection.
      const int local = baud == 2400 ? c.repetitions_2400 : c.repetitions_9600;
      benchmark::RegisterBenchmark(name.c_str(), NetworkOverhead, c, baud)
          ->Iterations(std::max(2, Repetitions(local) / 4))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("latency/beep/9600", Latency, 9600u)
      ->Iterations(Repetitions(600))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  static const Silence kSilences[] = {
      {"silent_reader", kBeepCode, &CaseNamed("beep"), 1000.0 + 10.0, TAVOR32_ERR_NO_REPLY, 1000.0},
      {"silent_module", tavor32::sim::kMagRead, &CaseNamed("mag_read"), 5000.0 + 10.0, TAVOR32_ERR_NO_ANSWER, 5000.0},
  };
  for (const Silence& s : kSilences) {
    for (const bool library : sides) {
      if (!library && !options.peer) continue;
      benchmark::RegisterBenchmark((std::string("timeout/") + side_name(library) + "/" + s.name).c_str(), Timeout, s,
                                   library)
          ->Iterations(options.quick ? 1 : 2)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const std::uint32_t baud : {2400u, 9600u}) {
    const std::pair<const char*, BareReader> readers[] = {
        {"untimed", BareReader::kUntimed}, {"timed", BareReader::kTimed}, {"read_first", BareReader::kReadFirstTimed}};
    for (const auto& [reader, mode] : readers) {
      const std::string name = std::string("bytecpu/") + reader + "/" + std::to_string(baud);
      benchmark::RegisterBenchmark(name.c_str(), BareByteReader, baud, mode)
          ->Iterations(options.quick ? 1 : 3)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("hop/pty", PtyHop)->Iterations(options.quick ? 200 : 2000)->UseManualTime()->Unit(
      benchmark::kMicrosecond);
}

void PrepareDevice() {
  simulator->Edit([](tavor32::sim::DeviceState& device) {
    device.mag_data.clear();
    for (int i = 0; i < kStripeBytes; ++i) device.mag_data.push_back(static_cast<std::uint8_t>('0' + i % 10));
    for (std::size_t i = 0; i < device.card_image.size(); ++i)
      device.card_image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t p = 0; p < device.at88.pages.size(); ++p)
      device.at88.pages[p] = {static_cast<std::uint8_t>(p), 0x11, 0x22, 0x33};
  });
}

void ParseOwnFlags(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--peer=", 0) == 0) {
      options.peer_dir = arg.substr(7);
    } else if (arg.rfind("--python=", 0) == 0) {
      options.python = arg.substr(9);
    } else if (arg == "--no-peer") {
      options.peer = false;
    } else if (arg == "--no-network") {
      options.network = false;
    } else if (arg == "--quick") {
      options.quick = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that dies must end its benchmarks, not this program.
  std::signal(SIGPIPE, SIG_IGN);
  ParseOwnFlags(&argc, argv);
  SimulatorOptions sim_options;
  sim_options.pacing = true;
  sim_options.processing_delay = kProcessingDelay;
  Simulator sim(sim_options);
  simulator = &sim;
  PrepareDevice();
  // Port 1 is the simulator; no other port may reach a real device.
  setenv("TAVOR32_COM1", sim.Path().c_str(), 1);
  for (const char* other : {"TAVOR32_COM2", "TAVOR32_COM3", "TAVOR32_COM4"}) setenv(other, kNoSuchPort, 1);

  std::unique_ptr<tavor32::test::Ser2net> server;
  if (options.network && !tavor32::test::Ser2net::Program().empty()) {
    server = std::make_unique<tavor32::test::Ser2net>(sim.Path(), 2400);
    if (server->Running()) network_url = server->RfcUrl();
  }
  if (network_url.empty() && options.network) std::fprintf(stderr, "no ser2net: no network benchmarks\n");

  if (options.peer) {
    peer = std::make_unique<Peer>();
    if (!peer->Start()) peer.reset();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  benchmark::AddCustomContext("floor", "line time of every byte (10 bits) + 2 ms processing delay per exchange");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  peer.reset();
  return 0;
}
