// SPDX-License-Identifier: Apache-2.0
// The Linux list of serial ports, over small sysfs and /dev trees of the
// test's own, laid out as the kernel and udev lay them out: USB adapters with
// and without a stable by-id name, CDC-ACM devices, UARTs of the machine with
// and without hardware behind them, the ttys that are no serial ports, and
// devices that go away while they are listed.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_system.h"
#include "port/list_linux.h"
#include "tavor32.h"

namespace {

using tavor32::test::FakeSystem;
using tavor32::test::kHub;
using tavor32::test::UsbDevice;

// Builds small system trees, lists the serial ports under each and compares the result with the
// records expected. A tree is set up in a FakeSystem, ListPortsUnder reads it from the system's
// root into a PortList over an array the test owns, and ListUnder turns the filled records into
// Listed values, which compare and print as a whole. The table of TreeCase entries covers what is
// listed and with which texts. The later tests use the records or the C call directly, for order,
// capacity, text length and failure. The order of the ports is part of each expectation, since
// whole vectors are compared.
struct Listed {
  std::string name;
  std::string device;
  std::string description;
  std::string manufacturer;
  std::string product;
  std::string serial_number;
  std::string location;
  std::string driver;
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::int32_t kind;
  std::uint32_t flags;

  // Compares all the fields, so a field added to Listed tightens each table case at once, and
  // needs its place in FromRecord and PrintTo as well.
  bool operator==(const Listed&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Listed. The ids print in hex without leading zeros (0x0403 as 403), and std::dec has to follow
// because hex would otherwise stick for kind and flags.
void PrintTo(const Listed& p, std::ostream* out) {
  *out << "{" << p.name << " | " << p.device << " | " << p.description << " | " << p.manufacturer << " | "
       << p.product << " | " << p.serial_number << " | " << p.location << " | " << p.driver << " | " << std::hex
       << p.vendor_id << ":" << p.product_id << std::dec << " kind " << p.kind << " flags " << p.flags << "}";
}

// The values are matched to the fields of Listed by position alone. The first eight are all
// strings, so two of them swapped would still compile. The texts are copied, so the result
// outlives the record array.
Listed FromRecord(const tavor32_port_info& p) {
  return Listed{p.name,     p.device,    p.description, p.manufacturer, p.product, p.serial_number, p.location,
                p.driver,   p.vendor_id, p.product_id,  p.kind,         p.flags};
}

// The default of 16 records is more than any tree in the table needs. A failed listing is recorded
// without stopping here, as a function that returns a value cannot use ASSERT_TRUE.
std::vector<Listed> ListUnder(const FakeSystem& system, std::size_t capacity = 16) {
  std::vector<tavor32_port_info> records(capacity);
  tavor32::port::PortList list(records.data(), records.size());
  EXPECT_TRUE(tavor32::port::ListPortsUnder(system.Root().c_str(), list));
  std::vector<Listed> listed;
  // Count() tells how many ports were found, which can exceed the array, so the loop needs both
  // limits to stay inside the records.
  for (std::size_t i = 0; i < list.Count() && i < capacity; ++i) listed.push_back(FromRecord(records[i]));
  return listed;
}

// In the expected records, devices that leave out the last number are located by their USB port
// alone (1-1.2), while those that give 2 have the interface added (1-3:1.0).
const UsbDevice kFtdi{"1-1.2", "0403", "6001", "FTDI", "FT232R USB UART", "A9XYZ123"};
const UsbDevice kCp2102{"1-1.3", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", ""};
const UsbDevice kPico{"1-2", "2e8a", "000a", "Raspberry Pi", "Pico", "E660583883", 2};
const UsbDevice kFt2232{"1-3", "0403", "6010", "FTDI", "Dual RS232-HS", "FT2A1B2C", 2};
// The last folder of this path, 00:01, is the location expected for the UART, and the removal case
// builds a deeper path from it.
constexpr char kPnpUart[] = "/sys/devices/pnp0/00:01";

// Shared by the plain adapter case and the removal case, which shows that devices vanishing beside
// this one change nothing in its record.
const Listed kFtdiListed{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XYZ123-if00-port0",
                         "/dev/ttyUSB0",
                         "FT232R USB UART",
                         "FTDI",
                         "FT232R USB UART",
                         "A9XYZ123",
                         "1-1.2",
                         "ftdi_sio",
                         0x0403,
                         0x6001,
                         TAVOR32_PORT_USB,
                         0};

// build fills a fresh, empty-handed system for each case, and listed gives the ports in the order
// they must come out.
struct TreeCase {
  std::string name;
  std::function<void(FakeSystem&)> build;
  std::vector<Listed> listed;
};

// Lets GoogleTest show a parameter by its name, as the function it holds has no readable form.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class PortListTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(PortListTest, ListsTheSerialPortsThatAreThereAndNothingElse) {
  FakeSystem system;
  GetParam().build(system);
  EXPECT_EQ(ListUnder(system), GetParam().listed);
}

// The last argument makes each case's name part of its test name, so the names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Trees, PortListTest,
    ::testing::Values(
        TreeCase{"UsbAdapterWithStableName",
                 [](FakeSystem& s) {
                   s.UsbSerial(kFtdi, 0, "ttyUSB0", "ftdi_sio");
                   // The link is relative to /dev/serial/by-id, so two levels up is /dev and the
                   // target is /dev/ttyUSB0.
                   s.ById("usb-FTDI_FT232R_USB_UART_A9XYZ123-if00-port0", "../../ttyUSB0");
                 },
                 {kFtdiListed}},
        TreeCase{"UsbAdapterWithoutStableName",
                 [](FakeSystem& s) { s.UsbSerial(kCp2102, 0, "ttyUSB0", "cp210x"); },
                 {{"/dev/ttyUSB0", "/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller", "Silicon Labs",
                   "CP2102 USB to UART Bridge Controller", "", "1-1.3", "cp210x", 0x10c4, 0xea60, TAVOR32_PORT_USB,
                   0}}},
        TreeCase{"StableNameOfAnotherDeviceIsNotTaken",
                 [](FakeSystem& s) {
                   s.UsbSerial(kCp2102, 0, "ttyUSB0", "cp210x");
                   // One link is relative and one absolute, and neither leads to ttyUSB0, so the
                   // device node has to serve as the name.
                   s.ById("usb-Other_Adapter-if00-port0", "../../ttyUSB1");
                   s.ById("usb-Absolute_Link-if00-port0", "/dev/ttyUSB10");
                 },
                 {{"/dev/ttyUSB0", "/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller", "Silicon Labs",
                   "CP2102 USB to UART Bridge Controller", "", "1-1.3", "cp210x", 0x10c4, 0xea60, TAVOR32_PORT_USB,
                   0}}},
        TreeCase{"CdcAcmDevice",
                 [](FakeSystem& s) {
                   // The interface's own text is joined to the product for the description, "Pico
                   // - Board CDC", while the product field stays "Pico". The stable name is an
                   // absolute link here and must be followed just like a relative one.
                   s.Acm(kPico, "ttyACM0", "Board CDC");
                   s.ById("usb-Raspberry_Pi_Pico_E660583883-if00", "/dev/ttyACM0");
                 },
                 {{"/dev/serial/by-id/usb-Raspberry_Pi_Pico_E660583883-if00", "/dev/ttyACM0", "Pico - Board CDC",
                   "Raspberry Pi", "Pico", "E660583883", "1-2:1.0", "cdc_acm", 0x2e8a, 0x000a, TAVOR32_PORT_USB,
                   0}}},
        TreeCase{"AdapterWithTwoPortsNamesItsInterfaces",
                 [](FakeSystem& s) {
                   s.UsbSerial(kFt2232, 0, "ttyUSB1", "ftdi_sio");
                   s.UsbSerial(kFt2232, 1, "ttyUSB2", "ftdi_sio");
                   // The links are made in the reverse order of the ports, so a name has to be
                   // matched by where it points, not by when it is found.
                   s.ById("usb-FTDI_Dual_RS232-HS_FT2A1B2C-if01-port0", "../../ttyUSB2");
                   s.ById("usb-FTDI_Dual_RS232-HS_FT2A1B2C-if00-port0", "../../ttyUSB1");
                 },
                 {{"/dev/serial/by-id/usb-FTDI_Dual_RS232-HS_FT2A1B2C-if00-port0", "/dev/ttyUSB1", "Dual RS232-HS",
                   "FTDI", "Dual RS232-HS", "FT2A1B2C", "1-3:1.0", "ftdi_sio", 0x0403, 0x6010, TAVOR32_PORT_USB, 0},
                  {"/dev/serial/by-id/usb-FTDI_Dual_RS232-HS_FT2A1B2C-if01-port0", "/dev/ttyUSB2", "Dual RS232-HS",
                   "FTDI", "Dual RS232-HS", "FT2A1B2C", "1-3:1.1", "ftdi_sio", 0x0403, 0x6010, TAVOR32_PORT_USB,
                   0}}},
        TreeCase{"UsbDeviceWithoutStrings",
                 [](FakeSystem& s) { s.UsbSerial({"2-1", "1a86", "7523", "", "", ""}, 0, "ttyUSB0", "ch341"); },
                 {{"/dev/ttyUSB0", "/dev/ttyUSB0", "USB serial port", "", "", "", "2-1", "ch341", 0x1a86, 0x7523,
                   TAVOR32_PORT_USB, 0}}},
        TreeCase{"PlatformUartWithHardware",
                 [](FakeSystem& s) { s.SerialBaseUart(kPnpUart, "pnp", "serial", "ttyS1", 4, false); },
                 {{"/dev/ttyS1", "/dev/ttyS1", "Serial port ttyS1", "", "", "", "00:01", "serial", 0, 0,
                   TAVOR32_PORT_PLATFORM, 0}}},
        TreeCase{"PlatformUartCarryingTheConsole",
                 [](FakeSystem& s) { s.SerialBaseUart(kPnpUart, "pnp", "serial", "ttyS0", 4, true); },
                 {{"/dev/ttyS0", "/dev/ttyS0", "Serial port ttyS0", "", "", "", "00:01", "serial", 0, 0,
                   TAVOR32_PORT_PLATFORM, TAVOR32_PORT_CONSOLE}}},
        TreeCase{"PlatformUartWithoutHardware",
                 [](FakeSystem& s) {
                   // Both have 0 where the UARTs with hardware have 4, and neither may be listed.
                   s.SerialBaseUart("/sys/devices/platform/serial8250", "platform", "serial8250", "ttyS2", 0, false);
                   s.SerialBaseUart("/sys/devices/platform/serial8251", "platform", "serial8250", "ttyS3", 0, false);
                 },
                 {}},
        TreeCase{"OlderKernelUarts",
                 [](FakeSystem& s) {
                   // The first two differ only in folder, name and number: 4 is listed, 0 is not.
                   // The third, with -1, is left out too.
                   s.PlainTty("/sys/devices/pnp0/00:02", "pnp", "serial", "ttyS0", 4);
                   s.PlainTty("/sys/devices/pnp0/00:03", "pnp", "serial", "ttyS1", 0);
                   s.PlainTty("/sys/devices/platform/serial8250", "platform", "serial8250", "ttyS2", -1);
                 },
                 {{"/dev/ttyS0", "/dev/ttyS0", "Serial port ttyS0", "", "", "", "00:02", "serial", 0, 0,
                   TAVOR32_PORT_PLATFORM, 0}}},
        TreeCase{"ArmUart",
                 [](FakeSystem& s) {
                   s.SerialBaseUart("/sys/devices/platform/soc/3f201000.serial", "amba", "uart-pl011", "ttyAMA0", 95,
                                    false);
                 },
                 {{"/dev/ttyAMA0", "/dev/ttyAMA0", "Serial port ttyAMA0", "", "", "", "3f201000.serial",
                   "uart-pl011", 0, 0, TAVOR32_PORT_PLATFORM, 0}}},
        TreeCase{"BluetoothPort",
                 [](FakeSystem& s) {
                   // The path runs through a USB device, yet the port is expected as
                   // TAVOR32_PORT_OTHER with both ids 0: a USB folder further up must not make it
                   // a USB port.
                   s.PlainTty("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/bluetooth/hci0", "bluetooth", "",
                              "rfcomm0", -1);
                 },
                 {{"/dev/rfcomm0", "/dev/rfcomm0", "Serial port rfcomm0", "", "", "", "hci0", "", 0, 0,
                   TAVOR32_PORT_OTHER, 0}}},
        TreeCase{"VirtualConsolesAndPseudoTerminals",
                 [](FakeSystem& s) {
                   for (const char* name : {"tty", "tty0", "tty1", "console", "ptmx", "ptyp0", "ttyp0"}) {
                     s.VirtualTty(name);
                   }
                 },
                 {}},
        TreeCase{"DevicesRemovedMidListing",
                 [](FakeSystem& s) {
                   // The one device that stays whole. The three broken ones after it must be left
                   // out without failing the listing.
                   s.UsbSerial(kFtdi, 0, "ttyUSB0", "ftdi_sio");
                   s.ById("usb-FTDI_FT232R_USB_UART_A9XYZ123-if00-port0", "../../ttyUSB0");
                   // Gone with its folders; its class entry and stable name
                   // not yet.
                   s.UsbSerial(kCp2102, 0, "ttyUSB1", "cp210x");
                   s.ById("usb-Silicon_Labs_CP2102-if00-port0", "../../ttyUSB1");
                   s.Remove(std::string(kHub) + "/" + kCp2102.port);
                   // Going: its tty is still there, its USB identity no
                   // longer.
                   s.UsbSerial(kFt2232, 0, "ttyUSB2", "ftdi_sio");
                   // Only this one file goes. A missing vendor id is enough to leave the port out,
                   // rather than list it with id 0.
                   s.Remove(std::string(kHub) + "/" + kFt2232.port + "/idVendor");
                   // Gone from the serial core: no hardware link any more.
                   s.SerialBaseUart(kPnpUart, "pnp", "serial", "ttyS1", 4, false);
                   s.Remove(std::string(kPnpUart) + "/00:01:0/00:01:0.0");
                 },
                 {kFtdiListed}}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// Where the system tells the ports in another order, the array holds the
// first of them in the order of their device nodes.
TEST(PortListOrder, FirstPortsByDeviceNodeWhateverTheOrderTheyComeIn) {
  FakeSystem system;
  // The ports are added in the reverse of the order expected, so a list that merely kept the order
  // of arrival would fail.
  system.UsbSerial({"1-5", "0403", "6001", "", "", ""}, 0, "ttyUSB10", "ftdi_sio");
  system.UsbSerial(kCp2102, 0, "ttyUSB2", "cp210x");
  system.SerialBaseUart(kPnpUart, "pnp", "serial", "ttyS1", 4, false);
  system.Acm(kPico, "ttyACM0", "");
  // Numbers in the names count as numbers: ttyUSB2 comes before ttyUSB10, where a plain text
  // comparison would put ttyUSB10 first.
  const std::vector<std::string> all{"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyUSB2", "/dev/ttyUSB10"};

  // Runs from 0 to 5 for four ports: no room, too little, just enough and one to spare.
  for (std::size_t capacity = 0; capacity <= all.size() + 1; ++capacity) {
    // The extra record is a guard behind the array. The list is told of capacity records only, so
    // the 0x5A bytes must survive.
    std::vector<tavor32_port_info> records(capacity + 1);
    std::memset(&records[capacity], 0x5A, sizeof records[capacity]);
    tavor32::port::PortList list(records.data(), capacity);
    ASSERT_TRUE(tavor32::port::ListPortsUnder(system.Root().c_str(), list));
    // The count is of all ports found, even at capacity 0, so a caller can learn from it how large
    // an array to bring.
    EXPECT_EQ(list.Count(), all.size());
    // At capacity 2 these are ttyACM0 and ttyS1, the two added last, so a full array must still
    // give up later nodes for earlier ones.
    for (std::size_t i = 0; i < capacity && i < all.size(); ++i) EXPECT_EQ(records[i].device, all[i]) << capacity;
    const auto* untouched = reinterpret_cast<const unsigned char*>(&records[capacity]);
    for (std::size_t i = 0; i < sizeof records[capacity]; ++i) ASSERT_EQ(untouched[i], 0x5A) << capacity;
  }
}

// Steps from lead byte to lead byte and fails where a character lacks its remaining bytes, which
// is what a cut in the middle of one leaves behind.
bool IsWholeUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length: 0xC3, the first byte of é, shifted right by
    // 5 is 6, so two bytes.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    // A text that ends right after 0xC3 needs two bytes where one is left, and fails here before
    // anything is read past its end.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(PortListTexts, LongTextsAreCutAtACharacterAndLongNamesAreNotCut) {
  FakeSystem system;
  // The phrase is 18 bytes in UTF-8, as é takes two, so the loop stops after 17 rounds at 306
  // bytes.
  std::string product;
  while (product.size() < 300) product += "Adaptateur série ";
  system.UsbSerial({"1-1", "0403", "6001", "", product, "S1"}, 0, "ttyUSB0", "ftdi_sio");
  // Still within the 255 bytes Linux file systems commonly allow for one file name, so the tree
  // can hold the link, but 258 characters with the folder in front.
  const std::string long_link(240, 'x');
  system.ById(long_link, "../../ttyUSB0");

  const std::vector<Listed> listed = ListUnder(system);
  ASSERT_EQ(listed.size(), 1u);
  for (const std::string& text : {listed[0].product, listed[0].description}) {
    // One byte of the field is for the terminating zero. The longest character here has two bytes,
    // so stepping back to a boundary costs little, and the lower limit catches a text cut much too
    // early.
    EXPECT_LE(text.size(), TAVOR32_PORT_TEXT_SIZE - 1u);
    EXPECT_GE(text.size(), TAVOR32_PORT_TEXT_SIZE - 3u);
    EXPECT_TRUE(IsWholeUtf8(text)) << text;
    // The text kept must be the beginning of the original, with nothing added to mark the cut.
    EXPECT_EQ(product.compare(0, text.size(), text), 0);
  }
  // "/dev/serial/by-id/" and 240 characters do not fit the name field: the
  // device node names the port instead.
  EXPECT_EQ(listed[0].name, "/dev/ttyUSB0");
}

// Tells a system that cannot be read from one without ports: the latter succeeds with an empty
// list, as the virtual console case shows.
TEST(PortListTexts, SystemWithoutTtyClassCannotBeListed) {
  FakeSystem system;
  system.Remove("/sys/class/tty");
  tavor32_port_info record;
  tavor32::port::PortList list(&record, 1);
  EXPECT_FALSE(tavor32::port::ListPortsUnder(system.Root().c_str(), list));
}

TEST(PortListFace, CountsWithoutAnArrayAndRefusesNullPointers) {
  std::size_t count = 99;
  // A null array is allowed with capacity 0, as a call that only counts. No root is passed, so the
  // number is not known in advance, and 99 serves only to show that count was written.
  ASSERT_EQ(tavor32_list_ports(nullptr, 0, &count), TAVOR32_OK);
  EXPECT_NE(count, 99u);
  tavor32_port_info record;
  EXPECT_EQ(tavor32_list_ports(&record, 1, nullptr), TAVOR32_ERR_RANGE);
  // With a capacity of 1 the null array is refused, and so is a null count even where the array is
  // good.
  EXPECT_EQ(tavor32_list_ports(nullptr, 1, &count), TAVOR32_ERR_RANGE);
}

}  // namespace
