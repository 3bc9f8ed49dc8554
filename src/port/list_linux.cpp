// SPDX-License-Identifier: Apache-2.0
// The serial ports of a Linux machine, from sysfs, opening no device.
//
// Every tty the kernel knows has an entry in /sys/class/tty. A serial port
// is one whose entry has a `device`: the hardware behind it. Virtual
// consoles, /dev/tty, /dev/console and the pseudo-terminals have none (the
// Unix 98 ones have no entry at all), so they are never listed. Behind a
// port is, after the kernel's serial-base port and controller devices:
//   - a usb-serial port (ttyUSB: FTDI, CP210x, PL2303, CH34x), whose parent is
//     the USB interface and grandparent the USB device;
//   - a USB interface itself (ttyACM: a CDC-ACM device);
//   - anything else: a UART of the machine (pnp, platform, amba, pci) or
//     another kind of port (Bluetooth).
// The 8250 driver registers a few ttyS ports whether or not a UART is there;
// the serial core's `type` attribute tells: 0 is no UART. A kernel without
// that attribute hangs the empty ones on the serial8250 platform device.
//
// A device may go away while it is listed. Whatever cannot be read of a USB
// device's identity, and a tty whose entry has gone by the time its record is
// complete, leave the port out: a half-read record would name what is no
// longer there.
//
// Paths are worked on lexically, as the system sees them ("/sys/...", the
// targets of sysfs links resolved against the link's folder), and only the
// calls that touch the tree put the root in front. sysfs has no links on the
// way to a device, only at its end, so the lexical path is the real one. No
// directory stream is used, so no heap: the entries of a folder are read
// with getdents64 into a buffer on the stack.
#include "port/list_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavor32::port {

