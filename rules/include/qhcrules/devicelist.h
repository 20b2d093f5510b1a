// The device list of the search window beyond its widgets: which row a device is, the filter,
// the order of each column, the CSV export, presence over the quiet repeated searches, and the
// records and address plans of the network settings sent by MAC.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qhclib/protocol.h"
#include "qhcsearch/search.h"

namespace qhc::rules {

// The texts of one row as the list shows them (UTF-8), index column aside.
struct DeviceListFields {
  std::string model, address, serial, version;
};

// The columns in the order the list shows them; the last one holds the login button.
enum class DeviceColumn { kIndex = 0, kModel, kAddress, kSerial, kVersion, kOperate };
constexpr int kDeviceColumnCount = 6;
// Headings of the columns, as the list and its CSV export show them.
const char* DeviceColumnTitle(DeviceColumn column);

// "02-50-7F-00-00-09"; empty for a record without a MAC.
std::string MacText(const TDevSearchInfo& device);
// Which row a device is across searches: its MAC, so that a device that took another address
// stays one row; the address for a record without one.
std::string DeviceIdentity(const TDevSearchInfo& device);

// A filter text is words separated by blanks; a row matches when every word is found, without
// regard to ASCII case, in its address, model, serial number or version. Empty matches all.
bool MatchesDeviceFilter(const DeviceListFields& row, std::string_view filter);

// Order of two rows by a column: < 0, 0, > 0. Addresses compare as numbers, versions by their
// runs of digits as numbers ("V5.3.10" after "V5.3.9"), serial numbers by their runs of
// hexadecimal digits as numbers ("SN0000000A" after "SN00000009"), models as text. The index and
// operate columns do not order rows (0).
int CompareDeviceRows(DeviceColumn column, const DeviceListFields& a, const DeviceListFields& b);

// The line beside the filter: how many devices are listed and how many the filter shows, that
// it shows none, and that the device bound turned devices away (boundReached: the bound, 0 while
// it was not reached). Empty for an empty list that reached no bound.
std::string DeviceCountText(size_t shown, size_t all, u32 boundReached);

// CSV (RFC 4180) of a table: UTF-8 with a byte-order mark, so that spreadsheet programs read the
// Chinese headings; CRLF after every line; a field with a comma, quote or line break is quoted.
std::string ToCsv(const std::vector<std::vector<std::string>>& table);
// The table of such a text (with or without the mark; CRLF or LF lines).
std::vector<std::vector<std::string>> FromCsv(std::string_view text);
// The list's CSV export: the text columns of the list with the MAC address (MacText) after the
// address, numbered as shown.
std::vector<std::string> DeviceCsvHeadings();
std::vector<std::string> DeviceCsvRow(int number, const DeviceListFields& row,
                                      const std::string& mac);

// Presence over the repeated searches: a device that did not answer this many rounds in a row is
// shown offline, and online again at its next answer.
constexpr unsigned kMissedRoundsOffline = 3;
unsigned MissedRoundsAfter(unsigned missed, bool answered);
inline bool IsOffline(unsigned missedRounds) { return missedRounds >= kMissedRoundsOffline; }

// The period of the quiet repeated search from the setting (milliseconds): none or a negative
// value gives the default of 10 s, 0 turns the repeat off, anything else is held to at least
// kMinQuietSearchMs so that a mistyped value cannot flood the network.
constexpr int kDefaultQuietSearchMs = 10000;
constexpr int kMinQuietSearchMs = 200;
int QuietSearchPeriodMs(std::optional<int> setting);

// The network record of a device as its search reply carries it (socket-address form of the
// network page): address, mask, gateway and MQTT server; the MQTT port is not in the reply and
// is the default one.
TQH250NetParam NetParamOfSearchRecord(const TDevSearchInfo& device);
// The 98-byte record of a set-network request by MAC, in host order (the engine converts it):
// 0 address, 6 mask, 10 gateway, 14 MQTT server (host-order numbers), 88 MQTT port.
std::array<u8, qhcsearch::kNetParamSize> MacNetParamRecord(const TQH250NetParam& net);

// Consecutive addresses for `count` devices from `start` (host order) within the subnet of
// `start` and `mask`: addresses `taken` says are in use are skipped, so are the subnet's own and
// broadcast addresses. A device for which the subnet has no address left gets none.
std::vector<std::optional<u32>> AssignConsecutiveAddresses(u32 start, u32 mask, size_t count,
                                                           const std::function<bool(u32)>& taken);

// A reboot by MAC is not answered, whether the device obeys or not (a wrong digest included):
// only its answers to the search tell. Rounds of detection requests follow the request; the
// device counts as gone after kRebootGoneRounds rounds in a row without its answer, and as
// restarted when it answers again after that. A device still answering once leaveMs have passed
// did not restart; one gone and not back after backMs is reported as such.
enum class RebootStage { kWaiting, kGone, kRestarted, kNotRestarted, kNotBack };
constexpr unsigned kRebootGoneRounds = 2;
struct RebootWatchBounds {
  u32 leaveMs = 15000;  // counted from the request
  u32 backMs = 180000;  // the same
};
struct RebootWatch {
  RebootStage stage = RebootStage::kWaiting;
  unsigned missed = 0;  // rounds in a row without an answer
};
// The watch after one more round: whether the device answered in it, the time since the request.
RebootWatch NextRebootWatch(RebootWatch watch, bool answered, u32 elapsedMs,
                            const RebootWatchBounds& bounds);
inline bool IsFinal(RebootStage stage) {
  return stage != RebootStage::kWaiting && stage != RebootStage::kGone;
}
// What the reboot box says of a device at each stage.
const char* RebootStageText(RebootStage stage);
// Sent to a device the list shows offline: its answers cannot tell anything.
constexpr const char* kRebootSentToOfflineText = "已发送重启命令（设备离线，无法确认是否重启）";
constexpr const char* kMacSendFailedText = "发送失败";

// Requests by MAC authenticate as the device's administrator.
constexpr const char* kMacUser = "admin";
// The refusal for the device password of a request by MAC; null when it may be sent.
const char* CheckMacPassword(std::string_view password);
constexpr const char* kMacPasswordEmptyText = "请输入设备密码";

}  // namespace qhc::rules
