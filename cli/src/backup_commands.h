// The configuration backup file on the command line: the file's side of 'qhc backup' and
// 'qhc restore' (the device's side is the command sequence in commands.cpp).
#pragma once

#include <string>

#include "commands.h"
#include "qhcrules/backupfile.h"

namespace qhc::cli {

// The model name the tool's search record gives the device ("QH250" or "QH250-L"), told from
// the board information since qhc connects by address, without a search.
std::string DeviceModelName(bool newFormat, u16 hardType);

// Writes the file at once: FILE is replaced whole or left as it was.
Result SaveBackup(const std::string& path, const rules::BackupContent& content,
                  rules::BackupVariant variant);

// Reads FILE for a device of `deviceModel` and checks it whole before anything is sent.
Result LoadBackup(const std::string& path, const std::string& deviceModel,
                  rules::BackupVariant variant, rules::BackupContent* content);

// The device's address, mask and gateway now, beside those a restore of the file sets.
std::string NetChangeText(const TQH250NetParam& current, const TQH250NetParam& file);
Json NetChangeJson(const TQH250NetParam& current, const TQH250NetParam& file);

}  // namespace qhc::cli
