// The device lists a fleet job runs over: the JSON array 'qhc search --json' prints, or a CSV
// export of the search window's list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox/types.h"

namespace qhc::cli {

struct ListedDevice {
  std::string address;      // dotted, normalized ("192.168.001.2" becomes "192.168.1.2")
  std::optional<u16> port;  // the device's TCP port when the list names one
  std::string mac;          // "aa:bb:cc:dd:ee:ff" or empty
  std::string model;        // as listed, or empty
};

struct DeviceListReading {
  std::vector<ListedDevice> devices;  // in list order
  std::string error;                  // empty when the whole list was read
};

// JSON: an array of objects with "address" and optionally "port", "mac" and "model" (other keys
// are ignored). CSV: a header line naming the columns, English or as the tool's export writes
// them (address/ip/IP地址, mac/MAC地址, model/型号, port/端口), any order, other columns ignored;
// fields may be quoted; UTF-8 with or without BOM; blank lines are skipped. Every device needs a
// valid address; a MAC, where given, must be six hexadecimal pairs (':' or '-' between).
DeviceListReading ReadDeviceList(std::string_view text);

// "aa:bb:cc:dd:ee:ff" from six bytes; the form ReadDeviceList normalizes MACs to.
std::string MacToText(const u8* mac);

}  // namespace qhc::cli
