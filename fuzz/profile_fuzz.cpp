// Outside bytes as a settings or backup file: decoding, the INI lines, and the backup check of
// both variants.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "qhcrules/backupfile.h"
#include "qhcrules/profile.h"

using qhc::rules::BackupFault;
using qhc::rules::BackupVariant;
using qhc::rules::CPrivateProfile;

namespace {

template <class T>
bool Same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CPrivateProfile ini =
      CPrivateProfile::FromBytes({reinterpret_cast<const char*>(data), size});
  // Once read, a file is written and read back unchanged.
  const std::string bytes = ini.Encode();
  if (bytes.size() <= CPrivateProfile::kMaxFileBytes &&
      CPrivateProfile::FromBytes(bytes).Encode() != bytes)
    __builtin_trap();

  for (const BackupVariant variant : {BackupVariant::kOld, BackupVariant::kNew}) {
    const qhc::rules::BackupReading r = qhc::rules::ReadBackup(ini, variant);
    if ((r.fault == BackupFault::kNone) != r.error.empty()) __builtin_trap();
    if (r.fault != BackupFault::kNone) continue;
    // An accepted file exports as one that reads back the same.
    if (r.content.net.dwIP == 0) __builtin_trap();
    CPrivateProfile out;
    if (!qhc::rules::WriteBackup(out, r.content, variant)) __builtin_trap();
    const qhc::rules::BackupReading again =
        qhc::rules::ReadBackup(CPrivateProfile::FromBytes(out.Encode()), variant);
    if (again.fault != BackupFault::kNone || !Same(again.content.net, r.content.net) ||
        !Same(again.content.oldTable, r.content.oldTable) ||
        !Same(again.content.modes, r.content.modes) ||
        !Same(again.content.radio, r.content.radio) ||
        !Same(again.content.uart, r.content.uart))
      __builtin_trap();
  }
  return 0;
}
