#include "qhcrules/devicelist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qhcrules/address.h"
#include "qhcrules/network.h"
#include "qhcrules/password.h"

namespace qhc::rules {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool ContainsFolded(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return Lower(a) == Lower(b);
         }) != text.end();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Texts with numbers in them: runs of digits (hexadecimal ones when `hex`) compare by value,
// everything else by character.
int CompareNatural(std::string_view a, std::string_view b, bool hex = false) {
  const auto digit = hex ? IsHexDigit : IsDigit;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && a[ie] == '0') ++ie;  // leading zeros do not count
      while (je < b.size() && b[je] == '0') ++je;
      size_t is = ie, js = je;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      // Same length: digit by digit; '0'..'9' come before 'a'..'f' once folded.
      for (size_t k = 0; k < ie - is; ++k) {
        const char x = Lower(a[is + k]), y = Lower(b[js + k]);
        if (x != y) return x < y ? -1 : 1;
      }
      i = ie;
      j = je;
      continue;
    }
    if (Lower(a[i]) != Lower(b[j])) return Lower(a[i]) < Lower(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j ? -1 : 1;
  return 0;
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

const char* DeviceColumnTitle(DeviceColumn column) {
  switch (column) {
    case DeviceColumn::kIndex:
      return "序号";
    case DeviceColumn::kModel:
      return "型号";
    case DeviceColumn::kAddress:
      return "IP地址";
    case DeviceColumn::kSerial:
      return "序列号";
    case DeviceColumn::kVersion:
      return "版本号";
    case DeviceColumn::kOperate:
      return "操作";
  }
  return "";
}

std::string MacText(const TDevSearchInfo& device) {
  static constexpr u8 kNoMac[6] = {};
  if (std::memcmp(device.Mac, kNoMac, sizeof kNoMac) == 0) return {};
  char text[32];
  const u8* m = device.Mac;
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return text;
}

std::string DeviceIdentity(const TDevSearchInfo& device) {
  std::string mac = MacText(device);
  return mac.empty() ? HostOrderToDotted(device.dwIP) : mac;
}

bool MatchesDeviceFilter(const DeviceListFields& row, std::string_view filter) {
  size_t at = 0;
  while (at < filter.size()) {
    const size_t start = filter.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = filter.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = filter.size();
    const std::string_view word = filter.substr(start, end - start);
    if (!ContainsFolded(row.address, word) && !ContainsFolded(row.model, word) &&
        !ContainsFolded(row.serial, word) && !ContainsFolded(row.version, word)) {
      return false;
    }
    at = end;
  }
  return true;
}

int CompareDeviceRows(DeviceColumn column, const DeviceListFields& a, const DeviceListFields& b) {
  switch (column) {
    case DeviceColumn::kModel:
      return Sign(a.model.compare(b.model));
    case DeviceColumn::kAddress: {
      // Both valid: by value; a text that is no address goes after the addresses.
      const u32 x = DottedToHostOrder(a.address), y = DottedToHostOrder(b.address);
      if (x != y) return x < y ? -1 : 1;
      return Sign(a.address.compare(b.address));
    }
    case DeviceColumn::kSerial:
      return CompareNatural(a.serial, b.serial, true);
    case DeviceColumn::kVersion:
      return CompareNatural(a.version, b.version);
    case DeviceColumn::kIndex:
    case DeviceColumn::kOperate:
      break;
  }
  return 0;
}

std::string DeviceCountText(size_t shown, size_t all, u32 boundReached) {
  std::string text;
  if (all > 0 && shown == all) {
    text = "共 " + std::to_string(all) + " 台设备";
  } else if (all > 0 && shown == 0) {
    text = "没有与筛选条件匹配的设备（共 " + std::to_string(all) + " 台）";
  } else if (all > 0) {
    text = "显示 " + std::to_string(shown) + " / 共 " + std::to_string(all) + " 台设备";
  }
  if (boundReached != 0) {
    if (!text.empty()) text += "，";
    text += "设备数量已达上限 " + std::to_string(boundReached) + "，其余设备未列出";
  }
  return text;
}

std::string ToCsv(const std::vector<std::vector<std::string>>& table) {
  std::string out(kBom);
  for (const auto& row : table) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& field = row[i];
      if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        continue;
      }
      out += '"';
      for (char c : field) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

std::vector<std::vector<std::string>> FromCsv(std::string_view text) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<std::vector<std::string>> table;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, fieldStarted = false;
  auto endField = [&] {
    row.push_back(std::move(field));
    field.clear();
    fieldStarted = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"' && !fieldStarted) {
      quoted = fieldStarted = true;
    } else if (c == ',') {
      endField();
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endField();
      table.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
      fieldStarted = true;
    }
  }
  if (fieldStarted || !row.empty()) {
    endField();
    table.push_back(std::move(row));
  }
  return table;
}

