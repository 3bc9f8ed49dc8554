// SPDX-License-Identifier: Apache-2.0
// Finding the reader with the tools: `tavor ports --probe PORT` on the
// simulated reader, a silent pty and ptys that answer something else, each
// told within its bound; `tavor ports` on this machine; and `--device auto`
// and the unnamed `--probe` over a system tree of the test's own
// (tavor-under-root), whose USB adapters and UARTs are the test's ptys.
// Only ptys of the test's own are ever probed: a named probe asks the named
// port alone, and the listing of this machine opens nothing.
#ifdef TAVOR_UNDER_ROOT

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tavor32.h>

#include "fake_system.h"
#include "silent_pty.h"
#include "simulator.h"
#include "tool_process.h"

namespace {

namespace sim = tavor32::sim;
using namespace tool_process;
using tavor32::test::FakeSystem;
using tavor32::test::UsbDevice;
using Clock = std::chrono::steady_clock;

// A request is 53, the count of bytes that follow before the sum, those bytes, and their sum. Here
// one byte, 0A, so the sum is 0A too. The beep in DeviceAutoUsesTheOneReaderFound shows it with
// two: 53 02 0B 07 12, where 0B + 07 = 12.
const Bytes kVersionQuery{0x53, 0x01, 0x0A, 0x0A};
// Both a floor and part of a ceiling: the silent probe must last at least this long, and less than
// this plus kMachineSlack. The same wait stands as "0.3 s" in the texts expected further down, so
// the two change together.
constexpr milliseconds kSilentBound{300};
// Used for ports where something answers, and only as a ceiling: with the slack the whole run must
// take less than 500 + 1500 = 2000 ms.
constexpr milliseconds kAnswerBound{500};
// What a busy machine may add to a bound: the tool's start, open, close.
constexpr milliseconds kMachineSlack{1500};

// The time is that of the whole program, from before its start to after its end, in milliseconds
// rounded down. It is therefore not the probe's own time, which ProbeMs reads from the JSON.
struct Timed {
  Outcome run;
  milliseconds took;
};

// The outcome is kept in a local first, so that the second clock reading comes after the program
// has ended. The steady clock keeps a change of the machine's time out of the result.
Timed TimedRun(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  Outcome run = RunProgram(argv);
  return {std::move(run), std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The "ms" the JSON gives for the probe of `port`.
long ProbeMs(const std::string& json) {
  std::smatch found;
  // Only the first "ms" in the text is read, so this fits a run that probes one port. Without a
  // match the result is -1, which fails the lower bound in the silent test instead of passing as a
  // quick probe.
  if (!std::regex_search(json, found, std::regex("\"ms\":([0-9]+)"))) return -1;
  return std::stol(found[1]);
}

// ---------------------------------------------------------------------------
// tavor ports --probe PORT: the named port alone
// ---------------------------------------------------------------------------

TEST(ToolProbeTest, FindsTheSimulatedReaderOnAPtyNamedExplicitly) {
  sim::Simulator reader;
  const Timed text = TimedRun({TAVOR_TOOL, "ports", "--probe", reader.Path()});
  EXPECT_EQ(text.run.code, 0) << text.run.err;
  // The named port alone.
  EXPECT_EQ(text.run.out, reader.Path() + ": reader, version 54 56 33 2E 32 \"TV3.2\"\nreader found on " +
                              reader.Path() + "\n");
  EXPECT_LT(text.took, kAnswerBound + kMachineSlack);

  const Outcome json = RunProgram({TAVOR_TOOL, "--json", "ports", "--probe", reader.Path()});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(Has(json.out, "{\"port\":\"" + reader.Path() + "\",\"result\":\"reader\",\"status\":1,")) << json.out;
  EXPECT_TRUE(Has(json.out, "\"version\":\"5456332E32\",\"version_text\":\"TV3.2\"")) << json.out;
  EXPECT_TRUE(Has(json.out, "\"readers\":[{\"port\":\"" + reader.Path() + "\"}]")) << json.out;
  // A single newline means that the whole JSON answer is one line.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;

  // Each probe sent the version query and nothing else, at the reader's speed.
  const auto requests = reader.Requests();
  // One request from the text run and one from the JSON run. A repeated query or any further
  // command would raise the count.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.bytes, kVersionQuery);
    EXPECT_EQ(request.baud, 2400u);
  }
}

TEST(ToolProbeTest, SilentPtyIsNoReaderAfterThreeTenthsOfASecond) {
  SilentPty pty;
  const Timed run = TimedRun({TAVOR_TOOL, "--json", "ports", "--probe", pty.Path()});
  // Exit code 4 stands for a probe that was made and found no reader. A port that could not be
  // probed at all gives 3, as PortsThatCannotBeProbedSayWhyAndExitThree checks.
  EXPECT_EQ(run.run.code, 4) << run.run.err;
  EXPECT_TRUE(Has(run.run.out, "\"result\":\"no reader\",\"status\":-2,")) << run.run.out;
  EXPECT_TRUE(Has(run.run.out, "\"readers\":[]")) << run.run.out;
  const long ms = ProbeMs(run.run.out);
  // The lower bound shows that the probe waited its full time: a reader that is slow to answer
  // would be missed if the tool gave up sooner.
  EXPECT_GE(ms, kSilentBound.count()) << run.run.out;
  EXPECT_LT(ms, (kSilentBound + kMachineSlack).count()) << run.run.out;
  EXPECT_LT(run.took, kSilentBound + kMachineSlack);
  // Equality with one query also rules out a second try on a silent port.
  EXPECT_EQ(pty.Received(), kVersionQuery);
}

// The name becomes the last part of the test's name, so it must be unique and hold only letters
// and digits, as GoogleTest requires.
struct GarbageCase {
  const char* name;
  sim::Fault fault;
};

// GoogleTest finds this function by the argument's type, so it has to stay in the namespace of
// GarbageCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const GarbageCase& c, std::ostream* out) { *out << c.name; }

class ToolProbeGarbageTest : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(ToolProbeGarbageTest, PtyThatAnswersSomethingElseIsNoReaderInTime) {
  sim::Simulator device;
  // The fault meets the first request, whatever its command, and the probe sends just one. It must
  // be scripted before the tool starts.
  device.Script(sim::kAnyCommand, 1, GetParam().fault);
  const Timed run = TimedRun({TAVOR_TOOL, "ports", "--probe", device.Path()});
  EXPECT_EQ(run.run.code, 4) << run.run.err;
  // The exit code is the same as for silence, so the reason in the text is what tells the two
  // apart.
  EXPECT_TRUE(Has(run.run.out, device.Path() + ": no reader: something answered, but not as the reader does\n"))
      << run.run.out;
  EXPECT_TRUE(Has(run.run.out, "no reader found\n")) << run.run.out;
  EXPECT_LT(run.took, kAnswerBound + kMachineSlack);
  EXPECT_EQ(device.ReceivedBytes(), kVersionQuery);
}

// Echo is the subtle case: 53 01 0A 0A coming back is a well-formed frame with a right sum, and
// only its content, 0A where an answer has its status 01, shows that no reader sent it. WrongSum
// is the reverse, a reader's answer spoiled by its sum, and Flood checks that endless-looking
// input does not stretch the time.
INSTANTIATE_TEST_SUITE_P(
    Answers, ToolProbeGarbageTest,
    ::testing::Values(GarbageCase{"ModemText", {sim::FaultKind::kRaw, 0, {'\r', '\n', 'O', 'K', '\r', '\n'}}},
                      GarbageCase{"Echo", {sim::FaultKind::kRaw, 0, kVersionQuery}},
                      GarbageCase{"Flood", {sim::FaultKind::kFlood, 2000, {}}},
                      GarbageCase{"WrongSum", {sim::FaultKind::kWrongSum, 0, {}}}),
    [](const ::testing::TestParamInfo<GarbageCase>& info) { return std::string(info.param.name); });

TEST(ToolProbeTest, PortsThatCannotBeProbedSayWhyAndExitThree) {
  sim::Simulator reader;
  const std::string file = TempPath("not_a_port");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the tool looks at it.
  std::ofstream(file) << "x";
  // Three ports in one run: each must get its own line with its own reason, so the first failure
  // may not end the run.
  const Outcome run = RunProgram({TAVOR_TOOL, "ports", "--probe", "/nonexistent/tavor32/ttyUSB9", file,
                                  "socket://127.0.0.1:1"});
  EXPECT_EQ(run.code, 3) << run.err;
  for (const std::string& line : std::vector<std::string>{"/nonexistent/tavor32/ttyUSB9: could not probe: /nonexistent/tavor32/ttyUSB9 does "
                                 "not exist",
                                 file + ": could not probe: " + file + " is not a serial device",
                                 "socket://127.0.0.1:1: could not probe: a network port is not probed"}) {
    EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
  }
  // A port the library holds is left as it is.
  tavor32_reader* held = nullptr;
  ASSERT_EQ(tavor32_open(reader.Path().c_str(), 2400, &held), TAVOR32_OK);
  const Outcome busy = RunProgram({TAVOR_TOOL, "ports", "--probe", reader.Path()});
  // Closed as soon as the run is over, since the checks below need only its outcome and the
  // simulator's record.
  tavor32_close(held);
  EXPECT_EQ(busy.code, 3) << busy.out;
  EXPECT_TRUE(Has(busy.out, reader.Path() + ": could not probe: " + reader.Path() + " is held by another program"))
      << busy.out;
  // Covers both sides: neither the library's open nor the refused probe put a byte on the line.
  EXPECT_TRUE(reader.ReceivedBytes().empty());
  std::remove(file.c_str());
}

TEST(ToolProbeTest, UsageErrorsSendNothing) {
  sim::Simulator reader;
  // The argument is a working reader's port on purpose: had the tool probed it despite the missing
  // --probe, the check at the end would see the bytes.
  const Outcome extra = RunProgram({TAVOR_TOOL, "ports", reader.Path()});
  EXPECT_EQ(extra.code, 2);
  EXPECT_TRUE(Has(extra.err, "unexpected argument '" + reader.Path() + "'")) << extra.err;
  EXPECT_TRUE(Has(extra.err, "usage: tavor [OPTIONS] ports [--probe [PORT...]]")) << extra.err;
  const Outcome help = RunProgram({TAVOR_TOOL, "help", "ports"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(Has(help.out, "system console never")) << help.out;
  EXPECT_TRUE(reader.ReceivedBytes().empty());
}

// ---------------------------------------------------------------------------
// tavor ports: this machine's list, which opens nothing
// ---------------------------------------------------------------------------

std::string Attribute(const std::string& path) {
  // A file that is missing or cannot be read leaves the value empty, which the caller takes as "no
  // such port". getline drops the newline, so a type file holding "0\n" compares equal to "0".
  std::ifstream file(path);
  std::string value;
  std::getline(file, value);
  return value;
}

// Every ttyS port with a UART behind it (a type other than 0) is listed, and
// no other: the kernel's placeholders, the virtual consoles and the ptys are
// not.
TEST(ToolPortsTest, ListsThisMachinesUartsWithHardwareAndNothingMisleading) {
  const Outcome run = RunProgram({TAVOR_TOOL, "--json", "ports"});
  ASSERT_EQ(run.code, 0) << run.err;
  std::set<std::string> listed_uarts;
  const std::regex device("\"device\":\"(/dev/[^\"]+)\"");
  // The iterator keeps pointing into run.out and to the regex, so both have to be named objects
  // that outlive the loop.
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), device); it != std::sregex_iterator(); ++it) {
    const std::string node = (*it)[1];
    EXPECT_EQ(node.rfind("/dev/pts/", 0), std::string::npos) << node;
    // regex_match must cover the whole string: /dev/tty and /dev/tty1 match and fail the test,
    // while /dev/ttyS0 does not match and is allowed.
    EXPECT_FALSE(std::regex_match(node, std::regex("/dev/tty[0-9]*|/dev/console|/dev/ptmx"))) << node;
    if (node.rfind("/dev/ttyS", 0) == 0) listed_uarts.insert(node);
  }
  std::set<std::string> uarts;
  // Looks at ttyS0 to ttyS255 only. A listed port with a higher number would be missing from this
  // set and fail the comparison.
  for (int n = 0; n < 256; ++n) {
    const std::string type = Attribute("/sys/class/tty/ttyS" + std::to_string(n) + "/type");
    if (!type.empty() && type != "0") uarts.insert("/dev/ttyS" + std::to_string(n));
  }
  // Comparing whole sets catches a UART left out as well as a placeholder listed by mistake. On a
  // machine without UARTs both sets are empty and the test still holds.
  EXPECT_EQ(listed_uarts, uarts) << run.out;
  // The text shows the same ports, a console among them marked as one.
  const Outcome text = RunProgram({TAVOR_TOOL, "ports"});
  ASSERT_EQ(text.code, 0) << text.err;
  for (const std::string& uart : uarts) EXPECT_TRUE(Has(text.out, uart + "\n")) << text.out;
  // Compares the two formats with each other, not with a fixed answer, because this machine may or
  // may not have its console on a listed port.
  EXPECT_EQ(Has(run.out, "\"console\":true"), Has(text.out, ", the system console\n")) << text.out;
}

// ---------------------------------------------------------------------------
// Over a system tree of the test's own
// ---------------------------------------------------------------------------

const UsbDevice kFtdi{"1-1.2", "0403", "6001", "FTDI", "FT232R USB UART", "A9XYZ123"};
const UsbDevice kCp2102{"1-1.3", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", ""};
const UsbDevice kPico{"1-2", "2e8a", "000a", "Raspberry Pi", "Pico", "E660583883", 2};
// Ftdi() writes the same link name out once more, and the name repeats the serial number in kFtdi,
// so a change to one needs the others.
constexpr char kFtdiName[] = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XYZ123-if00-port0";

// A machine with the test's ptys for device nodes: USB adapters the test
// puts readers or silent ptys on, and two UARTs of the machine itself, the
// console and another, on silent ptys that show whether anything reached
// them.
class ToolAutoTest : public ::testing::Test {
 protected:
  // The members are declared at the end of the class but are built before this body runs, so the
  // ptys' paths exist here. The last argument marks ttyS0 as the console and ttyS1 as not.
  ToolAutoTest() {
    system_.SerialBaseUart("/sys/devices/pnp0/00:01", "pnp", "serial", "ttyS0", 4, true);
    system_.SerialBaseUart("/sys/devices/pnp0/00:02", "pnp", "serial", "ttyS1", 4, false);
    system_.Link("/dev/ttyS0", console_.Path());
    system_.Link("/dev/ttyS1", uart_.Path());
  }

  // An FTDI adapter on ttyUSB0 with its stable name.
  void Ftdi(const std::string& pty) {
    system_.UsbSerial(kFtdi, 0, "ttyUSB0", "ftdi_sio");
    // The target is relative to the link's own directory: from /dev/serial/by-id, two steps up
    // lead to /dev, hence /dev/ttyUSB0.
    system_.ById("usb-FTDI_FT232R_USB_UART_A9XYZ123-if00-port0", "../../ttyUSB0");
    system_.Link("/dev/ttyUSB0", pty);
  }
  // Gets no stable name, unlike the FTDI adapter, so the tool's messages name this port by its
  // node, /dev/ttyUSB1.
  void Cp2102(const std::string& pty) {
    system_.UsbSerial(kCp2102, 0, "ttyUSB1", "cp210x");
    system_.Link("/dev/ttyUSB1", pty);
  }
  void Acm(const std::string& pty) {
    system_.Acm(kPico, "ttyACM0", "Board CDC");
    system_.Link("/dev/ttyACM0", pty);
  }

  // Runs the program named by TAVOR_UNDER_ROOT, which takes the tree's root as its first argument
  // and then the words of an ordinary tavor command.
  Outcome Tavor(const std::string& command) {
    std::vector<std::string> argv{TAVOR_UNDER_ROOT, system_.Root()};
    for (auto& word : Words(command)) argv.push_back(word);
    return RunProgram(argv);
  }
  // The tool reports paths with the root in front, so expected texts and ports named on the
  // command line both need this prefix.
  std::string Under(const std::string& path) const { return system_.Root() + path; }

  void ExpectUartsUntouched() {
    EXPECT_TRUE(console_.Received().empty()) << "the console was written to";
    EXPECT_TRUE(uart_.Received().empty()) << "a port of the machine was written to unasked";
  }

  FakeSystem system_;
  SilentPty console_;
  SilentPty uart_;
};

TEST_F(ToolAutoTest, DeviceAutoUsesTheOneReaderFound) {
  sim::Simulator reader;
  SilentPty silent;
  Ftdi(reader.Path());
  Cp2102(silent.Path());
  const Outcome run = Tavor("--device auto beep 7");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "beep 7\n");
  ExpectUartsUntouched();
  // The silent port was asked too, but got neither a second query nor the beep.
  EXPECT_EQ(silent.Received(), kVersionQuery);
  const auto requests = reader.Requests();
  // Two requests: the probe's query, then the command itself on the port that was chosen. The
  // assertion also guards the indexing below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes, kVersionQuery);
  EXPECT_EQ(requests[1].bytes, (Bytes{0x53, 0x02, 0x0B, 0x07, 0x12}));
}

TEST_F(ToolAutoTest, DeviceAutoWithNoReaderSaysWhatEachPortAnswered) {
  SilentPty silent;
  Cp2102(silent.Path());
  const Outcome run = Tavor("--device auto beep 1");
  // Exit code 3, not the 4 that "ports --probe" gives for a silent port: here the command was left
  // without a device to run on.
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_TRUE(Has(run.err, "--device auto: no reader found on the USB serial ports (" + Under("/dev/ttyUSB1") +
                               ": no reader: nothing answered within 0.3 s)"))
      << run.err;
  EXPECT_TRUE(Has(run.err, "name the reader's port with --device PATH")) << run.err;
  ExpectUartsUntouched();

  const Outcome json = Tavor("--json --device auto beep 1");
  EXPECT_EQ(json.code, 3);
  EXPECT_TRUE(Has(json.out, "{\"command\":\"beep\",\"ok\":false,\"status\":null,\"exit\":3,\"error\":\"--device auto: "))
      << json.out;
}

// The tree holds only the two UARTs from the constructor, so this checks that auto does not fall
// back to them when there is no USB port.
TEST_F(ToolAutoTest, DeviceAutoWithoutUsbPortsProbesNoPortOfTheMachine) {
  const Outcome run = Tavor("--device auto beep 1");
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_TRUE(Has(run.err, "no reader found: no USB serial port is plugged in")) << run.err;
  ExpectUartsUntouched();
}

TEST_F(ToolAutoTest, DeviceAutoRefusesToChooseBetweenTwoReaders) {
  sim::Simulator first;
  sim::Simulator second;
  Ftdi(first.Path());
  Acm(second.Path());
  const Outcome run = Tavor("--device auto beep 1");
  EXPECT_EQ(run.code, 3) << run.err;
  // The order follows the nodes, not the names shown: the stable name comes last because it stands
  // for ttyUSB0, although "/dev/serial" would sort before "/dev/ttyACM0".
  EXPECT_TRUE(Has(run.err, "2 readers found (" + Under("/dev/ttyACM0") + ", " + Under(kFtdiName) + ")")) << run.err;
  // Each was asked for its version, and nothing more.
  EXPECT_EQ(first.ReceivedBytes(), kVersionQuery);
  EXPECT_EQ(second.ReceivedBytes(), kVersionQuery);
}

TEST_F(ToolAutoTest, ProbeAsksTheUsbPortsAndSaysWhyTheOthersWereLeftAlone) {
  sim::Simulator reader;
  SilentPty silent;
  Ftdi(reader.Path());
  Acm(silent.Path());
  const Outcome run = Tavor("ports --probe");
  EXPECT_EQ(run.code, 0) << run.err;
  // The full text is compared, so order, indentation and reasons all count. Each port has two
  // lines, the result and the description. The FTDI port goes by its stable name and gives its
  // node in the second line.
  const std::string expected =
      Under("/dev/ttyACM0") + ": no reader: nothing answered within 0.3 s\n"
      "  USB 2e8a:000a, Pico - Board CDC, Raspberry Pi, serial E660583883, at 1-2:1.0, driver cdc_acm\n" +
      Under("/dev/ttyS0") + ": not probed: the system console is on it\n"
      "  a port of the machine itself, Serial port ttyS0, at 00:01, driver serial, the system console\n" +
      Under("/dev/ttyS1") + ": not probed: a port of the machine itself; name it to probe it (--probe " +
      Under("/dev/ttyS1") + ")\n"
      "  a port of the machine itself, Serial port ttyS1, at 00:02, driver serial\n" +
      Under(kFtdiName) + ": reader, version 54 56 33 2E 32 \"TV3.2\"\n  " + Under("/dev/ttyUSB0") +
      ", USB 0403:6001, FT232R USB UART, FTDI, serial A9XYZ123, at 1-1.2, driver ftdi_sio\n"
      "reader found on " + Under(kFtdiName) + "\n";
  EXPECT_EQ(run.out, expected);
  ExpectUartsUntouched();
}

TEST_F(ToolAutoTest, NamedPortOfTheMachineIsProbedButTheConsoleNever) {
  const Outcome uart = Tavor("ports --probe " + Under("/dev/ttyS1"));
  EXPECT_EQ(uart.code, 4) << uart.err;
  EXPECT_TRUE(Has(uart.out, Under("/dev/ttyS1") + ": no reader: nothing answered within 0.3 s\n")) << uart.out;
  EXPECT_EQ(uart_.Received(), kVersionQuery);

  // By its node, or by the pty its node leads to.
  for (const std::string& console : {Under("/dev/ttyS0"), console_.Path()}) {
    const Outcome run = Tavor("--json ports --probe " + console);
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_TRUE(Has(run.out, "{\"port\":\"" + console + "\",\"result\":\"not probed\",\"reason\":\"not probed: the "
                             "system console is on it\"}"))
        << run.out;
  }
  // Checked after both runs, so it covers the node and the pty alike.
  EXPECT_TRUE(console_.Received().empty());
}

}  // namespace

#endif  // TAVOR_UNDER_ROOT
