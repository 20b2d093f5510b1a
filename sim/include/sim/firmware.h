// Firmware images of the simulated device and the built-in upgrade.
//
// An image is any bytes that hold, within their first 256 bytes, the marker "QH250FW" directly
// followed by the version text (1 to 19 printable characters) and a NUL. That version is what the
// device reports after fetching the image and runs after installing it.
//
// The built-in upgrade (used when Config::updateAgent is empty):
// - first step: fetch TQH250UpdateInfo::FileName by TFTP from dwTftpIP, port Config::tftpPort
//   (only from 127.0.0.0/8 unless allowAnyAddress), check the size against dwFileSize and find
//   the version; then QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY with a TQH250UpdateNotify (dwValue =
//   bytes fetched, Version = the image's) and wOptRtn 0 or one of the failure codes below. A
//   good image stays staged until the second step, a new first step or a reboot.
// - second step: after Config::updateApplyMs the staged image is installed (the device runs its
//   version), QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY with wOptRtn 0 follows, then a reboot. Without a
//   staged image the notification carries kUpdateNothingStaged at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mox/types.h"

namespace qh250sim {

constexpr char kFirmwareMarker[] = "QH250FW";
constexpr size_t kFirmwareSearchBytes = 256;
constexpr size_t kFirmwareVersionMax = 19;

// wOptRtn of the upgrade notifications.
enum UpdateResult : u16 {
  kUpdateOk = 0,
  kUpdateFetchFailed = 1,    // the server refused or never answered, or is not allowed
  kUpdateSizeMismatch = 2,   // the file's size is not dwFileSize
  kUpdateNoVersion = 3,      // no marker with a usable version text
  kUpdateBusy = 4,           // a fetch is still running
  kUpdateNothingStaged = 5,  // second step without a good first one
};

// The version an image carries, if any.
std::optional<std::string> FirmwareVersion(std::span<const u8> image);
// An image of `size` bytes (at least 24 plus the version) that carries `version` after 16 zero
// bytes, the rest filled from `seed`.
std::vector<u8> MakeFirmwareImage(const std::string& version, size_t size, u64 seed = 1);

}  // namespace qh250sim
