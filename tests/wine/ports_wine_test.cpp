// SPDX-License-Identifier: Apache-2.0
// Finding the reader through the DLL under Wine.
//
// The list: Wine shows its COM ports in the device map
// (HARDWARE\DEVICEMAP\SERIALCOMM, \Device\SerialN = COMn, made from the port
// map run-wine-test writes), and none in the device manager's Ports class.
// The tests add ports the way Windows shows them, in this run's own prefix:
// devices of the Ports class with the ids and properties a USB adapter, a
// CDC-ACM interface, FTDI's bus driver and a machine's UART have, and device
// map entries of a driver outside the class; each is removed again after
// its test. Every COM port here leads to a simulator's pty or to an empty
// directory, and nothing in the list opens a port.
//
// The probe: the simulator on COM1 is found with the version query alone;
// silent and garbage answers are no reader within their bounds; the line
// settings are put back.
#include "wine_fixture.h"

#include <initguid.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// SetupAPI has it since Windows Vista; MinGW's header does not declare it.
extern "C" WINBOOL WINAPI SetupDiSetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, const DEVPROPKEY* key,
                                                    DEVPROPTYPE type, const BYTE* value, DWORD size, DWORD flags);

namespace tavor32::wine {
namespace {

using sim::FaultKind;

// Serves twice: as the one request a probe may send, and as a scripted answer that merely echoes
// it.
const Bytes kVersionQuery{0x53, 0x01, 0x0A, 0x0A};
// The least time a probe of a silent port takes. It is checked without slack, since a shorter wait
// could miss a slow reader.
constexpr milliseconds kSilentBound{300};
constexpr milliseconds kAnswerBound{500};
// Added to upper bounds only, for a loaded machine: a silent probe must take at least 300 ms and
// less than 1800 ms, a judged answer less than 2000 ms.
constexpr milliseconds kMachineSlack{1500};
constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Asks for the count first, then for the entries, with room for four ports that might appear
// between the calls. The second count may exceed the array, so the resize takes the smaller
// number: with 8 slots and a count of 10, 8 entries stay and the EXPECT_LE above it reports the
// rest.
std::vector<tavor32_port_info> ListPorts() {
  std::size_t count = 0;
  EXPECT_EQ(tavor32_list_ports(nullptr, 0, &count), TAVOR32_OK);
  std::vector<tavor32_port_info> ports(count + 4);
  EXPECT_EQ(tavor32_list_ports(ports.data(), ports.size(), &count), TAVOR32_OK);
  EXPECT_LE(count, ports.size());
  ports.resize(std::min(count, ports.size()));
  return ports;
}

// Runs to the end instead of stopping at the first match, so that a port listed twice is reported.
// The result points into `ports` and is good only while that vector lives unchanged; null means
// that no port has the name.
const tavor32_port_info* Find(const std::vector<tavor32_port_info>& ports, const std::string& name) {
  const tavor32_port_info* found = nullptr;
  for (const tavor32_port_info& port : ports) {
    if (name != port.name) continue;
    EXPECT_EQ(found, nullptr) << name << " is listed twice";
    found = &port;
  }
  return found;
}

// A device of the Ports class in this prefix's registry, removed with the
// object. Strings are UTF-8.
class PortsClassDevice {
 public:
  PortsClassDevice(const std::string& instance_id, const std::string& port_name) : set_(Set()) {
    // A leftover device with the same instance id would make the creation below fail, so it goes
    // first.
    Remove(instance_id);
    info_.cbSize = sizeof info_;
    const std::wstring id = Wide(instance_id);
    // Creating puts the device in the set only; registering makes it lasting, for the DLL's own
    // query to find. made_ needs both, and the destructor removes the device only then.
    made_ = SetupDiCreateDeviceInfoW(set_, id.c_str(), &GUID_DEVCLASS_PORTS, nullptr, nullptr, 0, &info_) != 0 &&
            SetupDiRegisterDeviceInfo(set_, &info_, 0, nullptr, nullptr, nullptr) != 0;
    EXPECT_TRUE(made_) << instance_id << ": " << GetLastError();
    // DIREG_DEV is the device's hardware key, where Windows keeps the PortName of a serial port.
    // Failure gives INVALID_HANDLE_VALUE, not null.
    const HKEY key = SetupDiCreateDevRegKeyW(set_, &info_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    EXPECT_NE(key, INVALID_HANDLE_VALUE);
    if (key == INVALID_HANDLE_VALUE) return;
    const std::wstring name = Wide(port_name);
    // The size is in bytes and takes in the terminating null: "COM7" is five UTF-16 units, 10
    // bytes.
    RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  // The device is removed while the set still exists, because info_ names an element of that set.
  ~PortsClassDevice() {
    if (made_) SetupDiRemoveDevice(set_, &info_);
    SetupDiDestroyDeviceInfoList(set_);
  }
  PortsClassDevice(const PortsClassDevice&) = delete;
  PortsClassDevice& operator=(const PortsClassDevice&) = delete;

  // `property` is one of the SPDRP_ codes. Returns the object so that calls can be chained; a
  // failure is reported and the chain goes on.
  PortsClassDevice& Property(DWORD property, const std::string& value) {
    const std::wstring text = Wide(value);
    EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(set_, &info_, property, reinterpret_cast<const BYTE*>(text.c_str()),
                                                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))))
        << property << ": " << GetLastError();
    return *this;
  }

