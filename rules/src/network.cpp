#include "qhcrules/network.h"

#include <charconv>
#include <cstdio>

#include "qhcrules/address.h"
#include "qhcrules/devicelist.h"

namespace qhc::rules {
namespace {

constexpr const char* kPortRangeText = "端口号在1-65535之间";

// A mask or gateway that leaves the device unreachable: null when the record can be used. The
// gateway check reads the address and mask, which come before it.
const char* MaskReach(const TQH250NetParam& r) {
  return IsContiguousMask(r.dwSubMask) ? nullptr : kMaskNotContiguousText;
}
const char* GatewayReach(const TQH250NetParam& r) {
  return InSameSubnet(r.dwGateway, r.dwIP, r.dwSubMask) ? nullptr : kGatewayOutsideSubnetText;
}

// One of the three addresses a device cannot do without.
struct RequiredAddress {
  std::string NetFields::*field;
  u32 TQH250NetParam::*member;
  const char* emptyText;
  const char* invalidText;
  const char* (*reach)(const TQH250NetParam&);  // with the field applied; null: none
};
constexpr RequiredAddress kRequired[] = {
    {&NetFields::ip, &TQH250NetParam::dwIP, "本机IP地址不能为空", "本机IP地址非法", nullptr},
    {&NetFields::mask, &TQH250NetParam::dwSubMask, "本机子网掩码不能为空", "本机子网掩码非法",
     MaskReach},
    {&NetFields::gateway, &TQH250NetParam::dwGateway, "本机网关不能为空", "本机网关非法",
     GatewayReach},
};

// Digits only, 1..65535; an empty field means the default port.
std::optional<u16> PortOf(const std::string& text) {
  if (text.empty()) return kDefaultMqttPort;
  u32 value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<u16>(value);
}

}  // namespace

NetFields NetFieldsOf(const TQH250NetParam& record) {
  NetFields f;
  f.ip = AddressToDottedOrEmpty(record.dwIP);
  f.mask = AddressToDottedOrEmpty(record.dwSubMask);
  f.gateway = AddressToDottedOrEmpty(record.dwGateway);
  f.mqttIp = AddressToDottedOrEmpty(record.dwMqttIP);
  if (record.MqttPort != 0) f.mqttPort = std::to_string(record.MqttPort);
  return f;
}

NetComposition ComposeNetParam(const TQH250NetParam& cached, const NetFields& fields) {
  NetComposition out;
  out.record = cached;
  const auto refuse = [&cached](const char* text) {
    NetComposition refused;
    refused.error = text;
    refused.record = cached;
    return refused;
  };
  const auto apply = [&out](u32 TQH250NetParam::*member, u32 value) {
    if (out.record.*member != value) {
      out.record.*member = value;
      out.changed = true;
    }
  };
  for (const RequiredAddress& r : kRequired) {
    const std::string& text = fields.*r.field;
    if (text.empty()) return refuse(r.emptyText);
    if (!IsDottedAddress(text)) return refuse(r.invalidText);
    apply(r.member, DottedToAddress(NormalizeDotted(text)));
    if (r.reach != nullptr) {
      if (const char* unreachable = r.reach(out.record)) return refuse(unreachable);
    }
  }
  if (!fields.mqttIp.empty() && !IsDottedAddress(fields.mqttIp)) return refuse("平台IP地址非法");
  apply(&TQH250NetParam::dwMqttIP, DottedToAddress(NormalizeDotted(fields.mqttIp)));
  const std::optional<u16> port = PortOf(fields.mqttPort);
  if (!port) return refuse(kPortRangeText);
  if (out.record.MqttPort != *port) {
    out.record.MqttPort = *port;
    out.changed = true;
  }
  return out;
}

const char* CheckNetReach(const TQH250NetParam& record) {
  if (const char* mask = MaskReach(record)) return mask;
  return record.dwGateway == 0 ? nullptr : GatewayReach(record);
}

bool NetFieldsMatch(const TQH250NetParam& cached, const NetFields& fields) {
  const NetComposition c = ComposeNetParam(cached, fields);
  return c.error == nullptr && !c.changed;
}

bool IsCurrentDeviceAddress(const TQH250NetParam& cached, const std::string& ipField) {
  return DottedToAddress(NormalizeDotted(ipField)) == cached.dwIP;
}

const char* CheckDeviceAddressField(const std::string& ipField) {
  if (ipField.empty()) return kRequired[0].emptyText;
  if (!IsDottedAddress(ipField)) return kRequired[0].invalidText;
  return nullptr;
}

std::string HardwareAnswerText(const std::optional<std::array<u8, 6>>& answer) {
  const std::array<u8, 6> bytes = answer.value_or(std::array<u8, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                    0xFF});
  char text[32];
  std::snprintf(text, sizeof text, "%02X: %02X: %02X: %02X: %02X: %02X ", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5]);
  return text;
}

bool AddressIsFree(u32 checkedAddress, const std::string& deviceAnswer,
                   const std::string& checkedAnswer) {
  if (checkedAddress == 0) return false;
  return checkedAnswer == deviceAnswer || checkedAnswer == HardwareAnswerText(std::nullopt);
}

bool ListedForAnother(u32 checked, const TDevSearchInfo& self,
                      const std::vector<TDevSearchInfo>& listed) {
  const std::string own = DeviceIdentity(self);
  for (const TDevSearchInfo& d : listed) {
    if (d.dwIP == checked && DeviceIdentity(d) != own) return true;
  }
  return false;
}

}  // namespace qhc::rules
