// The configuration backup file: a private-profile file the Windows tool of the same device
// reads and writes too, so its sections, keys and their order are fixed. Export writes what the
// configuration control has cached; import checks the whole file before anything is sent.
#pragma once

#include <array>
#include <ctime>
#include <string>

#include "qhclib/protocol.h"
#include "qhcrules/profile.h"

namespace qhc::rules {

// Old devices keep their work modes in one table, new ones in three records with radio and
// serial settings of their own; the file differs the same way.
enum class BackupVariant { kOld, kNew };

struct BackupContent {
  std::string time;   // CONFIGINFO/TIME, see BackupTimeText
  std::string model;  // CONFIGINFO/MODEL, the device's model name
  TQH250NetParam net{};
  // Old variant. Read from a file, only the fields the file holds are set (see
  // KeepUnstoredOldFields); every other byte is 0.
  TQH250WorkMode oldTable{};
  // New variant. Read from a file, `Mode` is 0, 1, 2 and the infrared table stays 0: it is
  // written for reference but not restored.
  std::array<TQH250SigleMode, 3> modes{};
  TQH250RadioSet radio{};
  TQH250UartSet uart{};
  TIrinstruct infrared{};
};

// "%04d/%02d/%02d %02d:%02d:%02d" of a local time, and the name the export proposes,
// "Config%04d%02d%02d".
std::string BackupTimeText(const std::tm& local);
std::string BackupFileName(const std::tm& local);

// Writes CONFIGINFO, then, unless the network parameters were never read (`dwIP` 0), every
// section of the variant. False when only CONFIGINFO was written: the export then says nothing.
// Texts are UTF-8 except the infrared names, which are device texts (GBK).
bool WriteBackup(CPrivateProfile& ini, const BackupContent& content, BackupVariant variant);

// The model a file was made for (at most 31 characters, as the Windows tool reads it).
std::string BackupModel(const CPrivateProfile& ini);

// Why a file is refused.
enum class BackupFault {
  kNone,
  kMissing,     // the section or key is not there
  kNotNumber,   // not a decimal number, or not hexadecimal text where bytes are expected
  kOutOfRange,  // outside what the field allows
  kBadAddress,  // not a dotted address, or 0.0.0.0 as the device's own address
};

struct BackupReading {
  BackupContent content;
  BackupFault fault = BackupFault::kNone;
  std::string section, key;  // the first bad key
  std::string error;         // UTF-8 message naming it; empty when the whole file is good
};

// Reads and checks every key the variant restores, in file order; the first bad one refuses
// the file. TIME and MODEL are read but not checked: the model is the caller's question.
BackupReading ReadBackup(const CPrivateProfile& ini, BackupVariant variant);

// The old table to send: the device's current one with the fields the file holds put in, so
// that the bytes the file does not store stay as the device has them.
TQH250WorkMode KeepUnstoredOldFields(const TQH250WorkMode& device, const TQH250WorkMode& file);

}  // namespace qhc::rules
