// SPDX-License-Identifier: Apache-2.0
// Readers behind the network, against a real serial server: ser2net in front
// of the simulator's pseudo-terminal, over rfc2217:// and socket://; and
// against the simulator's own network host (tavor-sim --listen).
//
// Each command runs twice at once, on two simulators in the same state: once
// over the network and once on a local port. Both must give the same result,
// the same output, the same request bytes on the device's line and the same
// device state afterwards: the network is invisible to the protocol.
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network_host.h"
#include "ser2net.h"
#include "reader_handle.h"
#include "sim_fixture.h"
#include "tavor32.h"

namespace {

using tavor32::sim::DeviceHost;
using tavor32::sim::DeviceState;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using tavor32::test::Ser2net;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The speed the server's line starts at unless a test asks otherwise, and the one most suites open
// with; the speed tests set it against kModuleBaud to see which side decided.
constexpr std::uint32_t kTagBaud = 2400;
constexpr std::uint32_t kModuleBaud = 9600;
// 0xFF is Telnet's escape byte (IAC), so RFC 2217 sends a data byte 0xFF doubled. A missed
// doubling or undoubling changes or loses exactly these bytes, which is why the cases below are
// full of them.
constexpr std::uint8_t kFF = 0xFF;

// Whole milliseconds, rounded down: 499.9 ms counts as 499 and still passes a limit of 500.
milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

using tavor32::test::Reader;
using tavor32::test::OpenHandle;

// What a call gave: its result, what it wrote to its outputs, and the status
// byte of the last reply.
struct Outcome {
  int16_t result = 0;
  Bytes output;
  // -1 means the status was not asked for. It lies outside a byte's range of 0 to 255, so it can't
  // be mistaken for a real status.
  int16_t status = -1;
};

using Setup = std::function<void(DeviceHost&)>;
using Call = std::function<Outcome(tavor32_reader*)>;

// The setup and the call both run once for each of the two simulators, and the two calls run at
// the same time on different threads. A call must therefore keep its buffers local, and a setup
// must give both devices the same state.
struct Case {
  std::string name;
  Setup setup;
  Call call;
  int16_t expected = TAVOR32_OK;
};

// Leaves the status at -1 on both sides, so the status comparison says nothing for these cases. A
// case that cares about it builds its own Outcome, as page_read in FramesWithFF does.
Outcome Result(int16_t result, Bytes output = {}) { return Outcome{result, std::move(output), -1}; }

// The device state that commands change, as text, for comparing two
// simulators.
std::string Summary(const DeviceState& state) {
  std::ostringstream out;
  // The cast prints numbers, as a stream would write a byte as a character. The bar closes each
  // range, so a byte that moves to the next range shows: {1,2},{} gives "1 2 | | " but {1},{2}
  // gives "1 | 2 | ".
  const auto bytes = [&](const auto& range) {
    for (const auto byte : range) out << int(byte) << ' ';
    out << "| ";
  };
  for (const auto& page : state.at88.pages) bytes(page);
  out << "lock " << int(state.at88.lock) << " disabled " << state.at88.disabled << " | ";
  bytes(state.at88.config);
  bytes(state.at88.password);
  // Written with its location, so the same value stored at another address gives another text:
  // location 0x01FF holding 0xFF reads "511=255".
  for (const auto& [location, value] : state.eeprom) out << location << '=' << int(value) << ' ';
  for (const auto& block : state.blocks) bytes(block);
  bytes(state.ti.block);
  bytes(state.mag_data);
  // The count tells a beep sent twice from one sent once, which the last value alone would not.
  out << "beeps " << state.beeps << " last " << int(state.last_beep) << " powered " << state.powered;
  return out.str();
}

// Takes the bytes alone; the speed recorded with each request is left to the tests that are about
// speed.
std::vector<Bytes> RequestBytes(const DeviceHost& sim) {
  std::vector<Bytes> requests;
  for (const auto& request : sim.Requests()) requests.push_back(request.bytes);
  return requests;
}

Bytes Image() {
  Bytes image(2048);
  // 7 is odd, so 256 neighbouring bytes are all different and a dropped or doubled byte shifts
  // everything after it visibly. 0xFF comes up too, first at index 36 (36 * 7 + 3 = 255) and then
  // every 256 bytes, eight times in all.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

// --- The command table ---------------------------------------------------
// 0xFF wherever a command carries data bytes, in both directions.

template <std::size_t N>
Outcome WithOutput(tavor32_reader* r, int16_t (*call)(tavor32_reader*, uint8_t*)) {
  // Zeroed, so that a call that fails without writing still leaves the same defined bytes on both
  // sides; the whole buffer is compared, whatever the result.
  std::array<uint8_t, N> out{};
  const int16_t result = call(r, out.data());
  return Result(result, Bytes(out.begin(), out.end()));
}

// The names serve twice: Params picks cases by them, and they end up in the test names, so they
// must be unique and hold only letters, digits and underscores.
std::vector<Case> Commands() {
  // A setup that does nothing rather than an empty function: RunBoth calls it unconditionally, and
  // calling an empty std::function throws.
  const Setup none = [](DeviceHost&) {};
  return {
      {"beep", none, [](auto r) { return Result(tavor32_beep(r, kFF)); }},
      {"power_on", none, [](auto r) { return Result(tavor32_power_on(r)); }},
      {"power_off", none, [](auto r) { return Result(tavor32_power_off(r)); }},
      {"eeprom_write", none, [](auto r) { return Result(tavor32_eeprom_write(r, 0x01, kFF, kFF)); }},
      {"eeprom_read", [](DeviceHost& s) { s.Edit([](auto& d) { d.eeprom[0x01FF] = kFF; }); },
       [](auto r) {
         // The two address bytes 0x01 and 0xFF name location 0x01FF, which the setup filled, so
         // 0xFF travels in the request as well as in the reply.
         uint8_t value = 0;
         const int16_t result = tavor32_eeprom_read(r, 0x01, kFF, &value);
         return Result(result, {value});
       }},
      {"reader_version", [](DeviceHost& s) { s.Edit([](auto& d) { d.reader_version = {kFF, 'V', kFF, '.', '2'}; }); },
       [](auto r) { return WithOutput<5>(r, tavor32_reader_version); }},
      {"page_write", none,
       [](auto r) {
         // Two 0xFF side by side and one alone: escaped for Telnet, these four bytes become FF FF
         // FF FF 00 FF FF, and the far end must make four of them again.
         const uint8_t page[4] = {kFF, kFF, 0x00, kFF};
         return Result(tavor32_page_write(r, 2, page));
       }},
      {"page_read", [](DeviceHost& s) { s.Edit([](auto& d) { d.at88.pages[3] = {kFF, kFF, kFF, kFF}; }); },
       [](auto r) {
         uint8_t page[4] = {};
         const int16_t result = tavor32_page_read(r, 3, page);
         return Result(result, Bytes(page, page + 4));
       }},
      {"data_write", none,
       [](auto r) {
         // Ten bytes are two and a half pages of four, so the write doesn't end on a page
         // boundary. What became of the pages is compared through Summary.
         const uint8_t data[10] = {kFF, 1, kFF, 3, 4, kFF, kFF, 7, 8, kFF};
         return Result(tavor32_data_write(r, 1, data, sizeof data));
       }},
      {"data_read",
       [](DeviceHost& s) {
         s.Edit([](auto& d) {
           d.at88.pages[4] = {kFF, 0x10, kFF, 0x20};
           d.at88.pages[5] = {kFF, kFF, 0x30, 0x40};
         });
       },
       [](auto r) {
         // One byte less than the two pages the setup fills, so the read ends inside page 5.
         uint8_t data[7] = {};
         const int16_t result = tavor32_data_read(r, 4, data, sizeof data);
         return Result(result, Bytes(data, data + sizeof data));
       }},
      {"rom_read", none, [](auto r) { return WithOutput<4>(r, tavor32_rom_read); }},
      {"lock_write", none, [](auto r) { return Result(tavor32_lock_write(r, 0x7F)); }},
      {"config_write", none,
       [](auto r) {
         const uint8_t config[3] = {kFF, 0x01, kFF};
         return Result(tavor32_config_write(r, config));
       }},
      {"password_write", none,
       [](auto r) {
         const uint8_t password[4] = {kFF, kFF, kFF, kFF};
         return Result(tavor32_password_write(r, password));
       }},
      {"password_check", [](DeviceHost& s) { s.Edit([](auto& d) { d.at88.password = {kFF, 0, kFF, 1}; }); },
       [](auto r) {
         // The same four bytes the setup stores, as this case expects TAVOR32_OK.
         const uint8_t password[4] = {kFF, 0, kFF, 1};
         return Result(tavor32_password_check(r, password));
       }},
      {"chip_disable", none, [](auto r) { return Result(tavor32_chip_disable(r)); }},
      {"card_image_read", [](DeviceHost& s) { s.Edit([](auto& d) { d.card_image = Image(); }); },
       [](auto r) {
         // The longest reply in the table, so the one most likely to be split over several network
         // reads.
         Bytes image(2048);
         const int16_t result = tavor32_card_image_read(r, image.data(), nullptr, nullptr);
         return Result(result, image);
       }},
      {"ti_write", none,
       [](auto r) {
         const uint8_t block[10] = {kFF, 1, 2, kFF, 4, 5, 6, kFF, kFF, 9};
         uint8_t reply = 0;
         // The reply byte goes into the output, so it is compared along with the result.
         const int16_t result = tavor32_ti_write(r, block, &reply);
         return Result(result, {reply});
       }},
      {"ti_read",
       [](DeviceHost& s) {
         s.Edit([](auto& d) { d.ti.block = tavor32::sim::TiBlockWithCrc({kFF, kFF, 1, 2, kFF, 3, 4, kFF}); });
       },
       [](auto r) {
         uint8_t block[10] = {};
         uint8_t type = 0;
         const int16_t result = tavor32_ti_read(r, block, &type);
         // Both outputs are joined, the ten block bytes first and the type last, so one comparison
         // covers them.
         Bytes output(block, block + 10);
         output.push_back(type);
         return Result(result, output);
       }},
      {"ti_crc", none,
       [](auto r) {
         const uint8_t data[5] = {kFF, kFF, 0x01, kFF, 0x02};
         uint8_t crc[2] = {};
         const int16_t result = tavor32_ti_crc(r, data, sizeof data, crc);
         return Result(result, Bytes(crc, crc + 2));
       }},
      {"ti_read_checked", none,
       [](auto r) {
         uint8_t block[10] = {};
         const int16_t result = tavor32_ti_read_checked(r, block, 3);
         return Result(result, Bytes(block, block + 10));
       }},
      {"em4100_read", [](DeviceHost& s) { s.Edit([](auto& d) { d.em4100_code = {kFF, kFF, 0x00, kFF}; }); },
       [](auto r) { return WithOutput<4>(r, tavor32_em4100_read); }},
      {"block_write", none,
       [](auto r) {
         const uint8_t data[4] = {kFF, 0x01, kFF, kFF};
         return Result(tavor32_block_write(r, 3, data));
       }},
      {"block_read", [](DeviceHost& s) { s.Edit([](auto& d) { d.blocks[5] = {kFF, 1, kFF, 3}; }); },
       [](auto r) {
         uint8_t data[4] = {};
         const int16_t result = tavor32_block_read(r, 5, data);
         return Result(result, Bytes(data, data + 4));
       }},
      {"mag_clear", none, [](auto r) { return Result(tavor32_mag_clear(r)); }},
      {"mag_read", [](DeviceHost& s) { s.Edit([](auto& d) { d.mag_data = {'1', kFF, '2', kFF}; }); },
       [](auto r) {
         uint8_t data[64] = {};
         size_t length = 0;
         const int16_t result = tavor32_mag_read(r, data, sizeof data, &length);
         // Only the length reported is kept. It starts at 0, so a call that fails before setting
         // it gives an empty output rather than the unused rest of the buffer.
         return Result(result, Bytes(data, data + length));
       }},
      {"mag_write", none,
       [](auto r) {
         const uint8_t data[5] = {'A', kFF, 'B', kFF, kFF};
         return Result(tavor32_mag_write(r, data, sizeof data));
       }},
  };
}

// Frames with 0xFF in each position a frame has, both ways.
std::vector<Case> FramesWithFF() {
  // Keeps the last reply's status as well: in ReplyStatus the refusal's own code, 0xFF, must come
  // through the network unchanged, not just the fact of a refusal.
  const auto page_read = [](auto r) {
    uint8_t page[4] = {};
    const int16_t result = tavor32_page_read(r, 3, page);
    return Outcome{result, Bytes(page, page + 4), tavor32_last_status(r)};
  };
  const auto script = [](Fault fault) {
    // The fault is copied into the setup, which runs long after this function has returned. It is
    // tied to the page read command, so a case that uses it must call page_read to meet it.
    return [fault](DeviceHost& s) { s.Script(tavor32::sim::kCmdReadPage, 1, fault); };
  };
  return {
      // 53 02 0B FF 0A
      {"RequestPayload", [](DeviceHost&) {}, [](auto r) { return Result(tavor32_beep(r, kFF)); }},
      // 53 02 0B F2 FF: the sum
      {"RequestSum", [](DeviceHost&) {}, [](auto r) { return Result(tavor32_beep(r, 0xF2)); }},
      {"ReplyPayload", [](DeviceHost& s) { s.Edit([](auto& d) { d.at88.pages[3] = {kFF, kFF, kFF, kFF}; }); },
       page_read},
      // status 01 + FE = FF: the reply's sum
      {"ReplySum", [](DeviceHost& s) { s.Edit([](auto& d) { d.at88.pages[3] = {0xFE, 0, 0, 0}; }); }, page_read},
      {"ReplyStatus", script(Fault{FaultKind::kStatus, kFF, {}}), page_read, TAVOR32_ERR_REFUSED},
      {"ReplyLengthByte", script(Fault{FaultKind::kLengthByte, kFF, {}}), page_read, TAVOR32_ERR_COMM},
      {"BeforeTheStart", script(Fault{FaultKind::kJunkBefore, 0, {kFF, kFF, kFF}}), page_read},
      {"EveryPayloadByte",
       script(Fault{FaultKind::kPayload, 0, {0x01, kFF, kFF, kFF, kFF}}), page_read},
  };
}

// Where the network side's server comes from.
enum class Front {
  kRfc2217,    // ser2net, rfc2217://
  // A bare byte stream that carries no line settings, so the server must already be started at the
  // speed the device is to be spoken to.
  kSocket,     // ser2net, socket://
  kSimulator,  // the simulator's own network host, rfc2217://
};

// Runs `test` on a fresh simulator behind ser2net and, at the same time, on
// a local one, and checks that both agree.
class NetworkTest : public ::testing::Test {
 protected:
  // Shared by the simulator behind the server and the local one, so that both keep the same timing
  // and differ only in the way to them.
  static SimulatorOptions Options() {
    SimulatorOptions options;
    options.pacing = true;
    return options;
  }

  void SetUp() override {
    if (Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
  }

  // The simulator behind the server, and the server.
  void StartServer(std::uint32_t line_baud = kTagBaud, SimulatorOptions options = Options()) {
    // The simulator comes first, as the server is given the path of its pseudo-terminal. A second
    // call in the same test replaces both, and with them the recorded requests and the device
    // state.
    sim_ = std::make_unique<Simulator>(options);
    server_ = std::make_unique<Ser2net>(sim_->Path(), line_baud);
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }

  // The device behind `front` and its port string.
  std::pair<DeviceHost*, std::string> StartFront(Front front, std::uint32_t line_baud) {
    if (front == Front::kSimulator) {
      // Port 0 lets the system choose a free port, so the URL is known only once the host exists.
      // No line speed is passed on this branch: the client sets it over RFC 2217.
      network_host_ = std::make_unique<tavor32::sim::NetworkHost>(tavor32::sim::ListenAddress{"127.0.0.1", 0}, Options());
      return {network_host_.get(), network_host_->Url()};
    }
    StartServer(line_baud);
    return {sim_.get(), front == Front::kSocket ? server_->RawUrl() : server_->RfcUrl()};
  }

  // Sets up both devices before either is opened, runs the call on both at once, and compares only
  // when both have ended. The fixture owns the device behind the network; the local one lives in
  // this function.
  void RunBoth(const Case& test, Front front, std::uint32_t baud) {
    // These two names are handed to run as arguments, because a C++17 lambda can't capture
    // structured bindings.
    const auto [remote, url] = StartFront(front, baud);
    ASSERT_NE(remote, nullptr);
    Simulator local(Options());
    test.setup(*remote);
    test.setup(local);
    const auto run = [&](DeviceHost& sim, const std::string& port) {
      int16_t opened = 0;
      const Reader reader = OpenHandle(port, baud, &opened);
      EXPECT_EQ(opened, TAVOR32_OK) << port;
      // A failed open becomes the outcome itself, so it shows in the comparisons below and the
      // call never gets a null reader.
      if (!reader) return Outcome{opened, {}, -1};
      Outcome outcome = test.call(reader.get());
      // A command that waits for no answer may return before the device has
      // taken in all of it.
      sim.WaitForRequests(1, milliseconds(2000));
      return outcome;
    };
    // With std::launch::async the local side starts on its own thread at once. The default policy
    // may put it off until get(), and the two sides would then run one after the other.
    auto local_side = std::async(std::launch::async, [&] { return run(local, local.Path()); });
    const Outcome network = run(*remote, url);
    // Waits for the local side. The records and states may be compared only after this, when
    // neither call is running any more.
    const Outcome here = local_side.get();
    EXPECT_EQ(network.result, test.expected);
    // With the check above, this holds the local side to the expected result as well.
    EXPECT_EQ(network.result, here.result);
    EXPECT_EQ(network.output, here.output);
    EXPECT_EQ(network.status, here.status);
    EXPECT_EQ(RequestBytes(*remote), RequestBytes(local));
    // Two empty records would be equal and prove nothing, so at least one request must have
    // reached the device. A case whose call sends nothing fails here.
    EXPECT_FALSE(RequestBytes(*remote).empty());
    EXPECT_EQ(Summary(remote->Snapshot()), Summary(local.Snapshot()));
  }

  // Members are destroyed in reverse order, so the server goes before the simulator whose
  // pseudo-terminal it holds open. Keep this order.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<Ser2net> server_;
  std::unique_ptr<tavor32::sim::NetworkHost> network_host_;
};

// --- Every command, over RFC 2217 at both speeds --------------------------

struct CommandParam {
  // Held by value: the tables the parameters are built from are temporaries that are gone before
  // the tests run.
  Case test;
  Front front;
  std::uint32_t baud;
};

class NetworkCommandTest : public NetworkTest, public ::testing::WithParamInterface<CommandParam> {};

TEST_P(NetworkCommandTest, SameAsOnALocalPort) { RunBoth(GetParam().test, GetParam().front, GetParam().baud); }

// An empty `only` takes every case. Otherwise a case is kept if its name is listed, in the order
// of the table and not of the list.
std::vector<CommandParam> Params(const std::vector<Case>& cases, Front front, std::uint32_t baud,
                                 const std::vector<std::string>& only = {}) {
  std::vector<CommandParam> params;
  for (const Case& test : cases) {
    if (!only.empty() && std::find(only.begin(), only.end(), test.name) == only.end()) continue;
    params.push_back({test, front, baud});
  }
  return params;
}

// Gives names such as "Rfc22172400_beep". Within one suite the names must differ, which here rests
// on the case names.
const auto kParamName = [](const auto& info) {
  const char* front = info.param.front == Front::kSocket ? "Socket" : info.param.front == Front::kRfc2217 ? "Rfc2217" : "Sim";
  return front + std::to_string(info.param.baud) + "_" + info.param.test.name;
};

// The same test is instantiated several times, so each instantiation needs a prefix of its own.
INSTANTIATE_TEST_SUITE_P(Rfc2217Tags, NetworkCommandTest, ::testing::ValuesIn(Params(Commands(), Front::kRfc2217, kTagBaud)),
                         kParamName);
INSTANTIATE_TEST_SUITE_P(Rfc2217Module, NetworkCommandTest,
                         ::testing::ValuesIn(Params(Commands(), Front::kRfc2217, kModuleBaud)), kParamName);
// A selection rather than the whole table: short and long replies, reads and writes, over a
// connection without Telnet escaping, where 0xFF must pass as it is.
INSTANTIATE_TEST_SUITE_P(Socket, NetworkCommandTest,
                         ::testing::ValuesIn(Params(Commands(), Front::kSocket, kTagBaud,
                                                    {"beep", "eeprom_read", "page_write", "page_read", "data_write",
                                                     "ti_read_checked", "em4100_read", "card_image_read"})),
                         kParamName);
// RunBoth starts the server at the speed it opens with, so the line runs at 9600 here although the
// socket can't ask for it.
INSTANTIATE_TEST_SUITE_P(SocketModule, NetworkCommandTest,
                         ::testing::ValuesIn(Params(Commands(), Front::kSocket, kModuleBaud, {"mag_read", "mag_write"})),
                         kParamName);
INSTANTIATE_TEST_SUITE_P(FF, NetworkCommandTest, ::testing::ValuesIn(Params(FramesWithFF(), Front::kRfc2217, kTagBaud)),
                         kParamName);
// The simulator's own network host, as tavor-sim --listen serves it.
INSTANTIATE_TEST_SUITE_P(SimTags, NetworkCommandTest, ::testing::ValuesIn(Params(Commands(), Front::kSimulator, kTagBaud)),
                         kParamName);
INSTANTIATE_TEST_SUITE_P(SimModule, NetworkCommandTest,
                         ::testing::ValuesIn(Params(Commands(), Front::kSimulator, kModuleBaud)), kParamName);
INSTANTIATE_TEST_SUITE_P(SimFF, NetworkCommandTest,
                         ::testing::ValuesIn(Params(FramesWithFF(), Front::kSimulator, kTagBaud)), kParamName);

// --- Line speed, purges, faults -------------------------------------------

TEST_F(NetworkTest, TheSpeedSetOverRfc2217ReachesThePty) {
  StartServer(kTagBaud);
  // Each speed differs from the one before, and the first from the 2400 the server started with,
  // so no round passes on a speed left over.
  for (const std::uint32_t baud : {kModuleBaud, kTagBaud, kModuleBaud}) {
    // Without this the second round would count two requests and look at the first round's.
    sim_->ClearRecord();
    const Reader reader = OpenHandle(server_->RfcUrl(), baud);
    ASSERT_TRUE(reader);
    EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
    ASSERT_EQ(sim_->Requests().size(), 1u);
    // The speed recorded with the request, then the line's speed now: the change must have come
    // before the bytes and must still hold.
    EXPECT_EQ(sim_->Requests()[0].baud, baud);
    EXPECT_EQ(sim_->Baud(), baud);
  }
}

TEST_F(NetworkTest, OverSocketTheServerKeepsItsOwnSpeed) {
  StartServer(kTagBaud);
  // Opened at 9600 on purpose while the server's line runs at 2400: the open succeeds, and the
  // device still sees 2400.
  const Reader reader = OpenHandle(server_->RawUrl(), kModuleBaud);
  ASSERT_TRUE(reader);
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
  EXPECT_EQ(sim_->Requests().at(0).baud, kTagBaud);
}

// The reply starts as soon as the request is off the line (paced, no
// processing time), or even at once (unpaced): the purges never cost it.
TEST_F(NetworkTest, AReplyThatFollowsAtOnceIsNeverPurged) {
  for (const bool pacing : {true, false}) {
    SimulatorOptions options;
    options.pacing = pacing;
    options.processing_delay = std::chrono::microseconds(0);
    // A fresh simulator in each round, so the beep count at the end starts from 0 both times.
    StartServer(kModuleBaud, options);
    const Reader reader = OpenHandle(server_->RfcUrl(), kModuleBaud);
    ASSERT_TRUE(reader);
    for (int i = 0; i < 40; ++i) {
      // Reads go round pages 0 to 7, each followed by a beep, so a reply lost or left over from
      // one command would upset the next.
      uint8_t page[4] = {};
      ASSERT_EQ(tavor32_page_read(reader.get(), static_cast<uint8_t>(i % 8), page), TAVOR32_OK)
          << "pacing " << pacing << ", read " << i;
      ASSERT_EQ(tavor32_beep(reader.get(), static_cast<uint8_t>(i)), TAVOR32_OK) << "pacing " << pacing;
    }
    // One beep for each of the 40 passes: none lost and none sent twice.
    EXPECT_EQ(sim_->Snapshot().beeps, 40u);
  }
}

TEST_F(NetworkTest, AServerThatStopsMidReplyIsGone) {
  StartServer(kModuleBaud);
  const Reader reader = OpenHandle(server_->RfcUrl(), kModuleBaud);
  ASSERT_TRUE(reader);
  Bytes image(2048);
  // Atomic, as the progress function stores to it while the killer thread reads it.
  std::atomic<uint32_t> received{0};
  // A lambda without captures, since the library takes a plain function pointer. Its state comes
  // through `user`, which must be the address of `received`, as passed below.
  const tavor32_progress_fn progress = [](void* user, uint32_t done, uint32_t) {
    static_cast<std::atomic<uint32_t>*>(user)->store(done);
  };
  std::atomic<Clock::time_point> killed{};
  // Killed once part of the image has come (it takes 2.1 s at 9600 baud).
  std::thread killer([&] {
    // If no progress is ever reported, the server is killed after 10 s all the same, so the join
    // below can't hang on this loop.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (received.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    // Taken before the kill, so the time measured below includes the kill itself.
    killed = Clock::now();
    server_->Kill();
  });
  const int16_t result = tavor32_card_image_read(reader.get(), image.data(), progress, &received);
  // Taken before the join, so that waiting for the killer thread isn't counted as the library's
  // delay.
  const auto ended = Clock::now();
  killer.join();
  EXPECT_EQ(result, TAVOR32_ERR_GONE);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(ended - killed.load()).count(), 1000);
  // A reader whose server has gone stays gone: the next command must fail with the same code, and
  // quickly, rather than wait for a reply.
  const auto start = Clock::now();
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_ERR_GONE);
  EXPECT_LT(Since(start).count(), 500);
}

TEST_F(NetworkTest, TheLegacyFaceReadsTheVariable) {
  StartServer(kTagBaud);
  sim_->Edit([](auto& d) { d.at88.pages[2] = {kFF, 0x12, kFF, 0x34}; });
  // Must be set before the open below, which finds the port through it: port 1 is TAVOR32_COM1.
  setenv("TAVOR32_COM1", server_->RfcUrl().c_str(), 1);
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  uint8_t page[4] = {};
  EXPECT_EQ(AT88RF256_12_ReadPage(page, 2), TAVOR32_OK);
  EXPECT_EQ(Bytes(page, page + 4), (Bytes{kFF, 0x12, kFF, 0x34}));
  uint8_t written[4] = {kFF, kFF, 1, 2};
  EXPECT_EQ(AT88RF256_12_WritePage(written, 1), TAVOR32_OK);
  // Looked up in the device itself and not read back over the network, so an error made alike in
  // both directions can't cancel out.
  EXPECT_EQ(sim_->Snapshot().at88.pages[1], (std::array<uint8_t, 4>{kFF, kFF, 1, 2}));
  EXPECT_EQ(AT88RF256_12_CloseCommPort(), TAVOR32_OK);
  ASSERT_EQ(MG_OpenCommPort(1), TAVOR32_OK);
  EXPECT_EQ(MG_CLE(), TAVOR32_OK);
  ASSERT_TRUE(sim_->WaitForRequests(4, milliseconds(2000)));
  // The server's line started at 2400 and the first open used the tags' speed, so 9600 here shows
  // that the second open changed it.
  EXPECT_EQ(sim_->Requests().back().baud, kModuleBaud);
  AT88RF256_12_CloseCommPort();
  // The environment belongs to the whole process; left set, it would point later tests at a server
  // that no longer exists.
  unsetenv("TAVOR32_COM1");
}

TEST_F(NetworkTest, TheLegacyFaceSeesAStoppedServerAsACommunicationFailure) {
  StartServer(kModuleBaud);
  setenv("TAVOR32_COM1", server_->RfcUrl().c_str(), 1);
  ASSERT_EQ(MG_OpenCommPort(1), TAVOR32_OK);
  // Killed once the request is out, while the image comes.
  std::thread killer([&] {
    // Gives up after 10 s and kills the server anyway, so the thread ends and can be joined even
    // if no request comes.
    sim_->WaitForRequests(1, milliseconds(10000));
    server_->Kill();
  });
  Bytes image(2048);
  // Where the reader interface tells a vanished server apart as TAVOR32_ERR_GONE, the legacy
  // functions report the plain communication error.
  EXPECT_EQ(AT88RF256_12_ReadDataCard(image.data()), TAVOR32_ERR_COMM);
  killer.join();
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_COMM);
  AT88RF256_12_CloseCommPort();
  unsetenv("TAVOR32_COM1");
}

