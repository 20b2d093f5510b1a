#include "backup_commands.h"

#include <cstdint>
#include <cstdio>

#include "qhcrules/device.h"
#include "qhcrules/network.h"

namespace qhc::cli {

namespace {

struct NetRow {
  const char* name;
  u32 TQH250NetParam::*field;
};
// What the tool's network change window compares.
constexpr NetRow kNetRows[] = {
    {"address", &TQH250NetParam::dwIP},
    {"mask", &TQH250NetParam::dwSubMask},
    {"gateway", &TQH250NetParam::dwGateway},
};

}  // namespace

std::string DeviceModelName(bool newFormat, u16 hardType) {
  return rules::ModelFromHardType(newFormat, hardType) == rules::ModelVariant::QH250L ? "QH250-L"
                                                                                      : "QH250";
}

Result SaveBackup(const std::string& path, const rules::BackupContent& content,
                  rules::BackupVariant variant) {
  rules::CPrivateProfile ini;
  // Only CONFIGINFO would be written: a file that looks like a backup and restores nothing.
  if (!rules::WriteBackup(ini, content, variant))
    return {kExitRequest, "backup: the device reports no network address; nothing written"};
  if (!ini.Save(path)) return {kExitLocal, "backup: cannot write " + path};
  return {};
}

Result LoadBackup(const std::string& path, const std::string& deviceModel,
                  rules::BackupVariant variant, rules::BackupContent* content) {
  rules::CPrivateProfile ini;
  std::uint64_t size = 0;
  switch (ini.Load(path, &size)) {
    case rules::CPrivateProfile::LoadResult::kLoaded: break;
    case rules::CPrivateProfile::LoadResult::kMissing:
      return {kExitUsage, "restore: no such file: " + path};
    case rules::CPrivateProfile::LoadResult::kUnreadable:
      return {kExitUsage, "restore: cannot read " + path};
    case rules::CPrivateProfile::LoadResult::kTooLarge: {
      const std::string kb = std::to_string(rules::CPrivateProfile::kMaxFileKilobytes) + " KB";
      const std::string figures =
          size > 0 ? rules::MegabytesText(size) + "; at most " + kb : "more than " + kb;
      return {kExitUsage,
              "restore: " + path + " is too large for a configuration file (" + figures + ")"};
    }
  }
  const std::string model = rules::BackupModel(ini);
  if (model != deviceModel) {
    return {kExitRequest, "restore: " + path + " holds the configuration of a \"" + model +
                              "\", the device is a \"" + deviceModel + "\""};
  }
  rules::BackupReading reading = rules::ReadBackup(ini, variant);
  if (!reading.error.empty()) return {kExitUsage, "restore: " + path + ": " + reading.error};
  // Well-formed addresses that would still cut the device off its network.
  if (const char* unreachable = rules::CheckNetReach(reading.content.net)) {
    return {kExitUsage,
            "restore: " + path + ": " + rules::kFileNetRefusedText + unreachable};
  }
  *content = std::move(reading.content);
  return {};
}

std::string NetChangeText(const TQH250NetParam& current, const TQH250NetParam& file) {
  std::string text;
  char line[96];
  std::snprintf(line, sizeof line, "%-8s  %-15s  %s\n", "", "device", "file");
  text += line;
  for (const NetRow& row : kNetRows) {
    const u32 now = current.*row.field, next = file.*row.field;
    std::snprintf(line, sizeof line, "%-8s  %-15s  %s%s\n", row.name, AddrToText(now).c_str(),
                  AddrToText(next).c_str(), now == next ? "" : "  (changes)");
    text += line;
  }
  return text;
}

Json NetChangeJson(const TQH250NetParam& current, const TQH250NetParam& file) {
  Json out = Json::object();
  for (const NetRow& row : kNetRows) {
    out[row.name] = Json{{"device", AddrToText(current.*row.field)},
                         {"file", AddrToText(file.*row.field)}};
  }
  return out;
}

}  // namespace qhc::cli
