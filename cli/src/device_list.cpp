#include "qhccli/device_list.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "qhccli/json_map.h"
#include "qhcrules/address.h"

namespace qhc::cli {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

enum class Column { Address, Port, Mac, Model };

struct ColumnName {
  const char* name;
  Column column;
};
// Header texts compared without ASCII case; the Chinese ones are the search window's export.
constexpr ColumnName kColumnNames[] = {
    {"address", Column::Address}, {"ip", Column::Address},      {"ip address", Column::Address},
    {"IP地址", Column::Address},  {"port", Column::Port},       {"端口", Column::Port},
    {"mac", Column::Mac},         {"mac address", Column::Mac}, {"MAC地址", Column::Mac},
    {"model", Column::Model},     {"型号", Column::Model},
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<Column> ColumnOf(std::string_view header) {
  const std::string name = Lower(Trim(header));
  for (const ColumnName& c : kColumnNames) {
    if (Lower(c.name) == name) return c.column;
  }
  return std::nullopt;
}

// One record of RFC 4180 CSV from `text` at `*at` (which moves past it): quoted fields may hold
// commas, doubled quotes and line breaks.
std::vector<std::string> CsvRecord(std::string_view text, size_t* at) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  size_t i = *at;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      ++i;
      break;
    } else {
      fields.back() += c;
    }
  }
  *at = i;
  return fields;
}

std::optional<std::string> NormalMac(std::string_view text) {
  text = Trim(text);
  if (text.size() != 17) return std::nullopt;
  std::array<u8, 6> mac{};
  for (size_t i = 0; i < 6; ++i) {
    const char* p = text.data() + i * 3;
    if (i > 0 && p[-1] != ':' && p[-1] != '-') return std::nullopt;
    const auto [end, ec] = std::from_chars(p, p + 2, mac[i], 16);
    if (ec != std::errc() || end != p + 2) return std::nullopt;
  }
  return MacToText(mac.data());
}

std::optional<u16> PortOf(std::string_view text) {
  u32 port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return std::nullopt;
  return u16(port);
}

// The fields of one device as listed; `where` names it in errors ("line 3", "element 2").
std::string Check(const std::string& where, std::string_view address, std::string_view port,
                  std::string_view mac, std::string_view model, ListedDevice* out) {
  address = Trim(address);
  if (!rules::IsDottedAddress(address))
    return where + ": \"" + std::string(address) + "\" is no IPv4 address";
  out->address = rules::NormalizeDotted(address);
  port = Trim(port);
  if (!port.empty()) {
    out->port = PortOf(port);
    if (!out->port) return where + ": the port \"" + std::string(port) + "\" is not 1..65535";
  }
  if (!Trim(mac).empty()) {
    const std::optional<std::string> normal = NormalMac(mac);
    if (!normal) return where + ": \"" + std::string(Trim(mac)) + "\" is no MAC address";
    out->mac = *normal;
  }
  out->model = Trim(model);
  return {};
}

DeviceListReading ReadJson(std::string_view text) {
  const Json list = Json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array())
    return {{}, "no JSON array of devices as 'qhc search --json' prints it"};
  DeviceListReading r;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& one = list[i];
    const std::string where = "element " + std::to_string(i + 1);
    if (!one.is_object()) return {{}, where + ": no object"};
    const auto text = [&](const char* key, std::string* value) {
      const auto it = one.find(key);
      if (it == one.end()) return true;
      if (it->is_string())
        *value = it->get<std::string>();
      else if (it->is_number_unsigned())
        *value = std::to_string(it->get<u64>());
      else
        return false;
      return true;
    };
    std::string address, port, mac, model;
    const std::pair<const char*, std::string*> keys[] = {
        {"address", &address}, {"port", &port}, {"mac", &mac}, {"model", &model}};
    for (const auto& [key, value] : keys) {
      if (!text(key, value)) return {{}, where + ": \"" + key + "\" is no text"};
    }
    if (address.empty()) return {{}, where + ": no \"address\""};
    ListedDevice device;
    if (std::string error = Check(where, address, port, mac, model, &device); !error.empty())
      return {{}, error};
    r.devices.push_back(device);
  }
  return r;
}

DeviceListReading ReadCsv(std::string_view text) {
  size_t at = 0;
  const std::vector<std::string> header = CsvRecord(text, &at);
  std::optional<size_t> index[4];
  for (size_t i = 0; i < header.size(); ++i) {
    if (const auto column = ColumnOf(header[i]); column && !index[size_t(*column)])
      index[size_t(*column)] = i;
  }
  if (!index[size_t(Column::Address)])
    return {{}, "line 1: no address column (address, ip or IP地址) in the header"};
  DeviceListReading r;
  size_t line = 1 + size_t(std::count(text.begin(), text.begin() + at, '\n'));
  while (at < text.size()) {
    const size_t from = at, start = line;
    const std::vector<std::string> fields = CsvRecord(text, &at);
    line += size_t(std::count(text.begin() + from, text.begin() + at, '\n'));
    if (fields.size() == 1 && Trim(fields[0]).empty()) continue;
    const auto field = [&](Column c) -> std::string_view {
      const auto& i = index[size_t(c)];
      return i && *i < fields.size() ? std::string_view(fields[*i]) : std::string_view();
    };
    ListedDevice device;
    if (std::string error =
            Check("line " + std::to_string(start), field(Column::Address), field(Column::Port),
                  field(Column::Mac), field(Column::Model), &device);
        !error.empty()) {
      return {{}, error};
    }
    r.devices.push_back(device);
  }
  return r;
}

}  // namespace

DeviceListReading ReadDeviceList(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') return ReadJson(text);
  return ReadCsv(text);
}

std::string MacToText(const u8* mac) {
  // As the window's device list and its MAC dialog write it.
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

}  // namespace qhc::cli