std::vector<std::string> DeviceCsvHeadings() {
  return {DeviceColumnTitle(DeviceColumn::kIndex),   DeviceColumnTitle(DeviceColumn::kModel),
          DeviceColumnTitle(DeviceColumn::kAddress), "MAC地址",
          DeviceColumnTitle(DeviceColumn::kSerial),  DeviceColumnTitle(DeviceColumn::kVersion)};
}

std::vector<std::string> DeviceCsvRow(int number, const DeviceListFields& row,
                                      const std::string& mac) {
  return {std::to_string(number), row.model, row.address, mac, row.serial, row.version};
}

unsigned MissedRoundsAfter(unsigned missed, bool answered) {
  if (answered) return 0;
  return missed < kMissedRoundsOffline ? missed + 1 : missed;
}

int QuietSearchPeriodMs(std::optional<int> setting) {
  if (!setting || *setting < 0) return kDefaultQuietSearchMs;
  if (*setting == 0) return 0;
  return std::max(*setting, kMinQuietSearchMs);
}

TQH250NetParam NetParamOfSearchRecord(const TDevSearchInfo& device) {
  TQH250NetParam net{};
  net.dwIP = HostOrderToAddress(device.dwIP);
  net.dwSubMask = HostOrderToAddress(device.dwValue12);
  net.dwGateway = HostOrderToAddress(device.dwValue16);
  net.dwMqttIP = HostOrderToAddress(device.dwValue20);
  net.MqttPort = kDefaultMqttPort;
  return net;
}

std::array<u8, qhcsearch::kNetParamSize> MacNetParamRecord(const TQH250NetParam& net) {
  std::array<u8, qhcsearch::kNetParamSize> record{};
  auto put32 = [&](size_t at, u32 socketForm) {
    const u32 host = HostOrderToAddress(socketForm);  // the byte swap is its own inverse
    std::memcpy(record.data() + at, &host, sizeof host);
  };
  put32(0, net.dwIP);
  put32(6, net.dwSubMask);
  put32(10, net.dwGateway);
  put32(14, net.dwMqttIP);
  std::memcpy(record.data() + 88, &net.MqttPort, sizeof net.MqttPort);
  return record;
}

std::vector<std::optional<u32>> AssignConsecutiveAddresses(u32 start, u32 mask, size_t count,
                                                           const std::function<bool(u32)>& taken) {
  std::vector<std::optional<u32>> plan(count);
  const u32 network = start & mask;
  const u32 broadcast = network | ~mask;
  u64 next = start;
  for (auto& slot : plan) {
    while (next <= broadcast) {
      const u32 candidate = u32(next++);
      // A /31 or /32 has no subnet or broadcast address of its own.
      const bool reserved = ~mask > 1 && (candidate == network || candidate == broadcast);
      if (!reserved && !taken(candidate)) {
        slot = candidate;
        break;
      }
    }
  }
  return plan;
}

RebootWatch NextRebootWatch(RebootWatch watch, bool answered, u32 elapsedMs,
                            const RebootWatchBounds& bounds) {
  watch.missed = answered ? 0 : watch.missed + 1;
  switch (watch.stage) {
    case RebootStage::kWaiting:
      if (watch.missed >= kRebootGoneRounds) {
        watch.stage = RebootStage::kGone;
      } else if (answered && elapsedMs >= bounds.leaveMs) {
        // Only an answer after the bound says it stayed: a round missed at the bound waits for
        // the next one.
        watch.stage = RebootStage::kNotRestarted;
      }
      break;
    case RebootStage::kGone:
      if (answered) {
        watch.stage = RebootStage::kRestarted;
      } else if (elapsedMs >= bounds.backMs) {
        watch.stage = RebootStage::kNotBack;
      }
      break;
    case RebootStage::kRestarted:
    case RebootStage::kNotRestarted:
    case RebootStage::kNotBack:
      break;
  }
  return watch;
}

const char* RebootStageText(RebootStage stage) {
  switch (stage) {
    case RebootStage::kWaiting:
      return "已发送重启命令，等待设备重启…";
    case RebootStage::kGone:
      return "设备已离线，等待设备恢复…";
    case RebootStage::kRestarted:
      return "设备已重启";
    case RebootStage::kNotRestarted:
      return "设备未重启（密码错误或设备未收到）";
    case RebootStage::kNotBack:
      return "设备已离线，未再应答";
  }
  return "";
}

const char* CheckMacPassword(std::string_view password) {
  if (password.empty()) return kMacPasswordEmptyText;
  if (password.size() > kMaxPasswordBytes) return "密码长度不能超过63个字符";
  return nullptr;
}

}  // namespace qhc::rules
