#include "qhcrules/device.h"

#include <cstring>
#include <string_view>

#include "qhcsearch/search.h"

namespace qhc::rules {
namespace {
constexpr u16 kOldFormatLModel = 1374;
constexpr std::string_view kLModelName = "QH250-L";
}  // namespace

// strcmp compares as unsigned char, which is what the device generations were told apart by.
// It also stops within the reference text, so an unterminated field is never overrun.
bool UsesNewWorkModeFormat(const char* version) {
  return version != nullptr && std::strcmp(version, kLastOldFormatVersion) > 0;
}

// Both fields may fill their whole size without a NUL; a copy terminates them.
bool UsesNewWorkModeFormat(const TDevSearchInfo* found, const TQH250BrdInfo* board) {
  char version[sizeof found->SoftVersion + 1] = {};
  if (found != nullptr) std::memcpy(version, found->SoftVersion, sizeof found->SoftVersion);
  if (version[0] == '\0' && board != nullptr) {
    static_assert(sizeof board->SoftVersion < sizeof version);
    std::memcpy(version, board->SoftVersion, sizeof board->SoftVersion);
  }
  return UsesNewWorkModeFormat(version);
}

ModelVariant ModelFromHardType(bool newFormat, u16 hardType) {
  if (newFormat) return hardType == 0 ? ModelVariant::QH250L : ModelVariant::QH250;
  return hardType == kOldFormatLModel ? ModelVariant::QH250L : ModelVariant::OldQH250;
}

ModelVariant ModelFromName(const char* modelName, size_t size) {
  if (modelName == nullptr) return ModelVariant::QH250;
  const std::string_view name(modelName, strnlen(modelName, size));
  return name == kLModelName ? ModelVariant::QH250L : ModelVariant::QH250;
}

bool MeasuresPower(bool newFormat, u16 hardType) { return !(newFormat && hardType == 0); }

}  // namespace qhc::rules