  // This name has no SPDRP_ code, only a property key, so it needs the newer call declared at the
  // top.
  PortsClassDevice& BusReportedName(const std::string& value) {
    const std::wstring text = Wide(value);
    EXPECT_TRUE(SetupDiSetDevicePropertyW(set_, &info_, &DEVPKEY_Device_BusReportedDeviceDesc, DEVPROP_TYPE_STRING,
                                          reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), 0))
        << GetLastError();
    return *this;
  }

 private:
  static HDEVINFO Set() { return SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr); }

  // UTF-8 never takes fewer bytes than UTF-16 takes units, so text.size() + 1 units always
  // suffice: "é" is two bytes but one unit. The length of -1 makes the count include the null,
  // which the resize drops; a failed conversion counts 0 and gives an empty string.
  static std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return wide;
  }

  // A device that an earlier run left behind.
  static void Remove(const std::string& instance_id) {
    // Uses a set of its own, so that the caller's set does not hold the removed device when it
    // creates the new one. Opening fails when there is no such device, and then nothing needs
    // removing.
    const HDEVINFO set = Set();
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (SetupDiOpenDeviceInfoW(set, Wide(instance_id).c_str(), nullptr, 0, &info) != 0) SetupDiRemoveDevice(set, &info);
    SetupDiDestroyDeviceInfoList(set);
  }

  HDEVINFO set_;
  SP_DEVINFO_DATA info_{};
  bool made_ = false;
};

// An entry of the device map, removed with the object.
class DeviceMapEntry {
 public:
  // Opens the key if it is there already and creates it otherwise. The type is open to the caller
  // so that a test can also store an entry that is no text.
  DeviceMapEntry(const std::string& device, DWORD type, const void* data, DWORD size) : device_(device) {
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key_, device.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }
  // The size includes the terminating null: 6 bytes for "COM40".
  DeviceMapEntry(const std::string& device, const std::string& port)
      : DeviceMapEntry(device, REG_SZ, port.c_str(), static_cast<DWORD>(port.size() + 1)) {}
  // Deletes this one value and leaves the key, which holds Wine's own entries too.
  ~DeviceMapEntry() {
    RegDeleteValueA(key_, device_.c_str());
    RegCloseKey(key_);
  }
  DeviceMapEntry(const DeviceMapEntry&) = delete;
  DeviceMapEntry& operator=(const DeviceMapEntry&) = delete;

 private:
  std::string device_;
  HKEY key_ = nullptr;
};