TEST_F(NetworkTest, ACancelEndsAWaitOverTheNetwork) {
  StartServer(kModuleBaud);
  // The device stays silent to the read, so only the cancel can end the wait before its own time
  // limit.
  sim_->Script(tavor32::sim::kMagRead, 1, Fault{FaultKind::kSilence, 0, {}});
  const Reader reader = OpenHandle(server_->RfcUrl(), kModuleBaud);
  ASSERT_TRUE(reader);
  std::atomic<Clock::time_point> cancelled{};
  // Cancelled once the clear and the read are out: the 5 s wait is on.
  std::thread canceller([&] {
    sim_->WaitForRequests(2, milliseconds(10000));
    cancelled = Clock::now();
    // Called from another thread while mag_read is blocked on the same reader. The reader must
    // outlive this thread, which the join below ensures.
    tavor32_cancel(reader.get());
  });
  uint8_t data[64];
  size_t length = 0;
  EXPECT_EQ(tavor32_mag_read(reader.get(), data, sizeof data, &length), TAVOR32_ERR_CANCELLED);
  const auto ended = Clock::now();
  canceller.join();
  // Far below the 5 s wait, so a call that merely ran out of time can't pass as a cancelled one.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(ended - cancelled.load()).count(), 500);
  // The cancel ends one wait and no more: the next command on the same reader works as usual.
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
}

TEST_F(NetworkTest, AHostNameIsResolved) {
  StartServer(kTagBaud);
  // Built by hand from the port number, so that the host is a name to look up.
  const Reader reader = OpenHandle("rfc2217://localhost:" + std::to_string(server_->RfcPort()), kTagBaud);
  ASSERT_TRUE(reader);
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
}

#ifdef TAVOR_TOOL
// Built only where TAVOR_TOOL is defined; it is the path of the command-line tool, which runs as a
// separate process.
TEST_F(NetworkTest, TheToolReadsAPageOverTheNetwork) {
  StartServer(kTagBaud);
  sim_->Edit([](auto& d) { d.at88.pages[3] = {0x01, 0x02, kFF, 0x04}; });
  const std::string command = std::string(TAVOR_TOOL) + " --device " + server_->RfcUrl() + " page read 3";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  // Checked after the output has been read to its end. pclose waits for the tool and gives 0 only
  // if it exited with 0.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(output, "page 3: 01 02 FF 04\n");
}
#endif

}  // namespace
