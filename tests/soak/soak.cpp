// SPDX-License-Identifier: Apache-2.0
// Resource soak: a long run of mixed commands against the simulator without
// pacing, with open/close cycles, injected faults and a device that vanishes
// and comes back. Every call's result, the data it hands back and the
// requests the simulator recorded for it are checked; the process's open
// file descriptors and resident memory are sampled and must stay flat.
//
//   tavor32_soak [--exchanges N] [--seed S] [--slow-faults]
//
// Exit status 0 when every check held. --slow-faults adds faults that wait
// out a 1 s time-out (silence, a reply cut off); they are few.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "simulator.h"
#include "tavor32.h"

namespace {

using namespace tavor32::sim;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// NewDevice points this variable at the current simulator's pty. The path can differ from one
// simulator to the next, so the library has to be opened again after each change.
constexpr const char* kPortVariable = "TAVOR32_COM1";
constexpr std::size_t kWarmUpExchanges = 2000;   // fds and memory settle before the baseline
constexpr std::size_t kSampleEvery = 5000;       // exchanges between two samples
constexpr std::size_t kCycleEvery = 400;         // calls between two open/close cycles
constexpr std::size_t kVanishEvery = 25000;      // exchanges between two vanishing devices
constexpr long kRssGrowthLimitKb = 2048;         // "flat": at most this much growth after the warm-up
// What GetRfRwVersion_1 leaves in the caller's buffer when the call fails; the "Version" operation
// compares all seven bytes.
constexpr std::array<std::uint8_t, 7> kNotConnected{0xCE, 0xB4, 0xC1, 0xAC, 0xBD, 0xD3, 0x00};

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      // Skips the entries "." and "..", which are no descriptors.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

// Gives 0 when the figures cannot be read, and Run skips its memory check when the baseline is 0.
long ResidentKb() {
  long pages_total = 0;
  long pages_resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // The first two fields of statm are the total and the resident size, both in pages. The first
    // is read just to get at the second.
    if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(statm);
  }
  // Pages to kB: with 4096-byte pages the factor is 4, so 1500 pages are 6000 kB.
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Builds the bytes the library is expected to send: start, payload length, payload, low byte of
// the payload's sum. An EEPROM read of location 00 10 becomes 53 03 15 00 10 25. The length is a
// single byte, so a payload may have at most 255.
Bytes Frame(const Bytes& payload) {
  Bytes frame{kFrameStart, static_cast<std::uint8_t>(payload.size())};
  unsigned sum = 0;
  for (const std::uint8_t byte : payload) {
    frame.push_back(byte);
    sum += byte;
  }
  frame.push_back(static_cast<std::uint8_t>(sum));
  return frame;
}

// A fault for a single-exchange command, and what the command then returns.
struct InjectedFault {
  const char* name;
  Fault fault;
  // The result for a command that takes data from its reply (`data`) or
  // only the status; `success` means the command's own success result.
  std::int16_t data_result;
  // Differs from data_result for "short reply" alone: a bare success status is a whole answer for
  // a beep, but too little for a command that expects data.
  std::int16_t status_result;
  bool slow;
};

// Must lie outside the results a call can be expected to return, or Outcome would replace a real
// result with the success value.
constexpr std::int16_t kSuccess = 1000;  // stands for the call's success result

// For a status with its top bit set the expected result is the rest of the byte, negated: 0x83
// gives -3, 0x8C gives -12 and 0x80 gives 0. The junk holds no start byte, so the library can skip
// it and still find the reply. The slow entries are added on request, since each waits out a
// time-out.
std::vector<InjectedFault> Faults(bool slow) {
  std::vector<InjectedFault> faults = {
      {"status 0x83", Fault{FaultKind::kStatus, 0x83, {}}, -3, -3, false},
      {"status 0x80", Fault{FaultKind::kStatus, 0x80, {}}, 0, 0, false},
      {"status 0x00", Fault{FaultKind::kStatus, 0x00, {}}, 0, 0, false},
      {"status 0x8C", Fault{FaultKind::kStatus, 0x8C, {}}, -12, -12, false},
      {"wrong sum", Fault{FaultKind::kWrongSum, 0, {}}, -12, -12, false},
      {"length 60", Fault{FaultKind::kLengthByte, 60, {}}, -12, -12, false},
      {"length 255", Fault{FaultKind::kLengthByte, 255, {}}, -12, -12, false},
      {"flood", Fault{FaultKind::kFlood, 600, {}}, -12, -12, false},
      {"junk before", Fault{FaultKind::kJunkBefore, 0, {0x00, 0xFF, 0x13, 0x11}}, kSuccess, kSuccess, false},
      {"short reply", Fault{FaultKind::kPayload, 0, {0x01}}, -12, kSuccess, false},
      {"raw stale frame", Fault{FaultKind::kRaw, 0, {0x53, 0x01, 0x85, 0x85}}, -5, -5, false},
  };
  if (slow) {
    faults.push_back({"silence", Fault{FaultKind::kSilence, 0, {}}, -2, -2, true});
    faults.push_back({"cut off", Fault{FaultKind::kCutOff, 2, {}}, -12, -12, true});
  }
  return faults;
}

// Runs the library against a simulator it owns. The library's port is state outside this class, so
// every operation and cycle has to leave port 1 open and the simulator's record empty for the
// next. One random generator drives the choice of operation, its data and the faults, so a seed
// repeats a run's choices.
class Soak {
 public:
  Soak(std::uint32_t seed, bool slow) : random_(seed), faults_(Faults(slow)) { NewDevice(); }