TEST(PortListWine, ListsWinesPortsFromTheDeviceMapInTheirOrder) {
  const std::vector<tavor32_port_info> ports = ListPorts();
  for (const char* name : {"COM1", "COM2", "COM3", "COM32"}) {
    const tavor32_port_info* port = Find(ports, name);
    ASSERT_NE(port, nullptr) << name;
    EXPECT_EQ(std::string(port->device), std::string("\\\\.\\") + name);
    EXPECT_EQ(std::string(port->description), std::string("Serial port ") + name);
    EXPECT_EQ(port->kind, TAVOR32_PORT_PLATFORM) << name;
    EXPECT_EQ(port->vendor_id, 0);
  }
  std::vector<int> numbers;
  // Skips the three letters of "COM" to compare by number: as text, COM32 would come before COM4.
  for (const tavor32_port_info& port : ports) numbers.push_back(std::atoi(port.name + 3));
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // The numbers are sorted by now, so equal ones would stand side by side.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}

TEST(PortListWine, CountsWhenTheArrayIsShortAndWritesNoMore) {
  std::size_t all = 0;
  ASSERT_EQ(tavor32_list_ports(nullptr, 0, &all), TAVOR32_OK);
  ASSERT_GE(all, 3u);
  // One element more than the DLL is told of: the third, filled with 0x5A, shows any write past
  // the two.
  tavor32_port_info ports[3];
  std::memset(ports, 0x5A, sizeof ports);
  std::size_t count = 0;
  ASSERT_EQ(tavor32_list_ports(ports, 2, &count), TAVOR32_OK);
  // The count is of all the ports, not of the two written, so that a caller can tell its array was
  // too short.
  EXPECT_EQ(count, all);
  EXPECT_STREQ(ports[0].name, "COM1");
  EXPECT_STREQ(ports[1].name, "COM2");
  const auto* untouched = reinterpret_cast<const unsigned char*>(&ports[2]);
  EXPECT_TRUE(std::all_of(untouched, untouched + sizeof ports[2], [](unsigned char b) { return b == 0x5A; }));
}

TEST(PortListWine, TellsUsbAndMachinePortsOfThePortsClass) {
  // The devices must stay in scope until ListPorts has run, since each leaves the registry with
  // its object.
  PortsClassDevice adapter("USB\\VID_0403&PID_6001\\TAVOR32A1", "COM7");
  adapter.Property(SPDRP_FRIENDLYNAME, "USB Serial Port (COM7)")
      .Property(SPDRP_MFG, "FTDI")
      .Property(SPDRP_SERVICE, "FTSER2K")
      .Property(SPDRP_LOCATION_INFORMATION, "Port_#0002.Hub_#0001")
      .BusReportedName("FT232R USB UART");
  // This bus joins vendor, product and serial number with "+" where the USB ids use "&". The whole
  // third part, final A included, is expected as the serial number.
  PortsClassDevice ftdi_bus("FTDIBUS\\VID_0403+PID_6015+DN0ABCDEA\\0000", "COM9");
  // An instance part with "&" in it is one Windows generated for a device without a serial number,
  // so the list must give an empty one.
  PortsClassDevice made_up_serial("USB\\VID_10C4&PID_EA60\\5&2A3B4C5D&0&2", "COM11");
  // An interface of a composite device: its serial number is its parent's,
  // which here is no USB device.
  PortsClassDevice interface("USB\\VID_2E8A&PID_000A&MI_00\\6&1E2F3A4B&0&0000", "COM12");
  interface.Property(SPDRP_FRIENDLYNAME, "Périphérique série USB (COM12)");
  PortsClassDevice uart("ACPI\\PNP0501\\1", "COM8");
  uart.Property(SPDRP_FRIENDLYNAME, "Communications Port (COM8)").Property(SPDRP_SERVICE, "Serial");
  // The last two are in the Ports class but must be left out: LPT1 is no COM port, and COM256 is
  // past the highest number, 255.
  PortsClassDevice printer("ACPI\\PNP0400\\1", "LPT1");
  PortsClassDevice beyond("ROOT\\PORTS\\0042", "COM256");

  const std::vector<tavor32_port_info> ports = ListPorts();
  const tavor32_port_info* port = Find(ports, "COM7");
  ASSERT_NE(port, nullptr);
  EXPECT_STREQ(port->device, "\\\\.\\COM7");
  EXPECT_STREQ(port->description, "USB Serial Port (COM7)");
  EXPECT_STREQ(port->manufacturer, "FTDI");
  EXPECT_STREQ(port->product, "FT232R USB UART");
  EXPECT_STREQ(port->serial_number, "TAVOR32A1");
  EXPECT_STREQ(port->location, "Port_#0002.Hub_#0001");
  EXPECT_STREQ(port->driver, "FTSER2K");
  EXPECT_EQ(port->vendor_id, 0x0403);
  EXPECT_EQ(port->product_id, 0x6001);
  EXPECT_EQ(port->kind, TAVOR32_PORT_USB);

  port = Find(ports, "COM9");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind, TAVOR32_PORT_USB);
  EXPECT_EQ(port->product_id, 0x6015);
  EXPECT_STREQ(port->serial_number, "DN0ABCDEA");
  // No friendly name was set for this device, so the description falls back to one made from the
  // port's name.
  EXPECT_STREQ(port->description, "Serial port COM9");

  port = Find(ports, "COM11");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->vendor_id, 0x10C4);
  EXPECT_STREQ(port->serial_number, "");

  port = Find(ports, "COM12");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind, TAVOR32_PORT_USB);
  EXPECT_EQ(port->vendor_id, 0x2E8A);
  EXPECT_STREQ(port->serial_number, "");
  // 0xC3 0xA9 is "é" in UTF-8: the name went into the registry as UTF-16 and must come out of the
  // DLL as UTF-8.
  EXPECT_STREQ(port->description, "P\xC3\xA9riph\xC3\xA9rique s\xC3\xA9rie USB (COM12)");

  port = Find(ports, "COM8");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind, TAVOR32_PORT_PLATFORM);
  EXPECT_STREQ(port->driver, "Serial");
  EXPECT_STREQ(port->description, "Communications Port (COM8)");

  EXPECT_EQ(Find(ports, "LPT1"), nullptr);
  EXPECT_EQ(Find(ports, "COM256"), nullptr);
}

