// The firmware upgrade end to end over loopback: the library starts the real tftp program,
// points it at a folder with an image, and drives both steps against a simulated device that
// fetches the image for real, installs it and comes back running it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qhc_env.h"
#include "qhcsearch/tftp_launcher.h"
#include "sim/device.h"
#include "sim/firmware.h"
#include "support/tftp_probe.h"

using qhctest::Credentials;
using qhctest::Lib;
using qhctest::Note;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(u16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True while no socket holds UDP 127.0.0.1:port.
bool UdpPortFree(u16 port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(port);
  const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}


template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 8000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class LibraryUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qhc-upgrade-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_folder = dir;
    // The link reads the device's unsolicited notifications and notices its reboot only while
    // it waits for an acknowledgement: a quick heartbeat keeps that short.
    CQhcTcpLink::Timing timing;
    timing.heartbeatPeriodMs = 300;
    CQhcTcpLink::Instance().SetTiming(timing);
    Lib().notes.Clear();
  }
  void TearDown() override {
    qhctest::DisconnectAndWait();
    Lib().sys.StopTftpServer();
    qhcsearch::SetTftpProgramPath("");
    qhcsearch::SetTftpProgramArgs({});
    if (m_device) m_device->Stop();
    CQhcTcpLink::Instance().SetTiming({});
    fs::remove_all(m_folder);
  }

  std::optional<Note> LogIn() {
    if (0 != Lib().sys.Connect(m_device->Address().c_str(), m_device->Port())) return std::nullopt;
    const size_t from = Lib().notes.Count();
    Lib().sys.Login(Credentials("admin", "admin"));
    return Lib().notes.WaitFor(QHC_NTF_LOGIN, 8000, from);
  }

  fs::path m_folder;
  std::unique_ptr<qh250sim::Device> m_device;
};

TEST_F(LibraryUpgrade, ImageTravelsByTftpAndTheDeviceComesBackWithIt) {
  const std::string newVersion = "V5.3.2.0.0.20240601";
  const std::vector<u8> image = qh250sim::MakeFirmwareImage(newVersion, 1 << 20, 42);
  std::ofstream(m_folder / "qh250.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));

  // The tftp program as the upgrade page starts it, on a test port instead of 69: a private
  // copy of the image, answered to the device alone.
  const u16 tftpPort = tftpprobe::FreeUdpPort();
  qhcsearch::SetTftpProgramPath(TFTP_PATH);
  qhcsearch::SetTftpProgramArgs({"--address", "127.0.0.1", "--port", std::to_string(tftpPort)});
  EXPECT_TRUE(Lib().sys.StopTftpServer());
  ASSERT_TRUE(Lib().sys.StartTftpServer());
  const int server = qhcsearch::TftpServerPid();
  ASSERT_GT(server, 0);
  qhcsearch::TftpCopy copy;
  std::string why;
  ASSERT_TRUE(qhcsearch::MakeTftpCopy((m_folder / "qh250.bin").string(), "qh250.bin", &copy, &why))
      << why;
  EXPECT_FALSE(Lib().sys.AllowTftpPeer(nullptr));
  ASSERT_TRUE(Lib().sys.AllowTftpPeer("127.0.0.81"));
  ASSERT_TRUE(Lib().sys.SetTftpRoot(copy.folder.c_str()));
  ASSERT_TRUE(Eventually([&] { return !UdpPortFree(tftpPort); })) << "tftp never listened";
  // The commands reach the server after it listens: another address goes unanswered once they
  // are in force (until then every peer is answered, with no folder to serve from).
  EXPECT_TRUE(Eventually([&] {
    return tftpprobe::FirstAnswer("127.0.0.82", tftpPort, "qh250.bin", 300) == "none";
  }));

  qh250sim::Config c;
  c.address = "127.0.0.81";
  c.port = 0;
  c.search.port = 0;
  c.tftpPort = tftpPort;
  c.updateApplyMs = 200;
  c.rebootDelayMs = 500;
  m_device = std::make_unique<qh250sim::Device>(c);
  std::string error;
  ASSERT_TRUE(m_device->Start(&error)) << error;
  const std::string oldVersion = m_device->Version();
  ASSERT_NE(oldVersion, newVersion);
  const auto login = LogIn();
  ASSERT_TRUE(login.has_value());
  ASSERT_EQ(*login, (Note{QHC_NTF_LOGIN, 0, QHC_RTN_DEFAULT_PASSWORD}));

  // First step: acknowledgement, then the device's report of what it fetched.
  TQH250UpdateInfo info{};
  info.dwTftpIP = qhc::AddrFromText("127.0.0.1");
  info.dwFileSize = u32(image.size());
  std::strcpy(info.TargetName, "lpc1837_app");
  std::strcpy(info.FileName, "qh250.bin");
  size_t from = Lib().notes.Count();
  Lib().config.TftpUpdateFirst(info);
  ASSERT_TRUE(Lib().notes.WaitFor(QHC_NTF_UPDATE_FIRST_NOTIFY, 20000, from));
  std::vector<Note> seen = Lib().notes.Notes();
  seen.erase(seen.begin(), seen.begin() + long(from));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Note{QHC_NTF_UPDATE_FIRST, 1, 0}));
  EXPECT_EQ(seen[1], (Note{QHC_NTF_UPDATE_FIRST_NOTIFY, 1, 0}));
  const auto state = m_device->State();
  ASSERT_TRUE(state.firmware);
  EXPECT_TRUE(*state.firmware == image);  // byte for byte
  EXPECT_TRUE(state.firmwareStaged);
  TQH250UpdateNotify notify{};
  EXPECT_EQ(Lib().config.GetUpdateNotify(&notify), 1);
  EXPECT_EQ(std::string(notify.Version), newVersion);
  EXPECT_EQ(+notify.dwValue, image.size());
  EXPECT_EQ(m_device->Version(), oldVersion);  // not installed yet

  // Second step: the device installs, reports, and restarts.
  from = Lib().notes.Count();
  Lib().config.TftpUpdateSecond();
  const auto installed = Lib().notes.WaitFor(QHC_NTF_UPDATE_SECOND_NOTIFY, 8000, from);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(*installed, (Note{QHC_NTF_UPDATE_SECOND_NOTIFY, 1, 0}));
  EXPECT_TRUE(Lib().notes.WaitFor(QHC_NTF_DISCONNECTED, 8000, from));
  EXPECT_EQ(m_device->State().updateSteps[1], 1u);
  EXPECT_EQ(m_device->State().reboots, 1u);

  ASSERT_TRUE(Eventually([&] { return !m_device->State().rebooting; }));
  ASSERT_TRUE(LogIn().has_value());
  from = Lib().notes.Count();
  Lib().config.QueryBoardInfo();
  ASSERT_EQ(Lib().notes.WaitFor(QHC_NTF_BOARD_INFO, 8000, from), (Note{QHC_NTF_BOARD_INFO, 1, 0}));
  TQH250BrdInfo board{};
  Lib().config.GetBoardInfo(&board);
  EXPECT_EQ(std::string(board.SoftVersion), newVersion);

  // The server ends with the sequence, and its copy with it.
  EXPECT_TRUE(Lib().sys.StopTftpServer());
  EXPECT_EQ(qhcsearch::TftpServerPid(), 0);
  EXPECT_FALSE(fs::exists(copy.folder));
  EXPECT_EQ(kill(server, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(UdpPortFree(tftpPort));
}

}  // namespace