  int Run(std::size_t exchanges);

 private:
  // The closures hold the Soak's this pointer, so the list must not outlive the object.
  struct Op {
    const char* name;
    std::function<void()> run;
  };

  void NewDevice() {
    // Ends the old simulator before the new one is made. With the assignment below alone, the new
    // one would be built while the old one still held its pty.
    sim_.reset();
    SimulatorOptions options;
    // Unpaced, but with the device's processing delay kept: the host purges
    // its input once its request is out, so a reply that came sooner than
    // any real line could carry it would be lost.
    options.pacing = false;
    sim_ = std::make_unique<Simulator>(options);
    // The last argument replaces the old value; otherwise the next open would go to the device
    // that has gone.
    setenv(kPortVariable, sim_->Path().c_str(), 1);
  }

  // Prints the first 20 failures and counts them all. Run gives up at 100, so a broken build does
  // not fill the log.
  void Fail(const std::string& what) {
    if (failures_ < 20) std::fprintf(stderr, "soak: call %zu (%s): %s\n", calls_, current_, what.c_str());
    ++failures_;
  }

  void Expect(bool ok, const std::string& what) {
    if (!ok) Fail(what);
  }

  void ExpectResult(int got, int want) {
    if (got != want) Fail("result " + std::to_string(got) + ", expected " + std::to_string(want));
  }

  // The requests the simulator recorded for the call: `frames` exactly, or
  // just their number for module sequences.
  void ExpectRequests(const std::vector<Bytes>& frames) { ExpectRequestCount(frames.size(), &frames); }

  // Closes an operation's check, so it comes once and last: it compares everything recorded since
  // the previous call and then clears the record. The wait is needed because the simulator works
  // in its own thread and may record a request a little later than the library returns. Exchanges
  // are counted from what was seen, not from what was expected.
  void ExpectRequestCount(std::size_t count, const std::vector<Bytes>* frames = nullptr) {
    sim_->WaitForRequests(count, std::chrono::milliseconds{2000});
    const std::vector<RecordedRequest> seen = sim_->Requests();
    exchanges_ += seen.size();
    if (seen.size() != count) {
      Fail(std::to_string(seen.size()) + " requests recorded, expected " + std::to_string(count));
    } else if (frames != nullptr) {
      for (std::size_t i = 0; i < count; ++i) Expect(seen[i].bytes == (*frames)[i], "request bytes differ");
    }
    // Cleared after a mismatch too, so that one wrong call does not make the following ones fail.
    sim_->ClearRecord();
  }

  std::uint8_t Byte() { return static_cast<std::uint8_t>(random_() & 0xFF); }
  // A number from 0 to n - 1; n must not be 0, as it is the divisor.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  Bytes RandomBytes(std::size_t n) {
    Bytes bytes(n);
    for (auto& byte : bytes) byte = Byte();
    return bytes;
  }

  // Injects a fault for the next request of `code` now and then.
  const InjectedFault* MaybeFault(int code) {
    // One call in eight gets a fault. With the slow faults on, 2 of the 13 entries are slow and
    // pass a further draw of one in 20, which makes about one slow fault in 1040 calls. The
    // pointer leads into faults_, which stays unchanged after construction.
    if (Below(8) != 0) return nullptr;
    const InjectedFault* fault = &faults_[Below(faults_.size())];
    if (fault->slow && Below(20) != 0) return nullptr;  // slow ones rarely
    // Occurrence 1 is the next request with this code, so the fault has to be set before the
    // library call it is meant for.
    sim_->Script(code, 1, fault->fault);
    ++faults_injected_;
    if (fault->slow) ++slow_faults_;
    return fault;
  }