TEST(PortListWine, TellsPortsThatOnlyTheDeviceMapNames) {
  // Neither the Ports class nor Wine's \Device\SerialN naming covers this entry, which is why its
  // kind is OTHER and not PLATFORM.
  DeviceMapEntry vcp("\\Device\\VCP7", "COM40");
  DeviceMapEntry printer("\\Device\\Tavor32Printer", "LPT2");
  const DWORD number = 41;
  // A number where a name belongs. The DLL must neither make COM41 of it nor list a port with an
  // empty name, as the last check makes sure.
  DeviceMapEntry not_text("\\Device\\Tavor32Number", REG_DWORD, &number, sizeof number);
  const std::vector<tavor32_port_info> ports = ListPorts();
  const tavor32_port_info* port = Find(ports, "COM40");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->kind, TAVOR32_PORT_OTHER);
  EXPECT_STREQ(port->device, "\\\\.\\COM40");
  EXPECT_EQ(Find(ports, "LPT2"), nullptr);
  EXPECT_EQ(Find(ports, "COM41"), nullptr);
  EXPECT_TRUE(std::none_of(ports.begin(), ports.end(), [](const tavor32_port_info& p) { return p.name[0] == '\0'; }));
}

struct Probed {
  std::int16_t result;
  Bytes version;
  milliseconds took;
};

// Times the whole call, the opening and closing of the port included. The version starts as zeros,
// so after a failure it shows just what the call left there.
Probed Probe(const char* port) {
  std::uint8_t version[5] = {};
  const auto start = Clock::now();
  const std::int16_t result = tavor32_probe(port, version);
  return {result, Bytes(version, version + 5), Since(start)};
}

class ProbeWineTest : public WineSimTest {};

TEST_F(ProbeWineTest, FindsTheReaderOnCom1WithOnlyTheVersionQuery) {
  const Probed probed = Probe("COM1");
  ASSERT_EQ(probed.result, TAVOR32_OK);
  const auto version = sim::DeviceState{}.reader_version;  // the simulator's, as it starts
  EXPECT_EQ(probed.version, Bytes(version.begin(), version.end()));
  EXPECT_LT(probed.took, kAnswerBound + kMachineSlack);
  const std::vector<RemoteRequest> requests = sim().Requests();
  // Exactly one request: the probe neither repeats its query nor sends anything else to a device
  // it does not know yet.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bytes, kVersionQuery);
  EXPECT_EQ(requests[0].baud, 2400u);
  // The device path form is taken as well. It comes last because it adds a request of its own to
  // the simulator's log.
  EXPECT_EQ(Probe("\\\\.\\COM1").result, TAVOR32_OK);
}

TEST_F(ProbeWineTest, SilentReaderIsNoReaderAfterThreeTenthsOfASecond) {
  sim().Script(sim::kAnyCommand, 1, FaultKind::kSilence);
  const Probed probed = Probe("COM1");
  EXPECT_EQ(probed.result, TAVOR32_ERR_NO_REPLY);
  EXPECT_GE(probed.took, kSilentBound);
  EXPECT_LT(probed.took, kSilentBound + kMachineSlack);
}

