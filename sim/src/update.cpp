// The firmware upgrade the device does by itself: the image fetched by TFTP on a worker thread,
// checked and staged; installed on the second step, followed by a reboot.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "device_impl.h"
#include "sim/firmware.h"
#include "tftp/client.h"

namespace qh250sim {

std::optional<std::string> FirmwareVersion(std::span<const u8> image) {
  const std::string_view marker(kFirmwareMarker);
  const u8* begin = image.data();
  const u8* end = begin + image.size();
  const u8* headEnd = begin + std::min(image.size(), kFirmwareSearchBytes);
  const u8* at = std::search(begin, headEnd, marker.begin(), marker.end());
  if (at == headEnd) return std::nullopt;
  const u8* text = at + marker.size();
  const u8* nul = std::find(text, end, u8(0));
  const size_t length = size_t(nul - text);
  if (nul == end || length == 0 || length > kFirmwareVersionMax ||
      !std::all_of(text, nul, [](u8 c) { return std::isprint(c) != 0; })) {
    return std::nullopt;
  }
  return std::string(text, nul);
}

std::vector<u8> MakeFirmwareImage(const std::string& version, size_t size, u64 seed) {
  std::vector<u8> image(size, 0);
  std::mt19937_64 fill(seed);
  for (size_t i = 0; i < size; ++i) image[i] = u8(fill());
  // A zero preamble keeps the random bytes from ever showing the marker before the real one.
  const std::string header = std::string(16, '\0') + kFirmwareMarker + version + '\0';
  std::copy_n(header.begin(), std::min(size, header.size()), image.begin());
  return image;
}

namespace detail {

namespace {

constexpr u16 kFetchBlockSize = 1428;  // one Ethernet frame per block
constexpr auto kFetchRetransmit = std::chrono::milliseconds(500);
constexpr unsigned kFetchRetries = 4;

}  // namespace

// The agent a device uses when its configuration names none.
class BuiltInUpdater final : public UpdateAgent {
 public:
  void First(Device& device, const TQH250UpdateInfo& info) override {
    device.m_impl->StartFetch(info);
  }
  void Second(Device& device, const TQH250UpdateInfo&) override { device.m_impl->Install(); }
};

std::shared_ptr<UpdateAgent> MakeBuiltInUpdater() { return std::make_shared<BuiltInUpdater>(); }

void DeviceImpl::StartFetch(const TQH250UpdateInfo& info) {
  if (fetching) {
    Log("firmware: a fetch is still running");
    return NotifyFirst(kUpdateBusy, 0, {});
  }
  // Done with its work: past its last use of the lock, so it ends at once.
  if (fetcher.joinable()) fetcher.join();
  firmwareStaged = false;
  const std::string server = qhc::AddrToText(info.dwTftpIP);
  const std::string name = FieldText(info.FileName, sizeof info.FileName);
  if (!config.allowAnyAddress && !IsLoopbackAddress(server)) {
    Log("firmware: TFTP server " + server + " refused, outside 127.0.0.0/8");
    return NotifyFirst(kUpdateFetchFailed, 0, {});
  }
  if (name.empty()) {
    Log("firmware: no file name");
    return NotifyFirst(kUpdateFetchFailed, 0, {});
  }
  Log("firmware: fetching \"" + name + "\" from " + server + ":" + std::to_string(config.tftpPort));
  const u64 generation = fetchGeneration;
  const u16 tftpPort = config.tftpPort;
  const std::string own = config.address;  // a device fetches from its own address
  fetching = true;
  try {
    fetcher = std::thread([this, generation, info, server, name, tftpPort, own] {
      tftp::FetchOptions options;
      options.localAddress = own;
      options.options.blksize = kFetchBlockSize;
      options.retransmit = kFetchRetransmit;
      options.retries = kFetchRetries;
      std::vector<u8> bytes;
      const tftp::FetchResult r = tftp::Client(server, tftpPort).Fetch(name, bytes, options);
      auto lock = loop->Lock();
      FetchDone(generation, info, r.ok, r.error, std::move(bytes));
    });
  } catch (const std::system_error& e) {
    fetching = false;
    Log(std::string("firmware: no thread for the fetch: ") + e.what());
    NotifyFirst(kUpdateFetchFailed, 0, {});
  }
}

void DeviceImpl::FetchDone(u64 generation, const TQH250UpdateInfo& info, bool ok,
                           const std::string& error, std::vector<u8> bytes) {
  fetching = false;
  if (generation != fetchGeneration) return;  // stopped or rebooted meanwhile
  if (!ok) {
    Log("firmware: fetch failed: " + error);
    return NotifyFirst(kUpdateFetchFailed, 0, {});
  }
  const u32 size = u32(bytes.size());
  firmware = std::make_shared<const std::vector<u8>>(std::move(bytes));
  const auto found = FirmwareVersion(*firmware);
  firmwareVersion = found.value_or("");
  if (firmware->size() != info.dwFileSize) {
    Log("firmware: " + std::to_string(firmware->size()) + " bytes fetched, " +
        std::to_string(info.dwFileSize) + " announced");
    return NotifyFirst(kUpdateSizeMismatch, size, firmwareVersion);
  }
  if (!found) {
    Log("firmware: no version marker in the image");
    return NotifyFirst(kUpdateNoVersion, size, {});
  }
  firmwareStaged = true;
  Log("firmware: " + std::to_string(size) + " bytes fetched, version " + firmwareVersion);
  NotifyFirst(kUpdateOk, size, firmwareVersion);
}

void DeviceImpl::NotifyFirst(u16 result, u32 bytes, const std::string& imageVersion) {
  TQH250UpdateNotify n{};
  n.dwValue = bytes;
  std::memcpy(n.Version, imageVersion.data(), std::min(imageVersion.size(), sizeof n.Version - 1));
  qhc::SwapWire(n);
  device.Notify(QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY, {reinterpret_cast<const u8*>(&n), sizeof n},
                result);
}

void DeviceImpl::Install() {
  if (installing) return;  // the repeated step was acknowledged; one install is enough
  if (!firmwareStaged) {
    Log("firmware: second step without a fetched image");
    device.Notify(QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY, {}, kUpdateNothingStaged);
    return;
  }
  installing = true;
  installTimer = loop->After(
      std::chrono::milliseconds(config.updateApplyMs),
      [this] {
        installing = false;
        firmwareStaged = false;
        version = firmwareVersion;
        Log("firmware: version " + version + " installed, rebooting");
        device.Notify(QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY, {}, kUpdateOk);
        BeginReboot();
      },
      this);
}

void DeviceImpl::DropStagedFirmware() {
  ++fetchGeneration;
  firmwareStaged = false;
  if (installing) loop->Cancel(installTimer);
  installing = false;
}

}  // namespace detail
}  // namespace qh250sim
