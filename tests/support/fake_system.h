// SPDX-License-Identifier: Apache-2.0
// A system's /sys and /dev under a temporary folder, laid out as the kernel
// and udev lay them out, for the Linux list of serial ports: USB adapters,
// CDC-ACM devices, UARTs of the machine with and without hardware, and ttys
// that are no serial ports. The library lists it through its internal root
// (port/list_linux.h); the tools' tests hand its list to tavor.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavor32::test {

inline constexpr char kHub[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1";

struct UsbDevice {
  std::string port;  // its place on the bus: 1-1.2
  std::string vendor;
  std::string product_id;
  std::string manufacturer;  // empty: the device has no such string
  std::string product;
  std::string serial;
  int interfaces = 1;
};

// A system's /sys and /dev under a temporary folder.
class FakeSystem {
 public:
  FakeSystem() {
    char folder[] = "/tmp/tavor32-ports-XXXXXX";
    root_ = mkdtemp(folder);
    std::filesystem::create_directories(root_ + "/sys/class/tty");
  }
  ~FakeSystem() { std::filesystem::remove_all(root_); }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  const std::string& Root() const { return root_; }

  void File(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << content;
  }

  void Link(const std::string& path, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::filesystem::remove(root_ + path);  // a device made twice, for each of its ports
    std::filesystem::create_symlink(target, root_ + path);
  }

  void Remove(const std::string& path) { std::filesystem::remove_all(root_ + path); }

  // The tty `name` of the device at `device` (a sysfs folder), with its
  // class entry, node number and, unless `device_link` is false, its link to
  // the device. Returns the tty's folder.
  std::string Tty(const std::string& device, const std::string& name, bool device_link = true) {
    const std::string tty = device + "/tty/" + name;
    File(tty + "/dev", "188:0\n");
    File(tty + "/uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + name + "\n");
    Link(tty + "/subsystem", "../../../../class/tty");
    if (device_link) Link(tty + "/device", "../../../" + std::filesystem::path(device).filename().string());
    Link("/sys/class/tty/" + name, "../.." + tty.substr(std::strlen("/sys")));
    return tty;
  }

  // A device folder on bus `subsystem` with `driver` bound.
  void Device(const std::string& device, const std::string& subsystem, const std::string& driver) {
    std::filesystem::create_directories(root_ + device);
    Link(device + "/subsystem", "/sys/bus/" + subsystem);
    if (!driver.empty()) Link(device + "/driver", "/sys/bus/" + subsystem + "/drivers/" + driver);
  }

  std::string Usb(const UsbDevice& usb) {
    const std::string device = std::string(kHub) + "/" + usb.port;
    Device(device, "usb", "usb");
    File(device + "/idVendor", usb.vendor + "\n");
    File(device + "/idProduct", usb.product_id + "\n");
    File(device + "/bNumInterfaces", " " + std::to_string(usb.interfaces) + "\n");
    if (!usb.manufacturer.empty()) File(device + "/manufacturer", usb.manufacturer + "\n");
    if (!usb.product.empty()) File(device + "/product", usb.product + "\n");
    if (!usb.serial.empty()) File(device + "/serial", usb.serial + "\n");
    return device;
  }

  // A usb-serial port (ttyUSB) on interface `number` of `usb`.
  void UsbSerial(const UsbDevice& usb, int number, const std::string& name, const std::string& driver) {
    const std::string interface = Usb(usb) + "/" + usb.port + ":1." + std::to_string(number);
    Device(interface, "usb", driver);
    const std::string port = interface + "/" + name;
    Device(port, "usb-serial", driver);
    Tty(port, name);
  }

  // A CDC-ACM port (ttyACM): the tty hangs on the interface itself.
  void Acm(const UsbDevice& usb, const std::string& name, const std::string& interface_name) {
    const std::string interface = Usb(usb) + "/" + usb.port + ":1.0";
    Device(interface, "usb", "cdc_acm");
    if (!interface_name.empty()) File(interface + "/interface", interface_name + "\n");
    Tty(interface, name);
  }

  // A UART port of the serial core on a kernel with its serial-base devices:
  // the hardware `device`, its controller and its port, then the tty with
  // the UART type (0: none found) and whether it carries the console.
  void SerialBaseUart(const std::string& device, const std::string& subsystem, const std::string& driver,
                      const std::string& name, int uart_type, bool console) {
    Device(device, subsystem, driver);
    const std::string controller = device + "/" + std::filesystem::path(device).filename().string() + ":0";
    Device(controller, "serial-base", "ctrl");
    const std::string port = controller + "/" + std::filesystem::path(controller).filename().string() + ".0";
    Device(port, "serial-base", "port");
    const std::string tty = Tty(port, name);
    File(tty + "/type", std::to_string(uart_type) + "\n");
    File(tty + "/console", console ? "Y\n" : "N\n");
  }

  // A tty right under its hardware, as older kernels and other drivers have
  // it; `uart_type` < 0: no type attribute.
  void PlainTty(const std::string& device, const std::string& subsystem, const std::string& driver,
                const std::string& name, int uart_type) {
    Device(device, subsystem, driver);
    const std::string tty = Tty(device, name);
    if (uart_type >= 0) File(tty + "/type", std::to_string(uart_type) + "\n");
  }

  // A tty with no hardware behind it: a virtual console, a pty.
  void VirtualTty(const std::string& name) { Tty("/sys/devices/virtual", name, false); }

  void ById(const std::string& name, const std::string& target) { Link("/dev/serial/by-id/" + name, target); }

 private:
  std::string root_;
};

}  // namespace tavor32::test
