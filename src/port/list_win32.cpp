// SPDX-License-Identifier: Apache-2.0
// The serial ports of a Windows machine, opening no port.
//
// The device manager's Ports class holds every COM port with a driver of the
// Plug and Play kind: its name (PortName in the device's key), the device
// manager's name for it, the driver's service and manufacturer, its
// location, and its instance id, which for a USB device carries the vendor
// and product ids and, where the device has one, its serial number
// (USB\VID_0403&PID_6001\A9XYZ123; an interface of a composite device takes
// the serial number from its parent; FTDI's own bus driver writes
// FTDIBUS\VID_0403+PID_6001+A9XYZ123A\0000). Ports of the Ports class that are
// no COM ports (printer ports) are left out.
//
// HARDWARE\DEVICEMAP\SERIALCOMM names every COM port whose driver is
// running, Plug and Play or not: the ports it has that the device class has
// not (older and virtual drivers; Wine's ports) are listed from it, with what
// little it tells. Only ports COM1 to COM255 are listed, the ones a reader
// can be opened on.
//
// Texts come from the system's UTF-16 calls and go into the records as
// UTF-8, whatever the code page of the machine.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The Ports class and the property keys are defined in this file.
#include <initguid.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "port/list.h"

namespace tavor32::port {

namespace {

constexpr int kHighestComPort = 255;
// Room for a property, a registry value or a device id, in UTF-16 units.
constexpr DWORD kTextUnits = 512;
constexpr wchar_t kSerialCommKey[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr wchar_t kSerialDriverDevice[] = L"\\Device\\Serial";
constexpr wchar_t kVendorTag[] = L"VID_";
constexpr wchar_t kProductTag[] = L"PID_";
constexpr wchar_t kInterfaceTag[] = L"&MI_";
constexpr wchar_t kUsbBus[] = L"USB\\";
constexpr wchar_t kFtdiBus[] = L"FTDIBUS\\";
constexpr int kIdDigits = 4;
// The buses of the machine's own serial ports: ACPI and PCI, and the
// multifunction cards and ISA Plug and Play devices of older machines.
constexpr const wchar_t* kMachineBuses[] = {L"ACPI\\", L"PCI\\", L"MF\\", L"ISAPNP\\"};

using Text = wchar_t[kTextUnits];

// The number of the port name "COMn" (1 to 255, no leading zero), or 0.
int ComNumber(const wchar_t* name) {
  if (_wcsnicmp(name, L"COM", 3) != 0 || name[3] < L'1' || name[3] > L'9') return 0;
  int number = 0;
  for (const wchar_t* digit = name + 3; *digit != L'\0'; ++digit) {
    if (*digit < L'0' || *digit > L'9') return 0;
    number = number * 10 + (*digit - L'0');
    if (number > kHighestComPort) return 0;
  }
  return number;
}

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
  return _wcsnicmp(text, prefix, std::wcslen(prefix)) == 0;
}

template <std::size_t Size>
void SetWide(char (&field)[Size], const wchar_t* text) {
  char utf8[4 * kTextUnits];
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (length <= 0) {
    field[0] = '\0';
    return;
  }
  SetText(field, Size, utf8, static_cast<std::size_t>(length - 1));
}

// A text property of the device; empty when it has none.
void RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, Text& text) {
  DWORD type = 0;
  text[0] = L'\0';
  if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(text),
                                        sizeof(Text) - sizeof(wchar_t), nullptr) == 0 ||
      type != REG_SZ) {
    text[0] = L'\0';
  }
  text[kTextUnits - 1] = L'\0';
}

// The port name the device's own key gives, "COM3" or "LPT1"; empty when
// there is none.
void PortName(HDEVINFO set, SP_DEVINFO_DATA& device, Text& name) {
  name[0] = L'\0';
  const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return;
  DWORD type = 0;
  DWORD size = sizeof(Text) - sizeof(wchar_t);
  if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    name[0] = L'\0';
  }
  name[size / sizeof(wchar_t) < kTextUnits ? size / sizeof(wchar_t) : kTextUnits - 1] = L'\0';
  RegCloseKey(key);
}