TEST_F(ProbeWineTest, AnswersThatAreNoReadersAreJudgedInTime) {
  // In order: the query echoed back, a modem's style of "OK", a flood of bytes, and a reply whose
  // sum is wrong. All are answers, so the result is ERR_COMM and not the ERR_NO_REPLY of silence.
  const struct {
    FaultKind kind;
    int value;
    Bytes bytes;
  } answers[] = {{FaultKind::kRaw, 0, kVersionQuery},
                 {FaultKind::kRaw, 0, {'\r', '\n', 'O', 'K', '\r', '\n'}},
                 {FaultKind::kFlood, 2000, {}},
                 {FaultKind::kWrongSum, 0, {}}};
  for (const auto& answer : answers) {
    // Every round needs a fresh start: the check for a single request below would otherwise count
    // those of the rounds before.
    sim().New();
    sim().Script(sim::kAnyCommand, 1, answer.kind, answer.value, answer.bytes);
    const Probed probed = Probe("COM1");
    EXPECT_EQ(probed.result, TAVOR32_ERR_COMM) << static_cast<int>(answer.kind);
    EXPECT_LT(probed.took, kAnswerBound + kMachineSlack) << static_cast<int>(answer.kind);
    EXPECT_EQ(sim().Requests().size(), 1u);
  }
}

// The settings another program left on the port, as Windows keeps them from
// one opener to the next.
DCB SettingsOfCom1() {
  // Share mode 0 makes this the port's only opener, so it works only while no other handle to COM1
  // is open, and it must be closed again before a probe.
  const HANDLE port = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(port, INVALID_HANDLE_VALUE);
  DCB settings{};
  // GetCommState needs the structure's length filled in before the call.
  settings.DCBlength = sizeof settings;
  EXPECT_TRUE(GetCommState(port, &settings));
  CloseHandle(port);
  return settings;
}

TEST_F(ProbeWineTest, PutsTheLineSettingsBack) {
  const HANDLE port = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  DCB settings{};
  settings.DCBlength = sizeof settings;
  ASSERT_TRUE(GetCommState(port, &settings));
  // 19200 baud and two stop bits stand apart from the 2400 baud the probe uses, so settings left
  // behind by the probe would show.
  settings.BaudRate = CBR_19200;
  settings.StopBits = TWOSTOPBITS;
  ASSERT_TRUE(SetCommState(port, &settings));
  // Closed before the probe, which could not open the port while this exclusive handle is held.
  CloseHandle(port);
  // Read through a new handle, to make sure that the settings outlast the one that set them.
  // Without that, the comparison after the probe would prove nothing.
  const DCB before = SettingsOfCom1();
  ASSERT_EQ(before.BaudRate, static_cast<DWORD>(CBR_19200));

  EXPECT_EQ(Probe("COM1").result, TAVOR32_OK);
  // The query went out at 2400, so the probe did change the speed, and finding 19200 afterwards
  // means it was put back.
  EXPECT_EQ(sim().Requests().at(0).baud, 2400u);
  const DCB after = SettingsOfCom1();
  EXPECT_EQ(after.BaudRate, before.BaudRate);
  EXPECT_EQ(after.StopBits, before.StopBits);
  EXPECT_EQ(after.ByteSize, before.ByteSize);
  EXPECT_EQ(after.Parity, before.Parity);
  EXPECT_EQ(after.fOutX, before.fOutX);
  EXPECT_EQ(after.fInX, before.fInX);
  EXPECT_EQ(after.fOutxCtsFlow, before.fOutxCtsFlow);
}

TEST_F(ProbeWineTest, TakesOnlyComPorts) {
  EXPECT_EQ(Probe("COM3").result, TAVOR32_ERR_OPEN);  // leads to an empty directory
  // A kind of address that tavor32_open takes, but the probe does not: it is for COM ports alone.
  EXPECT_EQ(Probe("rfc2217://127.0.0.1:1").result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(Probe("").result, TAVOR32_ERR_OPEN);
  // An ordinary file path is refused as well, rather than opened and written to.
  EXPECT_EQ(Probe("C:\\windows\\win.ini").result, TAVOR32_ERR_OPEN);
  // None of the names may lead to COM1 by accident, so the simulator has seen no query.
  EXPECT_TRUE(sim().Requests().empty());
}

}  // namespace
}  // namespace tavor32::wine