namespace {

// Room for a path inside sysfs or /dev; a longer one leaves its port out.
constexpr std::size_t kPathBytes = 1024;
// Room for an attribute's value or a link's target.
constexpr std::size_t kValueBytes = 512;
constexpr int kMostLinkHops = 8;
// Devices of the serial core between a tty and its hardware: a port and its
// controller.
constexpr int kMostSerialBaseLevels = 4;
constexpr std::size_t kDirectoryBufferBytes = 4096;

constexpr char kClassTty[] = "/sys/class/tty";
constexpr char kById[] = "/dev/serial/by-id";
constexpr char kSerialBase[] = "serial-base";
constexpr char kUsbSerial[] = "usb-serial";
constexpr char kUsb[] = "usb";
constexpr char kPlatform[] = "platform";
constexpr char kDevName[] = "DEVNAME=";
constexpr int kNoUart = 0;

struct Path {
  char text[kPathBytes];
  std::size_t length;
};

bool Set(Path& path, const char* text) {
  const std::size_t length = std::strlen(text);
  if (length >= kPathBytes) return false;
  std::memcpy(path.text, text, length + 1);
  path.length = length;
  return true;
}

// Appends "/" and `name`.
bool Append(Path& path, const char* name) {
  const std::size_t length = std::strlen(name);
  if (path.length + 1 + length >= kPathBytes) return false;
  path.text[path.length] = '/';
  std::memcpy(path.text + path.length + 1, name, length + 1);
  path.length += 1 + length;
  return true;
}

// Drops the last component: /a/b/c becomes /a/b, and / stays /.
void ToParent(Path& path) {
  while (path.length > 1 && path.text[path.length - 1] != '/') --path.length;
  if (path.length > 1) --path.length;
  path.text[path.length] = '\0';
}

const char* LastComponent(const char* text) {
  const char* slash = std::strrchr(text, '/');
  return slash != nullptr ? slash + 1 : text;
}

// Rewrites an absolute path without "." and ".." components or doubled
// slashes; ".." at the top stays at the top.
void Normalize(Path& path) {
  char* text = path.text;
  std::size_t out = 0;
  std::size_t in = 0;
  while (text[in] != '\0') {
    while (text[in] == '/') ++in;
    std::size_t end = in;
    while (text[end] != '/' && text[end] != '\0') ++end;
    const std::size_t length = end - in;
    if (length == 0) break;
    if (length == 1 && text[in] == '.') {
    } else if (length == 2 && text[in] == '.' && text[in + 1] == '.') {
      while (out > 0 && text[out - 1] != '/') --out;
      if (out > 0) --out;
    } else {
      text[out++] = '/';
      std::memmove(text + out, text + in, length);
      out += length;
    }
    in = end;
  }
  if (out == 0) text[out++] = '/';
  text[out] = '\0';
  path.length = out;
}

// The path as the calls see it: `root` in front.
bool InTree(const char* root, const Path& path, Path& full) {
  if (!Set(full, root) || full.length + path.length >= kPathBytes) return false;
  std::memcpy(full.text + full.length, path.text, path.length + 1);
  full.length += path.length;
  return true;
}

// The target of the link at `path`, with its terminating zero: its length,
// or -1 when `path` is no link (or is gone).
ssize_t ReadLink(const char* root, const Path& path, char* target, std::size_t size) {
  Path full;
  if (!InTree(root, path, full)) return -1;
  const ssize_t length = readlink(full.text, target, size - 1);
  if (length < 0 || static_cast<std::size_t>(length) >= size - 1) return -1;
  target[length] = '\0';
  return length;
}

// Follows the links at the end of `path` to what they lead to. False when
// the path, or what it leads to, does not exist.
bool Resolve(const char* root, Path& path) {
  char target[kValueBytes];
  for (int hop = 0; hop < kMostLinkHops; ++hop) {
    if (ReadLink(root, path, target, sizeof target) < 0) {
      Path full;
      return InTree(root, path, full) && access(full.text, F_OK) == 0;
    }
    if (target[0] == '/') {
      if (!Set(path, target)) return false;
    } else {
      ToParent(path);
      if (!Append(path, target)) return false;
    }
    Normalize(path);
  }
  return false;
}

// The last component of the target of the link `name` in `folder` (a
// device's `subsystem` or `driver`), into `out`; empty when there is none.
void LinkedName(const char* root, const Path& folder, const char* name, char* out, std::size_t size) {
  out[0] = '\0';
  Path link = folder;
  char target[kValueBytes];
  if (!Append(link, name) || ReadLink(root, link, target, sizeof target) < 0) return;
  SetText(out, size, LastComponent(target), std::strlen(LastComponent(target)));
}

// Reads the attribute `name` of the device at `folder` without its trailing
// line end: its length, or -1 when it cannot be read.
ssize_t ReadAttribute(const char* root, const Path& folder, const char* name, char* value, std::size_t size) {
  Path file = folder;
  Path full;
  if (!Append(file, name) || !InTree(root, file, full)) return -1;
  // Attributes are plain files; a link is not followed, so nothing but a
  // sysfs file is ever opened.
  const int fd = open(full.text, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return -1;
  ssize_t length = 0;
  for (;;) {
    const ssize_t n = read(fd, value + length, size - 1 - static_cast<std::size_t>(length));
    if (n > 0) {
      length += n;
      if (static_cast<std::size_t>(length) < size - 1) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0) {
      length = -1;
    }
    break;
  }
  close(fd);
  if (length < 0) return -1;
  while (length > 0 && (value[length - 1] == '\n' || value[length - 1] == ' ')) --length;
  value[length] = '\0';
  return length;
}

// Reads an attribute into a text field of the record; a field stays empty
// when the device does not have it. False when it could not be read.
template <std::size_t Size>
bool ReadText(const char* root, const Path& folder, const char* name, char (&field)[Size]) {
  char value[kValueBytes];
  const ssize_t length = ReadAttribute(root, folder, name, value, sizeof value);
  field[0] = '\0';
  if (length < 0) return false;
  SetText(field, Size, value, static_cast<std::size_t>(length));
  return true;
}

// Reads an attribute that holds a number in base `base`.
bool ReadNumber(const char* root, const Path& folder, const char* name, int base, long* number) {
  char value[kValueBytes];
  if (ReadAttribute(root, folder, name, value, sizeof value) <= 0) return false;
  char* end = nullptr;
  errno = 0;
  *number = std::strtol(value, &end, base);
  return errno == 0 && end != value && *end == '\0';
}

bool Is(const char* text, const char* wanted) { return std::strcmp(text, wanted) == 0; }

// Calls `visit` with the name of each entry of the folder `path`, "." and
// ".." aside. False when the folder cannot be read.
template <typename Visit>
bool ForEachEntry(const char* root, const Path& path, Visit&& visit) {
  Path full;
  if (!InTree(root, path, full)) return false;
  const int fd = open(full.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(dirent64) char buffer[kDirectoryBufferBytes];
  for (;;) {
    const ssize_t length = getdents64(fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    for (ssize_t at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (Is(entry->d_name, ".") || Is(entry->d_name, "..")) continue;
      visit(entry->d_name);
    }
  }
  close(fd);
  return true;
}

// The stable name of the device node `device` ("/dev/ttyUSB0"): the link in
// /dev/serial/by-id that leads to it, the first in byte order where there
// are several, into `name`. False when there is none.
bool StableName(const char* root, const char* device, Path& name) {
  Path folder;
  if (!Set(folder, kById)) return false;
  bool found = false;
  ForEachEntry(root, folder, [&](const char* entry) {
    Path link = folder;
    if (!Append(link, entry)) return;
    if (found && std::strcmp(LastComponent(name.text), entry) <= 0) return;
    char target[kValueBytes];
    if (ReadLink(root, link, target, sizeof target) < 0) return;
    Path leads_to = folder;
    if (target[0] == '/' ? !Set(leads_to, target) : !Append(leads_to, target)) return;
    Normalize(leads_to);
    if (!Is(leads_to.text, device)) return;
    name = link;
    found = true;
  });
  return found;
}

// The kernel's name for the device node of the tty at `tty`, from its
// uevent (DEVNAME=...), else the tty's own name.
void DeviceNode(const char* root, const Path& tty, const char* tty_name, Path& device) {
  char uevent[kValueBytes];
  const char* devname = tty_name;
  if (ReadAttribute(root, tty, "uevent", uevent, sizeof uevent) > 0) {
    for (char* line = uevent; line != nullptr && *line != '\0';) {
      char* end = std::strchr(line, '\n');
      if (end != nullptr) *end = '\0';
      if (std::strncmp(line, kDevName, sizeof kDevName - 1) == 0 && line[sizeof kDevName - 1] != '\0') {
        devname = line + sizeof kDevName - 1;
        break;
      }
      line = end != nullptr ? end + 1 : nullptr;
    }
  }
  Set(device, "/dev");
  if (!Append(device, devname)) device.length = 0;
}

// Fills in what a USB device tells of itself: the record of the port behind
// `interface` (the USB interface the port belongs to). False when the
// device's identity cannot be read: it has gone.
bool DescribeUsb(const char* root, const Path& interface, tavor32_port_info& port) {
  Path device = interface;
  ToParent(device);
  long vendor = 0;
  long product = 0;
  if (!ReadNumber(root, device, "idVendor", 16, &vendor) || !ReadNumber(root, device, "idProduct", 16, &product)) {
    return false;
  }
  port.vendor_id = static_cast<std::uint16_t>(vendor);
  port.product_id = static_cast<std::uint16_t>(product);
  ReadText(root, device, "manufacturer", port.manufacturer);
  ReadText(root, device, "product", port.product);
  ReadText(root, device, "serial", port.serial_number);
  // A device with several interfaces (an FT4232H has four ports) names the
  // interface too.
  long interfaces = 1;
  ReadNumber(root, device, "bNumInterfaces", 10, &interfaces);
  SetText(port.location, LastComponent(interfaces > 1 ? interface.text : device.text));

  // The product, with the interface's own name where it has one.
  char interface_name[TAVOR32_PORT_TEXT_SIZE];
  ReadText(root, interface, "interface", interface_name);
  const char* product_name = port.product[0] != '\0' ? port.product : "USB serial port";
  char description[2 * TAVOR32_PORT_TEXT_SIZE + 4];
  if (interface_name[0] != '\0') {
    std::snprintf(description, sizeof description, "%s - %s", product_name, interface_name);
  } else {
    std::snprintf(description, sizeof description, "%s", product_name);
  }
  SetText(port.description, description);
  port.kind = TAVOR32_PORT_USB;
  return true;
}

// The record of the tty `tty_name`, or false when it is no serial port that
// is there.
bool DescribePort(const char* root, const char* tty_name, tavor32_port_info& port) {
  Path tty;
  if (!Set(tty, kClassTty) || !Append(tty, tty_name) || !Resolve(root, tty)) return false;
  Path hardware = tty;
  char target[kValueBytes];
  if (!Append(hardware, "device") || ReadLink(root, hardware, target, sizeof target) < 0) return false;
  if (!Resolve(root, hardware)) return false;

  char subsystem[TAVOR32_PORT_TEXT_SIZE];
  LinkedName(root, hardware, "subsystem", subsystem, sizeof subsystem);
  for (int level = 0; level < kMostSerialBaseLevels && Is(subsystem, kSerialBase); ++level) {
    ToParent(hardware);
    LinkedName(root, hardware, "subsystem", subsystem, sizeof subsystem);
  }
  if (subsystem[0] == '\0') return false;

  long uart_type = 0;
  const bool has_uart_type = ReadNumber(root, tty, "type", 10, &uart_type);
  if (has_uart_type && uart_type == kNoUart) return false;

  port = tavor32_port_info{};
  LinkedName(root, hardware, "driver", port.driver, sizeof port.driver);
  if (Is(subsystem, kUsbSerial) || Is(subsystem, kUsb)) {
    Path interface = hardware;
    if (Is(subsystem, kUsbSerial)) ToParent(interface);
    if (!DescribeUsb(root, interface, port)) return false;
  } else {
    if (!has_uart_type && Is(subsystem, kPlatform)) return false;
    port.kind = has_uart_type ? TAVOR32_PORT_PLATFORM : TAVOR32_PORT_OTHER;
    SetText(port.location, LastComponent(hardware.text));
    char description[sizeof "Serial port " + kValueBytes];
    std::snprintf(description, sizeof description, "Serial port %s", tty_name);
    SetText(port.description, description);
  }
  char console[kValueBytes];
  if (ReadAttribute(root, tty, "console", console, sizeof console) > 0 && console[0] == 'Y') {
    port.flags |= TAVOR32_PORT_CONSOLE;
  }

  Path device;
  DeviceNode(root, tty, tty_name, device);
  if (device.length == 0 || !SetName(port.device, device.text)) return false;
  Path stable;
  if (!StableName(root, device.text, stable) || !SetName(port.name, stable.text)) SetName(port.name, device.text);

  // Still there now that the record is complete?
  Path full;
  return InTree(root, tty, full) && access(full.text, F_OK) == 0;
}

}  // namespace

bool ListPortsUnder(const char* root, PortList& list) {
  Path classes;
  if (!Set(classes, kClassTty)) return false;
  return ForEachEntry(root, classes, [&](const char* tty_name) {
    tavor32_port_info port;
    if (DescribePort(root, tty_name, port)) list.Add(port);
  });
}

bool ListPorts(PortList& list) { return ListPortsUnder("", list); }

}  // namespace tavor32::port