// The 4 hexadecimal digits after `tag` in the id, or false.
bool IdNumber(const wchar_t* id, const wchar_t* tag, std::uint16_t* number) {
  const wchar_t* at = std::wcsstr(id, tag);
  if (at == nullptr) return false;
  at += std::wcslen(tag);
  unsigned value = 0;
  for (int i = 0; i < kIdDigits; ++i) {
    const wchar_t c = at[i];
    const unsigned digit = c >= L'0' && c <= L'9'   ? static_cast<unsigned>(c - L'0')
                           : c >= L'A' && c <= L'F' ? static_cast<unsigned>(c - L'A' + 10)
                           : c >= L'a' && c <= L'f' ? static_cast<unsigned>(c - L'a' + 10)
                                                    : 16u;
    if (digit == 16u) return false;
    value = value * 16 + digit;
  }
  *number = static_cast<std::uint16_t>(value);
  return true;
}

// The serial number in a USB device's id, USB\VID_v&PID_p\SERIAL: the last
// part, unless Windows made it up (it then holds an '&'). Empty for an
// interface's id, which carries none.
void SerialInUsbId(const wchar_t* id, Text& serial) {
  serial[0] = L'\0';
  const wchar_t* last = std::wcsrchr(id, L'\\');
  if (last == nullptr || std::wcsstr(id, kInterfaceTag) != nullptr || std::wcschr(last, L'&') != nullptr) return;
  std::wcsncpy(serial, last + 1, kTextUnits - 1);
  serial[kTextUnits - 1] = L'\0';
}

// The serial number in FTDI's own id, FTDIBUS\VID_v+PID_p+SERIAL\0000.
void SerialInFtdiId(const wchar_t* id, Text& serial) {
  serial[0] = L'\0';
  const wchar_t* product = std::wcsstr(id, kProductTag);
  const wchar_t* plus = product != nullptr ? std::wcschr(product, L'+') : nullptr;
  if (plus == nullptr) return;
  std::size_t length = 0;
  while (plus[1 + length] != L'\0' && plus[1 + length] != L'\\' && length < kTextUnits - 1) ++length;
  std::wcsncpy(serial, plus + 1, length);
  serial[length] = L'\0';
}

// The serial number of the USB device behind the port: in its own id, or,
// for an interface of a composite device, in its parent's.
void UsbSerialNumber(const SP_DEVINFO_DATA& device, const wchar_t* id, Text& serial) {
  if (StartsWith(id, kFtdiBus)) {
    SerialInFtdiId(id, serial);
    return;
  }
  SerialInUsbId(id, serial);
  DEVINST parent = 0;
  Text parent_id;
  if (serial[0] == L'\0' && std::wcsstr(id, kInterfaceTag) != nullptr &&
      CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS &&
      CM_Get_Device_IDW(parent, parent_id, kTextUnits, 0) == CR_SUCCESS) {
    parent_id[kTextUnits - 1] = L'\0';
    if (StartsWith(parent_id, kUsbBus)) SerialInUsbId(parent_id, serial);
  }
}

// The product string the USB device reported, where Windows kept it.
void BusReportedName(HDEVINFO set, SP_DEVINFO_DATA& device, Text& name) {
  DEVPROPTYPE type = 0;
  name[0] = L'\0';
  if (SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                reinterpret_cast<BYTE*>(name), sizeof(Text) - sizeof(wchar_t), nullptr, 0) == 0 ||
      type != DEVPROP_TYPE_STRING) {
    name[0] = L'\0';
  }
  name[kTextUnits - 1] = L'\0';
}

void NameComPort(tavor32_port_info& port, int number) {
  std::snprintf(port.name, sizeof port.name, "COM%d", number);
  std::snprintf(port.device, sizeof port.device, "\\\\.\\COM%d", number);
}

void DescribeUnnamed(tavor32_port_info& port, int number) {
  char description[32];
  std::snprintf(description, sizeof description, "Serial port COM%d", number);
  SetText(port.description, description);
}