  // Turns an entry of the table into the result to expect. "short reply" gives -12 when the call
  // takes data, and the call's own success value when it takes the status alone.
  static std::int16_t Outcome(const InjectedFault* fault, bool takes_data, std::int16_t success) {
    if (fault == nullptr) return success;
    const std::int16_t result = takes_data ? fault->data_result : fault->status_result;
    return result == kSuccess ? success : result;
  }

  void OpenCycle();
  void VanishCycle();
  std::vector<Op> Ops();

  std::mt19937 random_;
  std::vector<InjectedFault> faults_;
  std::unique_ptr<Simulator> sim_;
  const char* current_ = "";
  std::size_t calls_ = 0;
  std::size_t exchanges_ = 0;
  std::size_t failures_ = 0;
  std::size_t faults_injected_ = 0;
  std::size_t slow_faults_ = 0;
  std::size_t open_cycles_ = 0;
  std::size_t vanishes_ = 0;
  std::map<std::string, std::size_t> counts_;
};

// Takes one of five ways through closing and opening. Each must end with port 1 open, since the
// operations that follow do not open it themselves.
void Soak::OpenCycle() {
  current_ = "open/close";
  ++open_cycles_;
  switch (Below(5)) {
    case 0:
      ExpectResult(AT88RF256_12_CloseCommPort(), TAVOR32_OK);
      ExpectResult(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
      break;
    case 1:
      ExpectResult(MG_CloseCommPort(), TAVOR32_OK);
      ExpectResult(MG_OpenCommPort(1), TAVOR32_OK);
      Expect(sim_->Baud() == 9600, "module port not at 9600 baud");
      break;
    case 2:
      // The second close finds the port closed already and must succeed as well. The argument is
      // random because the result must not depend on it.
      ExpectResult(CloseCommDev(Byte()), TAVOR32_OK_ZERO);
      ExpectResult(CloseCommDev(Byte()), TAVOR32_OK_ZERO);
      ExpectResult(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);
      // This call names the simulator's port 0, where the other open calls name it 1; the speed
      // check on the next line shows that it reached the same device.
      ExpectResult(InitCommDev(0), TAVOR32_OK_ZERO);
      Expect(sim_->Baud() == 2400, "reader port not at 2400 baud");
      break;
    case 3:
      // A port that does not exist: the link ends up closed, then opens.
      ExpectResult(AT88RF256_12_OpenCommPort(2), TAVOR32_ERR_OPEN);
      // The failed open has given up port 1 too, so the beep must be turned away by the library
      // without reaching the device.
      ExpectResult(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
      ExpectResult(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
      break;
    default:
      // Opening again while open releases the port first.
      ExpectResult(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
      break;
  }
  // Opening, closing and commands on a closed port must not send a request.
  ExpectRequestCount(0);
}

void Soak::VanishCycle() {
  current_ = "vanish";
  ++vanishes_;
  sim_->HangUp();
  // A communication error, not "not open": the library still holds the port and learns of the loss
  // from the failing exchange.
  ExpectResult(AT88RF256_12_PowerOn(), TAVOR32_ERR_COMM);
  NewDevice();
  // No close comes first, so the open itself has to release the descriptor of the lost device. If
  // it did not, the descriptor count would rise with each cycle.
  ExpectResult(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  ExpectResult(AT88RF256_12_PowerOn(), TAVOR32_OK);
  // The new simulator starts with an empty record, so the one request is the second PowerOn.
  ExpectRequestCount(1);
}

// Each operation draws its data, scripts a fault where it uses one, makes its calls, compares what
// came back and ends by checking the recorded requests. Writes whose data is read back carry no
// fault, so the value to expect is known.
std::vector<Soak::Op> Soak::Ops() {
  return {
      {"Beep",
       [this] {
         const std::uint8_t parameter = Byte();
         const InjectedFault* fault = MaybeFault(kCmdBeep);
         // A beep takes no data from its reply, hence false: here a reply cut down to its status
         // is a success.
         ExpectResult(AT88RF256_12_Beep(parameter), Outcome(fault, false, TAVOR32_OK));
         ExpectRequests({Frame({kCmdBeep, parameter})});
       }},
      {"PowerOnOff",
       [this] {
         ExpectResult(AT88RF256_12_PowerOn(), TAVOR32_OK);
         ExpectResult(AT88RF256_12_PowerOff(), TAVOR32_OK);
         ExpectRequests({Frame({kCmdPowerOn}), Frame({kCmdPowerOff})});
       }},
      {"Eeprom",
       [this] {
         // A small set of locations, so the device's memory stays bounded.
         const std::uint8_t first = static_cast<std::uint8_t>(Below(4));
         // Together with the four first bytes this gives at most 1024 locations.
         const std::uint8_t second = Byte();
         const std::uint8_t value = Byte();
         ExpectResult(eeWriteByte(first, second, &value), TAVOR32_OK);
         const InjectedFault* fault = MaybeFault(kCmdEepromRead);
         // The complement differs from the written value in every bit, as 0xA5 does from 0x5A. A
         // byte that was read can thus be told from one left alone, which is what a failed call
         // must do.
         std::uint8_t read = static_cast<std::uint8_t>(~value);
         const std::int16_t want = Outcome(fault, true, TAVOR32_OK);
         ExpectResult(eeReadByte(first, second, &read), want);
         Expect(want == TAVOR32_OK ? read == value : read == static_cast<std::uint8_t>(~value), "EEPROM byte");
         ExpectRequests({Frame({kCmdEepromWrite, first, second, value}), Frame({kCmdEepromRead, first, second})});
       }},
      {"Pages",
       [this] {
         // Pages 0 to 6; page 7 is read-only, and a write to it would be refused.
         const std::uint8_t page = static_cast<std::uint8_t>(Below(7));
         const Bytes data = RandomBytes(4);
         ExpectResult(AT88RF256_12_WritePage(data.data(), page), TAVOR32_OK);
         Bytes read(4, 0);
         ExpectResult(AT88RF256_12_ReadPage(read.data(), page), TAVOR32_OK);
         Expect(read == data, "page read back");
         Bytes request{kCmdWritePage, static_cast<std::uint8_t>(page << 4 | 0x08)};
         request.insert(request.end(), data.begin(), data.end());
         const Bytes read_request = Frame({kCmdReadPage, static_cast<std::uint8_t>(page << 4 | 0x04)});
         // A page write is one request, while a page read asks twice. For page 3 the address bytes
         // are 0x38 once and then 0x34 two times.
         ExpectRequests({Frame(request), read_request, read_request});
       }},
      {"ReadData",
       [this] {
         Bytes all(32, 0);
         ExpectResult(AT88RF256_12_ReadData(all.data(), 0, 32), TAVOR32_OK);
         // Compared with the device's state, since the pages hold whatever earlier operations
         // wrote and page 7 has a fixed content.
         const DeviceState state = sim_->Snapshot();
         for (std::size_t page = 0; page < 8; ++page) {
           Expect(std::equal(state.at88.pages[page].begin(), state.at88.pages[page].end(), all.begin() + 4 * page),
                  "page " + std::to_string(page));
         }
         // 32 bytes are eight pages of four, and each page is asked for twice.
         ExpectRequestCount(16);
       }},
      {"TiRead",
       [this] {
         const InjectedFault* fault = MaybeFault(kCmdTiRead);
         // A fill value that shows whether a failed call touched the caller's buffer; the type
         // byte below serves the same end.
         Bytes block(10, 0xEE);
         std::uint8_t type = 0xEE;
         const std::int16_t want = Outcome(fault, true, TAVOR32_OK);
         ExpectResult(TI0036_Read(block.data(), &type), want);
         const DeviceState state = sim_->Snapshot();
         if (want == TAVOR32_OK) {
           Expect(std::equal(block.begin(), block.end(), state.ti.block.begin()) && type == state.ti.type, "TI block");
         } else {
           Expect(block == Bytes(10, 0xEE) && type == 0xEE, "TI block written on failure");
         }
         ExpectRequests({Frame({kCmdTiRead})});
       }},
      {"TiReadRom",
       [this] {
         Bytes block(10, 0);
         ExpectResult(TI0034_ReadRom(block.data(), 3), TAVOR32_OK);
         ExpectRequestCount(2);
       }},
      {"TiCrc",
       [this] {
         // From 0 to 16 bytes, so the empty input, whose CRC is 0, comes up as well.
         const std::uint8_t count = static_cast<std::uint8_t>(Below(17));
         const Bytes data = RandomBytes(count);
         std::uint8_t first = 0;
         std::uint8_t second = 0;
         const InjectedFault* fault = MaybeFault(kCmdTiCrc);
         const std::int16_t want = Outcome(fault, true, TAVOR32_OK);
         ExpectResult(TI0036_CalCRC16(data.data(), count, &first, &second), want);
         const std::uint16_t crc = Crc16Kermit(std::span<const std::uint8_t>(data));
         // The low byte comes first: a CRC of 0x2189 must arrive as 0x89 in first and 0x21 in
         // second.
         if (want == TAVOR32_OK) Expect(first == (crc & 0xFF) && second == (crc >> 8), "CRC bytes");
         Bytes request{kCmdTiCrc, count};
         request.insert(request.end(), data.begin(), data.end());
         ExpectRequests({Frame(request)});
       }},
      {"Em4100",
       [this] {
         std::array<std::uint8_t, 4> code{};
         ExpectResult(EM4100_ReadRom(code.data()), TAVOR32_OK);
         Expect(code == sim_->Snapshot().em4100_code, "EM4100 code");
         ExpectRequests({Frame({kCmdEm4100Read})});
       }},
      {"Blocks",
       [this] {
         const std::uint8_t block = static_cast<std::uint8_t>(Below(8));
         Bytes data = RandomBytes(4);
         // 2 writes the block and 3 reads it. The four leading arguments are random here and zero
         // in the read, because neither the result nor the number of requests may depend on them.
         ExpectResult(Command57(random_(), random_(), random_(), random_(), 2, block, data.data()), TAVOR32_OK_ZERO);
         Bytes read(4, 0);
         ExpectResult(Command57(0, 0, 0, 0, 3, block, read.data()), TAVOR32_OK_ZERO);
         Expect(read == data, "block read back");
         ExpectRequestCount(2);
       }},
      {"Version",
       [this] {
         const InjectedFault* fault = MaybeFault(kCmdVersion);
         std::array<std::uint8_t, 7> version{};
         // The fill shows how far the call writes: on success five characters with the sixth byte
         // left alone, on failure all seven bytes.
         version.fill(0xEE);
         const std::int16_t want = Outcome(fault, true, TAVOR32_OK);
         ExpectResult(GetRfRwVersion_1(version.data()), want);
         if (want == TAVOR32_OK) {
           Expect(std::equal(version.begin(), version.begin() + 5, sim_->Snapshot().reader_version.begin()) &&
                      version[5] == 0xEE,
                  "reader version");
         } else {
           Expect(version == kNotConnected, "fallback version text");
         }
         ExpectRequests({Frame({kCmdVersion})});
       }},
      {"CardImage",
       [this] {
         Bytes image(2049, 0);
         ExpectResult(AT88RF256_12_ReadDataCard(image.data()), TAVOR32_OK);
         const DeviceState state = sim_->Snapshot();
         // Compares as many bytes as the device's image has; whatever follows in the buffer is
         // left out.
         Expect(std::equal(state.card_image.begin(), state.card_image.end(), image.begin()), "card image");
         ExpectRequests({Frame({kCmdCardImage})});
       }},
      {"Magstripe",
       [this] {
         // 0 to 59 bytes, 59 being the most the card stores. The loop below replaces the end mark,
         // because a write containing it would be refused.
         Bytes data = RandomBytes(Below(60));
         for (auto& byte : data) {
           if (byte == kMagEndMark) byte = 0x30;
         }
         Bytes written = data;
         // At least one byte, so that an empty write still passes a pointer to real storage; the
         // count handed over stays 0.
         written.resize(std::max<std::size_t>(data.size(), 1));
         ExpectResult(MG_CardWrite(written.data(), static_cast<std::uint8_t>(data.size())), TAVOR32_OK);
         Bytes read(60, 0);
         // 0xEE is more than the 59 bytes a card can hold, so a count that was not set cannot
         // match.
         std::uint8_t count = 0xEE;
         ExpectResult(MG_CardRead(read.data(), &count), TAVOR32_OK);
         Expect(count == data.size() && std::equal(data.begin(), data.end(), read.begin()), "magnetic data");
         ExpectResult(MG_CLE(), TAVOR32_OK);
         // clear + write, clear + read, clear
         ExpectRequestCount(5);
       }},
  };
}

// Runs random operations until enough exchanges are recorded, with open cycles spaced by calls and
// vanishing devices and samples spaced by exchanges. Returns the process's exit status.
int Soak::Run(std::size_t exchanges) {
  const auto start = Clock::now();
  const std::vector<Op> ops = Ops();
  if (AT88RF256_12_OpenCommPort(1) != TAVOR32_OK) {
    std::fprintf(stderr, "soak: the simulator's port did not open\n");
    return 1;
  }
  std::size_t baseline_fds = 0;
  long baseline_rss = 0;
  long max_rss = 0;
  std::size_t max_fds = 0;
  std::size_t next_sample = kWarmUpExchanges;
  std::size_t next_vanish = kVanishEvery;
  std::printf("%10s %8s %8s\n", "exchanges", "fds", "rss_kb");
  while (exchanges_ < exchanges && failures_ < 100) {
    const Op& op = ops[Below(ops.size())];
    current_ = op.name;
    ++calls_;
    ++counts_[op.name];
    op.run();
    if (calls_ % kCycleEvery == 0) OpenCycle();
    // At least, not equal: one operation can add many exchanges, as "ReadData" does with 16, and
    // step over the exact number.
    if (exchanges_ >= next_vanish) {
      VanishCycle();
      next_vanish += kVanishEvery;
    }
    if (exchanges_ >= next_sample) {
      const std::size_t fds = OpenDescriptors();
      const long rss = ResidentKb();
      // The first sample after the warm-up is the baseline. Samples are taken between operations,
      // when the port is open, so they all count the same set of descriptors.
      if (baseline_fds == 0) {
        baseline_fds = fds;
        baseline_rss = rss;
      }
      max_fds = std::max(max_fds, fds);
      max_rss = std::max(max_rss, rss);
      std::printf("%10zu %8zu %8ld\n", exchanges_, fds, rss);
      std::fflush(stdout);
      // Advances from the planned mark and not from the current count, so the samples stay near
      // 2000, 7000, 12000 and do not drift.
      next_sample += kSampleEvery;
    }
  }
  // With the port closed the final count is expected to be below the baseline. It is printed and
  // takes no part in the verdict.
  AT88RF256_12_CloseCommPort();
  const std::size_t end_fds = OpenDescriptors();
  const long end_rss = ResidentKb();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("calls %zu, exchanges %zu, faults injected %zu (%zu waited out a time-out), open/close cycles %zu, "
              "vanished devices %zu\n",
              calls_, exchanges_, faults_injected_, slow_faults_, open_cycles_, vanishes_);
  for (const auto& [name, count] : counts_) std::printf("  %-12s %zu\n", name.c_str(), count);
  std::printf("descriptors: baseline %zu, max %zu, end %zu (port closed)\n", baseline_fds, max_fds, end_fds);
  std::printf("resident memory: baseline %ld kB, max %ld kB, end %ld kB\n", baseline_rss, max_rss, end_rss);
  std::printf("time %.1f s, %.0f exchanges/s\n", seconds, exchanges_ / seconds);
  // The maximum includes the baseline, so a difference can only mean growth. A run that ends
  // before the warm-up takes no sample, leaves both baselines at 0 and skips these two checks.
  if (baseline_fds != 0 && max_fds != baseline_fds) Fail("open descriptors grew");
  // Judges the highest sample, so growth that was given back later still counts. Exactly 2048 kB
  // more is allowed.
  if (baseline_rss != 0 && max_rss - baseline_rss > kRssGrowthLimitKb) Fail("resident memory grew");
  std::printf("%s: %zu failed checks\n", failures_ == 0 ? "PASS" : "FAIL", failures_);
  return failures_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t exchanges = 100000;
  std::uint32_t seed = 1;
  bool slow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value fails this test and ends at the usage message with exit
    // status 2, apart from the 1 of a failed run.
    if (arg == "--exchanges" && i + 1 < argc) {
      exchanges = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--slow-faults") {
      slow = true;
    } else {
      std::fprintf(stderr, "usage: %s [--exchanges N] [--seed S] [--slow-faults]\n", argv[0]);
      return 2;
    }
  }
  // Only the simulator's pty may ever be opened; the other ports cannot exist.
  for (int port = 2; port <= 4; ++port) {
    const std::string variable = "TAVOR32_COM" + std::to_string(port);
    // The open cycle relies on this: its attempt at port 2 must fail, even if the caller's
    // environment names a real device there.
    setenv(variable.c_str(), ("/nonexistent/tavor32/COM" + std::to_string(port)).c_str(), 1);
  }
  // The constructor starts the simulator and sets the variable for port 1, so the port can be
  // opened as soon as Run begins.
  Soak soak(seed, slow);
  return soak.Run(exchanges);
}
