// The network page's rules, shared with 'qhc set net' and 'qhc ipcheck'.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "qhclib/protocol.h"
#include "qhcsearch/search.h"

namespace qhc::rules {

constexpr u16 kDefaultMqttPort = 1883;  // an empty port field means this

// The five fields as typed, in the device's code page.
struct NetFields {
  std::string ip, mask, gateway, mqttIp, mqttPort;
};

// What the page shows for a record: dotted addresses, "%u" port, empty for 0.
NetFields NetFieldsOf(const TQH250NetParam& record);

struct NetComposition {
  const char* error = nullptr;  // UTF-8 message for the user; null when the fields are valid
  TQH250NetParam record{};      // the cached record with the fields applied (reserved word kept)
  bool changed = false;         // whether anything differs from the cached record
};
// Validates the fields in page order (address, mask, gateway, MQTT address, port) and applies
// them to the cached record; the first failing field gives its message:
//   "本机IP地址不能为空" "本机IP地址非法" "本机子网掩码不能为空" "本机子网掩码非法"
//   kMaskNotContiguousText "本机网关不能为空" "本机网关非法" kGatewayOutsideSubnetText
//   "平台IP地址非法" "端口号在1-65535之间"
NetComposition ComposeNetParam(const TQH250NetParam& cached, const NetFields& fields);

// Settings that cut a device off its network however well each address is written: a mask
// whose ones are not one run from the top (255.0.255.0), and a gateway outside the subnet of the
// device's address.
constexpr const char* kMaskNotContiguousText = "本机子网掩码不连续";
constexpr const char* kGatewayOutsideSubnetText = "本机网关与本机IP地址不在同一网段";
// The same two checks of a whole record (a backup file's): null when it can be used, else the
// message. A gateway of 0 stands for none and passes, as devices report it and files keep it;
// the page and qhc refuse an empty gateway field before they get here.
const char* CheckNetReach(const TQH250NetParam& record);
// A backup file refused by CheckNetReach: this, then its message.
constexpr const char* kFileNetRefusedText = "配置文件的网络设置不可用：";

// Change tracking: true when every field is valid and equal to the cached record (save off).
bool NetFieldsMatch(const TQH250NetParam& cached, const NetFields& fields);

// The device-address field alone against the device's address (case "caseIPIsSave").
bool IsCurrentDeviceAddress(const TQH250NetParam& cached, const std::string& ipField);

// Check of the field before a conflict check: null when valid, else the message.
const char* CheckDeviceAddressField(const std::string& ipField);

// The address conflict check compares hardware-address answers as text: "%02X: " for the first
// five bytes, "%02X " for the last; no answer reads as all FF.
std::string HardwareAnswerText(const std::optional<std::array<u8, 6>>& answer);
// Free when nobody answers for the address, or the device itself does; address 0 conflicts.
bool AddressIsFree(u32 checkedAddress, const std::string& deviceAnswer,
                   const std::string& checkedAnswer);
// The tool's own device list answers the check as well, before anyone is asked on the link (and
// where nobody can be, as on loopback, alone): a listed device other than `self` (told apart by
// its identity, so the logged-in device's own row never counts) that holds `checked` (host
// order) means conflict.
bool ListedForAnother(u32 checked, const TDevSearchInfo& self,
                      const std::vector<TDevSearchInfo>& listed);

constexpr const char* kAddressConflictText = "IP地址冲突，请修改";

}  // namespace qhc::rules