// The record of one device of the Ports class; 0 when it is no COM port.
int DescribeClassDevice(HDEVINFO set, SP_DEVINFO_DATA& device, tavor32_port_info& port) {
  Text text;
  PortName(set, device, text);
  const int number = ComNumber(text);
  if (number == 0) return 0;
  port = tavor32_port_info{};
  NameComPort(port, number);

  RegistryProperty(set, device, SPDRP_FRIENDLYNAME, text);
  if (text[0] == L'\0') RegistryProperty(set, device, SPDRP_DEVICEDESC, text);
  if (text[0] != L'\0') {
    SetWide(port.description, text);
  } else {
    DescribeUnnamed(port, number);
  }
  RegistryProperty(set, device, SPDRP_MFG, text);
  SetWide(port.manufacturer, text);
  RegistryProperty(set, device, SPDRP_LOCATION_INFORMATION, text);
  SetWide(port.location, text);
  RegistryProperty(set, device, SPDRP_SERVICE, text);
  SetWide(port.driver, text);

  Text id;
  id[0] = L'\0';
  SetupDiGetDeviceInstanceIdW(set, &device, id, kTextUnits, nullptr);
  id[kTextUnits - 1] = L'\0';
  if (IdNumber(id, kVendorTag, &port.vendor_id) && IdNumber(id, kProductTag, &port.product_id)) {
    port.kind = TAVOR32_PORT_USB;
    UsbSerialNumber(device, id, text);
    SetWide(port.serial_number, text);
    BusReportedName(set, device, text);
    SetWide(port.product, text);
  } else {
    port.vendor_id = port.product_id = 0;
    port.kind = TAVOR32_PORT_OTHER;
    for (const wchar_t* bus : kMachineBuses) {
      if (StartsWith(id, bus)) port.kind = TAVOR32_PORT_PLATFORM;
    }
  }
  return number;
}

// The COM ports of the Ports class. False when the class cannot be read.
bool ListClassPorts(PortList& list, bool (&seen)[kHighestComPort + 1]) {
  const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device) != 0; ++index) {
    tavor32_port_info port;
    const int number = DescribeClassDevice(set, device, port);
    if (number == 0 || seen[number]) continue;
    seen[number] = true;
    list.Add(port);
  }
  SetupDiDestroyDeviceInfoList(set);
  return true;
}

// The COM ports that only the device map names. False when the map exists
// but cannot be read; a machine without COM ports has none.
bool ListMappedPorts(PortList& list, const bool (&seen)[kHighestComPort + 1]) {
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_QUERY_VALUE, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  for (DWORD index = 0;; ++index) {
    Text device;
    Text name;
    DWORD device_units = kTextUnits - 1;
    DWORD name_bytes = sizeof(Text) - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS read = RegEnumValueW(key, index, device, &device_units, nullptr, &type,
                                       reinterpret_cast<BYTE*>(name), &name_bytes);
    if (read == ERROR_NO_MORE_ITEMS) break;
    if (read != ERROR_SUCCESS || type != REG_SZ) continue;
    device[device_units < kTextUnits ? device_units : kTextUnits - 1] = L'\0';
    name[name_bytes / sizeof(wchar_t) < kTextUnits ? name_bytes / sizeof(wchar_t) : kTextUnits - 1] = L'\0';
    const int number = ComNumber(name);
    if (number == 0 || seen[number]) continue;
    tavor32_port_info port{};
    NameComPort(port, number);
    DescribeUnnamed(port, number);
    // \Device\Serial0 and on are the ports of Windows' own serial driver.
    const wchar_t* suffix = device + std::wcslen(kSerialDriverDevice);
    const bool own_driver = StartsWith(device, kSerialDriverDevice) && *suffix != L'\0' &&
                            std::wcsspn(suffix, L"0123456789") == std::wcslen(suffix);
    port.kind = own_driver ? TAVOR32_PORT_PLATFORM : TAVOR32_PORT_OTHER;
    list.Add(port);
  }
  RegCloseKey(key);
  return true;
}

}  // namespace

bool ListPorts(PortList& list) {
  bool seen[kHighestComPort + 1] = {};
  const bool from_class = ListClassPorts(list, seen);
  const bool from_map = ListMappedPorts(list, seen);
  return from_class || from_map;
}

}  // namespace tavor32::port
