// The device's own firmware upgrade: the image format, a real TFTP fetch from a server on
// loopback, the outcomes of the first step, and the install with its reboot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/device.h"
#include "sim/firmware.h"
#include "sim_client.h"
#include "tftp/server.h"

namespace {

using namespace simtest;
using qh250sim::Device;
using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

TEST(SimFirmwareTest, VersionIsFoundBehindTheMarker) {
  auto with = [](size_t at, const std::string& tail) {
    Bytes b(400, 0xAA);
    const std::string text = std::string(qh250sim::kFirmwareMarker) + tail;
    std::copy(text.begin(), text.end(), b.begin() + long(at));
    return b;
  };
  const struct {
    const char* what;
    Bytes image;
    std::optional<std::string> version;
  } cases[] = {
      {"made here", qh250sim::MakeFirmwareImage("V5.3.1.0.0.20240101", 1000),
       "V5.3.1.0.0.20240101"},
      {"at the start", with(0, std::string("V1\0", 3)), "V1"},
      {"marker ends at byte 256", with(249, std::string("V2\0", 3)), "V2"},
      {"marker past byte 256", with(250, std::string("V2\0", 3)), std::nullopt},
      {"19 characters", with(8, std::string(19, '9') + '\0'), std::string(19, '9')},
      {"20 characters", with(8, std::string(20, '9') + '\0'), std::nullopt},
      {"empty version", with(8, std::string("\0", 1)), std::nullopt},
      {"not printable", with(8, std::string("V\x01\0", 3)), std::nullopt},
      {"no NUL before the end", Bytes{'Q', 'H', '2', '5', '0', 'F', 'W', 'V', '1'}, std::nullopt},
      {"no marker", Bytes(2000, 0), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qh250sim::FirmwareVersion(c.image), c.version) << c.what;
  // The rest of a made image is filled, and the seed decides how.
  const Bytes a = qh250sim::MakeFirmwareImage("V1", 4096, 1);
  EXPECT_EQ(a.size(), 4096u);
  EXPECT_EQ(a, qh250sim::MakeFirmwareImage("V1", 4096, 1));
  EXPECT_NE(a, qh250sim::MakeFirmwareImage("V1", 4096, 2));
}

class SimUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sim-upgrade-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    tftp::ServerConfig sc;
    sc.address = "127.0.0.1";
    sc.port = 0;
    sc.timeout = std::chrono::milliseconds(300);
    m_server = std::make_unique<tftp::Server>(sc);
    std::string error;
    ASSERT_TRUE(m_server->Start(error)) << error;
    m_server->SetRoot(m_dir.string());

    qh250sim::Config c = FastConfig();
    c.address = "127.0.0.71";
    c.search.port = 0;
    c.tftpPort = m_server->Port();
    c.updateApplyMs = 100;
    m_device = std::make_unique<Device>(c);
    ASSERT_TRUE(m_device->Start(&error)) << error;
    m_client = std::make_unique<Client>(*m_device);
    ASSERT_EQ(m_client->Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  }
  void TearDown() override {
    m_client.reset();
    m_device.reset();
    m_server.reset();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  void Write(const std::string& name, const Bytes& bytes) {
    std::ofstream(m_dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  static TQH250UpdateInfo Request(const char* server, u32 size, const char* file = "qh250.bin") {
    TQH250UpdateInfo info{};
    info.dwTftpIP = qhc::AddrFromText(server);
    info.dwFileSize = size;
    std::strcpy(info.TargetName, "lpc1837_app");
    std::strcpy(info.FileName, file);
    return info;
  }
  // The first step: its acknowledgement, then the notification (none when it does not come).
  std::optional<Message> First(const TQH250UpdateInfo& info) {
    const Message ack = m_client->Request(QH250_EVT_TFTP_UPDATE_FIRST, info);
    EXPECT_EQ(Head(ack).dwEvent, QH250_EVT_TFTP_UPDATE_FIRST_ACK);
    EXPECT_EQ(Head(ack).wOptRtn, 0);
    auto notify = m_client->Read(8000);
    if (notify) {
      EXPECT_EQ(Head(*notify).dwEvent, QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY);
    }
    return notify;
  }

  fs::path m_dir;
  std::unique_ptr<tftp::Server> m_server;
  std::unique_ptr<Device> m_device;
  std::unique_ptr<Client> m_client;
};

TEST_F(SimUpgradeTest, FirstStepReportsWhatTheFetchFound) {
  const Bytes good = qh250sim::MakeFirmwareImage("V5.4.0.0.0.20250101", 300000, 7);
  Write("qh250.bin", good);
  Write("plain.bin", Bytes(5000, 0x5A));
  const struct {
    const char* what;
    TQH250UpdateInfo info;
    u16 code;
    u32 bytes;
    const char* version;
  } cases[] = {
      {"good image", Request("127.0.0.1", 300000), qh250sim::kUpdateOk, 300000,
       "V5.4.0.0.0.20250101"},
      {"announced size differs", Request("127.0.0.1", 299999), qh250sim::kUpdateSizeMismatch,
       300000, "V5.4.0.0.0.20250101"},
      {"no version marker", Request("127.0.0.1", 5000, "plain.bin"), qh250sim::kUpdateNoVersion,
       5000, ""},
      {"no such file", Request("127.0.0.1", 1, "missing.bin"), qh250sim::kUpdateFetchFailed, 0, ""},
      // Never asked: the device fetches only from loopback unless told otherwise.
      {"server outside loopback", Request("10.20.30.40", 300000), qh250sim::kUpdateFetchFailed, 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto notify = First(c.info);
    ASSERT_TRUE(notify.has_value());
    EXPECT_EQ(Head(*notify).wOptRtn, c.code);
    const auto body = Body<TQH250UpdateNotify>(*notify);
    EXPECT_EQ(+body.dwValue, c.bytes);
    EXPECT_STREQ(body.Version, c.version);
    const auto st = m_device->State();
    EXPECT_EQ(st.firmwareStaged, c.code == qh250sim::kUpdateOk);
    if (c.code == qh250sim::kUpdateOk) {
      ASSERT_TRUE(st.firmware);
      EXPECT_EQ(*st.firmware, good);
    }
  }
  // Nothing staged after the failures: the second step fails at once and nothing reboots.
  const Message ack = m_client->Request(QH250_EVT_TFTP_UPDATE_SECOND, Request("127.0.0.1", 300000));
  EXPECT_EQ(Head(ack).wOptRtn, 0);
  const auto second = m_client->Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Head(*second).dwEvent, QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY);
  EXPECT_EQ(Head(*second).wOptRtn, qh250sim::kUpdateNothingStaged);
  EXPECT_EQ(m_device->State().reboots, 0u);
  EXPECT_EQ(m_device->Version(), m_device->config().version);
}

TEST_F(SimUpgradeTest, SecondStepInstallsThenRebootsIntoTheNewVersion) {
  // An old-format device becomes a new-format one with its new firmware.
  const std::string before = m_device->Version();
  const Bytes image = qh250sim::MakeFirmwareImage("V5.2.0.5.0.20190301", 65536 + 1);
  Write("qh250.bin", image);
  const auto notify = First(Request("127.0.0.1", u32(image.size())));
  ASSERT_TRUE(notify.has_value());
  ASSERT_EQ(Head(*notify).wOptRtn, 0);
  EXPECT_EQ(m_device->Version(), before);  // fetched, not installed

  const Message ack = m_client->Request(QH250_EVT_TFTP_UPDATE_SECOND, Request("127.0.0.1", 0));
  EXPECT_EQ(Head(ack).dwEvent, QH250_EVT_TFTP_UPDATE_SECOND_ACK);
  EXPECT_EQ(Head(ack).wOptRtn, 0);
  const auto done = m_client->Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(Head(*done).dwEvent, QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY);
  EXPECT_EQ(Head(*done).wOptRtn, 0);
  EXPECT_TRUE(m_client->ClosedWithin(3000));  // the reboot
  EXPECT_EQ(m_device->State().reboots, 1u);

  ASSERT_TRUE(Eventually([&] { return !m_device->State().rebooting; }));
  EXPECT_EQ(m_device->Version(), "V5.2.0.5.0.20190301");
  EXPECT_FALSE(m_device->State().firmwareStaged);
  Client again(*m_device);
  ASSERT_EQ(again.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  EXPECT_STREQ(Body<TQH250BrdInfo>(again.Request(QH250_EVT_GET_BRD_INFO)).SoftVersion,
               "V5.2.0.5.0.20190301");
  EXPECT_TRUE(m_device->NewWorkModeFormat());
}

TEST_F(SimUpgradeTest, GoingAwayDuringAFetchWaitsForIt) {
  // A server that never answers keeps the fetch busy; the device is destroyed meanwhile and
  // must neither leave the fetch running on it nor report from beyond.
  m_server.reset();
  const Message ack = m_client->Request(QH250_EVT_TFTP_UPDATE_FIRST, Request("127.0.0.1", 1000));
  EXPECT_EQ(Head(ack).wOptRtn, 0);
  EXPECT_EQ(m_device->State().updateSteps[0], 1u);
  m_device.reset();
  EXPECT_FALSE(m_client->Read(3000).has_value());
  EXPECT_TRUE(m_client->closed());
}

}  // namespace
