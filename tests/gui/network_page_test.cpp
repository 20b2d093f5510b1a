// The network page against simulated devices: refusals of the fields, change tracking, save with
// its tip and the reboot after it, refresh, and the address conflict check on loopback and, as
// root, between two network namespaces.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "gui_env.h"
#include "logics/toolframe.h"
#include "qhcrules/address.h"
#include "qhcsearch/search.h"
#include "support/netns_pair.h"

using namespace guitest;

namespace {

constexpr const char* kFrame = "qhtoolframer";

// A device whose requests are counted, by event, from its log.
class CountedDevice {
 public:
  explicit CountedDevice(int n) {
    qh250sim::Config config;
    config.address = DeviceAddress(n);
    config.password = "pw1";
    config.search.port = SearchPort();
    config.log = [this](std::string_view line) {
      std::lock_guard lock(m_lock);
      m_lines.emplace_back(line);
    };
    m_fleet.Add(config);
    std::string error;
    EXPECT_TRUE(m_fleet.StartAll(&error)) << error;
  }
  qh250sim::Device* operator->() { return &m_fleet[0]; }

  // Requests of `event` ("QH250_EVT_SET_NETPARAM") read so far, answered or not.
  size_t Requests(const std::string& event) {
    const std::string mark = "<- " + event;
    std::lock_guard lock(m_lock);
    return size_t(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
      const size_t at = line.find(mark);
      if (at == std::string::npos) return false;
      const size_t end = at + mark.size();
      return end == line.size() || line[end] == ' ';
    }));
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
  qh250sim::Fleet m_fleet;  // last: stops logging before the lines go
};

// The texts the tip box shows. It is modal, so a test sees it only from a timer of its own.
class TipWatcher {
 public:
  TipWatcher() {
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
      if (!Tool::Visible("qhctipbox")) return;
      const QString text = Tool::Text("qhctipbox", "LabelTip");
      if (!text.isEmpty() && (m_seen.isEmpty() || m_seen.last() != text)) m_seen << text;
    });
    m_poll.start(20);
  }
  const QStringList& Seen() const { return m_seen; }

 private:
  QTimer m_poll;
  QStringList m_seen;
};

class NetworkPage : public ToolTest {
 protected:
  static QString Text(const char* name) { return Tool::Text(kFrame, name); }
  // Replaces an edit's text as a user does, an empty text included (clearing it reports no edit).
  static void Type(const char* edit, const QString& text) {
    auto* e = qobject_cast<QLineEdit*>(Tool::Control(kFrame, edit));
    ASSERT_NE(e, nullptr) << edit;
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    e->insert(text);  // also what keyClicks cannot type (non-ASCII)
  }
  static bool Enabled(const char* name) { return Tool::Control(kFrame, name)->isEnabled(); }
  static bool CheckedNoteShown() {
    return Tool::Control(kFrame, "IPCheckOkLab")->isVisibleTo(Tool::Control(kFrame, "Page0"));
  }
  // Logs in and waits until the page shows the device's address.
  static bool Open(const std::string& address) {
    Tool::Search();
    return Tool::LogIn(address, "pw1") &&
           WaitUntil([&] { return Text("DeviceIPEdt") == QString::fromStdString(address); });
  }
  // The page filled again from the cache, as at the tool frame's start (delivered at once).
  static void Refill() { IQhcToolMsgManager::Instance()->SendToAll({QHC_NTF_NET_PARAM, 1, 0}); }
};

bool SameNet(const TQH250NetParam& a, const TQH250NetParam& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(NetworkPage, EachRefusedFieldSaysWhyAndNothingIsSent) {
  CountedDevice device(121);
  ASSERT_TRUE(Open(device->Address()));
  struct Case {
    const char* edit;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"DeviceIPEdt", "", "本机IP地址不能为空"},
      {"DeviceIPEdt", "01.2.3.4", "本机IP地址非法"},
      {"DeviceIPEdt", "1.2.3", "本机IP地址非法"},
      {"DeviceIPEdt", "1.2.3.4.", "本机IP地址非法"},
      {"DeviceIPEdt", "0.0.0.0", "本机IP地址非法"},
      {"DeviceIPEdt", "192.168.1.256", "本机IP地址非法"},
      {"DeviceSubmaskEdt", "", "本机子网掩码不能为空"},
      {"DeviceSubmaskEdt", "255.255.255.O", "本机子网掩码非法"},
      {"DeviceGatewayEdt", "", "本机网关不能为空"},
      {"DeviceGatewayEdt", "192.168..1", "本机网关非法"},
      {"MqttIPEdt", "1.2.3.1000", "平台IP地址非法"},
      {"MqttIPEdt", "１.2.3.4", "平台IP地址非法"},  // a full-width digit
      {"MqttPortEdt", "0", "端口号在1-65535之间"},
      {"MqttPortEdt", "65536", "端口号在1-65535之间"},
      {"MqttPortEdt", "-1", "端口号在1-65535之间"},
      {"MqttPortEdt", "18a3", "端口号在1-65535之间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edit) + " \"" + c.text + "\"");
    Refill();
    Type(c.edit, QString::fromUtf8(c.text));
    Tool::Click(kFrame, "SaveNetWorkBut");
    Tool::ExpectMessage(QString::fromUtf8(c.message));
    // The conflict check refuses the address field alike, before asking anyone.
    if (std::strcmp(c.edit, "DeviceIPEdt") == 0) {
      Tool::Click(kFrame, "IPCheckBtn");
      Tool::ExpectMessage(QString::fromUtf8(c.message));
    }
  }
  QTest::qWait(200);
  EXPECT_EQ(device.Requests("QH250_EVT_SET_NETPARAM"), 0u);
  EXPECT_TRUE(
      SameNet(device->State().settings.net, qh250sim::DefaultSettings(device->Address()).net));
}

TEST_F(NetworkPage, SaveFollowsChangesAndNothingIsSentWithoutOne) {
  CountedDevice device(122);
  ASSERT_TRUE(Open(device->Address()));
  const std::string block = DeviceAddress(0).substr(0, DeviceAddress(0).size() - 1);
  const QString gateway = QString::fromStdString(block + "1");
  EXPECT_EQ(Text("DeviceGatewayEdt"), gateway);
  EXPECT_EQ(Text("MqttPortEdt"), "1883");
  EXPECT_FALSE(Enabled("SaveNetWorkBut"));
  EXPECT_FALSE(Enabled("IPCheckBtn"));

  // The frame's leave check saves through the page: nothing changed, so nothing goes out and
  // nothing is shown.
  TipWatcher tips;
  EXPECT_TRUE(CToolFrameLogic::Instance()->Rule(CToolFrameLogic::kNetworkPage).save());
  QTest::qWait(500);
  EXPECT_EQ(device.Requests("QH250_EVT_SET_NETPARAM"), 0u);
  EXPECT_TRUE(Tool::MessageText().isEmpty());
  EXPECT_TRUE(tips.Seen().isEmpty());

  // One edit after the other, each against the device's values.
  struct Step {
    const char* edit;
    QString text;
    bool saveEnabled;
  };
  const QString other = QString::fromStdString(block + "250");
  const Step steps[] = {
      {"MqttPortEdt", "1884", true},
      {"MqttPortEdt", "1883", false},  // typed back
      {"MqttPortEdt", "", false},      // empty is 1883, the device's port
      {"DeviceSubmaskEdt", "255.255.0.0", true},
      {"DeviceSubmaskEdt", "255.255.255.00", false},  // the same address, written differently
      {"DeviceGatewayEdt", "", true},
      {"DeviceGatewayEdt", gateway, false},
      {"MqttIPEdt", "", true},  // empty is 0, not the device's server
      {"MqttIPEdt", gateway, false},
      {"DeviceIPEdt", other, true},
      {"DeviceIPEdt", QString::fromStdString(device->Address()), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.edit) + " \"" + s.text.toStdString() + "\"");
    Type(s.edit, s.text);
    EXPECT_EQ(Enabled("SaveNetWorkBut"), s.saveEnabled);
    // The check is offered for an address other than the device's own.
    if (std::strcmp(s.edit, "DeviceIPEdt") == 0) {
      EXPECT_EQ(Enabled("IPCheckBtn"), s.saveEnabled);
    }
  }
  EXPECT_EQ(device.Requests("QH250_EVT_SET_NETPARAM"), 0u);
}

TEST_F(NetworkPage, SaveIsAcknowledgedThenTheDeviceRebootsOnce) {
  CountedDevice device(123);
  ASSERT_TRUE(Open(device->Address()));
  TipWatcher tips;
  Type("MqttPortEdt", "1884");
  Tool::Click(kFrame, "SaveNetWorkBut");
  ASSERT_TRUE(WaitUntil([&] { return device->State().reboots == 1; }, 15000));
  EXPECT_EQ(tips.Seen(), QStringList{QString::fromUtf8("保存成功")});
  EXPECT_EQ(device.Requests("QH250_EVT_SET_NETPARAM"), 1u);
  TQH250NetParam expected = qh250sim::DefaultSettings(device->Address()).net;
  expected.MqttPort = 1884;
  EXPECT_TRUE(SameNet(device->State().settings.net, expected));
  QTest::qWait(1000);
  EXPECT_EQ(device->State().reboots, 1u);
}

TEST_F(NetworkPage, ARebootPendingWhenTheLinkIsReportedLostIsDropped) {
  CountedDevice device(129);
  ASSERT_TRUE(Open(device->Address()));
  // The save's acceptance, then the loss of the link, as the library reports them; the real
  // link stays up, so a reboot order that survived would reach the device.
  IQhcToolMsgManager::Instance()->PostToAll({QHC_NTF_SET_NET_PARAM, 1, 0});
  IQhcToolMsgManager::Instance()->PostToAll({QHC_NTF_DISCONNECTED, 0, 0});
  QTest::qWait(4500);  // past the moment the reboot was due
  EXPECT_EQ(device->State().reboots, 0u);
}

TEST_F(NetworkPage, RefusedSaveIsReportedAndNoRebootFollows) {
  CountedDevice device(124);
  ASSERT_TRUE(Open(device->Address()));
  // The queries after the login (the board information last) are answered: the link is free.
  ASSERT_TRUE(WaitUntil([&] {
    return device.Requests("QH250_EVT_GET_BRD_INFO") == 1 && device->State().requestsInFlight == 0;
  }));
  TipWatcher tips;
  // The device takes the request without answering, then refuses it.
  qh250sim::Faults silent;
  silent.silent = true;
  device->SetFaults(silent);
  Type("MqttPortEdt", "1884");
  Tool::Click(kFrame, "SaveNetWorkBut");
  ASSERT_TRUE(WaitUntil([&] { return device.Requests("QH250_EVT_SET_NETPARAM") == 1; }));
  device->SetFaults({});
  ASSERT_TRUE(device->Notify(QH250_EVT_SET_NETPARAM_ACK, {}, QHC_RTN_NO_ANSWER));
  EXPECT_TRUE(WaitUntil([&] { return !tips.Seen().isEmpty(); }));
  EXPECT_EQ(tips.Seen(), QStringList{QString::fromUtf8("保存失败")});
  QTest::qWait(4000);  // past the moment a reboot would have been ordered
  EXPECT_EQ(device->State().reboots, 0u);
  EXPECT_TRUE(Tool::LoggedIn());
  EXPECT_EQ(Text("MqttPortEdt"), "1884");  // the page keeps what was typed
}

TEST_F(NetworkPage, RefreshShowsTheDeviceValuesAndReadsAgainAfterAFailure) {
  CountedDevice device(125);
  ASSERT_TRUE(Open(device->Address()));
  Type("MqttPortEdt", "9");
  ASSERT_TRUE(Enabled("SaveNetWorkBut"));
  device->Edit([](qh250sim::Settings& s) {
    s.net.dwSubMask = qhc::AddrFromText("255.255.0.0");
    s.net.dwGateway = 0;
    s.net.dwMqttIP = 0;
    s.net.MqttPort = 0;
  });
  // A failed read is asked again at once; the answer fills the page.
  const size_t reads = device.Requests("QH250_EVT_GET_NETPARAM");
  IQhcToolMsgManager::Instance()->SendToAll({QHC_NTF_NET_PARAM, 0, 0});
  ASSERT_TRUE(WaitUntil([&] { return Text("DeviceSubmaskEdt") == "255.255.0.0"; }));
  EXPECT_EQ(device.Requests("QH250_EVT_GET_NETPARAM"), reads + 1);
  const std::pair<const char*, QString> shown[] = {
      {"DeviceIPEdt", QString::fromStdString(device->Address())},
      {"DeviceSubmaskEdt", "255.255.0.0"},
      {"DeviceGatewayEdt", ""},
      {"MqttIPEdt", ""},
      {"MqttPortEdt", ""},
  };
  for (const auto& [edit, text] : shown) EXPECT_EQ(Text(edit), text) << edit;
  EXPECT_FALSE(Enabled("SaveNetWorkBut"));
  EXPECT_FALSE(Enabled("IPCheckBtn"));
  EXPECT_FALSE(CheckedNoteShown());
}

// A device that acknowledges its reads without the settings: the page shows nothing it did not
// read, asks twice more and then leaves it, and the user is told once.
TEST_F(NetworkPage, ReadsWithoutTheSettingsLeaveThePageEmptyAndAreReportedOnce) {
  CountedDevice device(126);
  qh250sim::Faults broken;
  broken.broken = qh250sim::Faults::Broken::EmptyBody;
  device->SetFaults(broken);
  TipWatcher tips;
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(device->Address(), "pw1"));
  ASSERT_TRUE(WaitUntil([&] { return device.Requests("QH250_EVT_GET_NETPARAM") >= 3; }));
  ASSERT_TRUE(WaitUntil([&] { return tips.Seen().contains("读取设备配置失败"); }));
  QTest::qWait(1500);  // time for any further read to go out
  EXPECT_EQ(device.Requests("QH250_EVT_GET_NETPARAM"), 3u);
  EXPECT_EQ(tips.Seen().count("读取设备配置失败"), 1);
  for (const char* edit : {"DeviceIPEdt", "DeviceSubmaskEdt", "DeviceGatewayEdt", "MqttIPEdt",
                           "MqttPortEdt"}) {
    EXPECT_EQ(Text(edit), "") << edit;
  }
  EXPECT_FALSE(Enabled("SaveNetWorkBut"));
}

TEST_F(NetworkPage, InputTypedForALostDeviceIsNotCarriedToTheNextLogin) {
  CountedDevice device(127);
  ASSERT_TRUE(Open(device->Address()));
  Type("MqttPortEdt", "1884");
  ASSERT_TRUE(Enabled("SaveNetWorkBut"));
  device->DropConnections();
  // The frame hides at the same notification.
  ASSERT_TRUE(WaitUntil([] { return !Tool::LoggedIn() && !Tool::Visible(kFrame); }));
  EXPECT_FALSE(Enabled("SaveNetWorkBut"));
  EXPECT_EQ(Text("MqttPortEdt"), "");
  EXPECT_FALSE(Enabled("IPCheckBtn"));
  // The next login fills the page again.
  ASSERT_TRUE(Tool::LogIn(device->Address(), "pw1"));
  EXPECT_TRUE(WaitUntil([] { return Text("MqttPortEdt") == "1883"; }));
  EXPECT_FALSE(Enabled("SaveNetWorkBut"));
}

TEST_F(NetworkPage, ConflictCheckOnLoopback) {
  CountedDevice device(128);
  ASSERT_TRUE(Open(device->Address()));
  const std::string block = DeviceAddress(0).substr(0, DeviceAddress(0).size() - 1);

  // Loopback resolves nobody: every address there is free.
  Type("DeviceIPEdt", QString::fromStdString(block + "200"));
  ASSERT_TRUE(Enabled("IPCheckBtn"));
  EXPECT_FALSE(CheckedNoteShown());
  Tool::Click(kFrame, "IPCheckBtn");
  EXPECT_TRUE(WaitUntil([] { return CheckedNoteShown(); }));
  EXPECT_FALSE(Enabled("IPCheckBtn"));
  EXPECT_TRUE(Enabled("SaveNetWorkBut"));
  Tool::Snapshot("qhctool", "network-page.png");

  // A new address drops the note; a late result for the old one does not bring it back.
  Type("DeviceIPEdt", QString::fromStdString(block + "201"));
  EXPECT_FALSE(CheckedNoteShown());
  EXPECT_TRUE(Enabled("IPCheckBtn"));
  const auto old = LParam(qhc::rules::DottedToHostOrder(block + "200"));
  IQhcToolMsgManager::Instance()->SendToAll({QHC_NTF_IP_CHECKED, kIpCheckFree, old});
  EXPECT_FALSE(CheckedNoteShown());

  // When nobody can be asked, the user is told so instead of being given a guess.
  qhcsearch::SetSearchAdapters("qhc-none0");
  Tool::Click(kFrame, "IPCheckBtn");
  EXPECT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }));
  const QString text = Tool::MessageText();
  qhcsearch::SetSearchAdapters("lo");
  EXPECT_TRUE(text.startsWith(QString::fromUtf8("无法检测IP地址冲突："))) << text.toStdString();
  EXPECT_TRUE(text.contains("not on the adapter list")) << text.toStdString();
  Tool::DismissMessageBox();
  EXPECT_TRUE(Enabled("IPCheckBtn"));
  EXPECT_FALSE(CheckedNoteShown());
}

// The check between two namespaces: the tool on vA, the qh250-sim program on vB, and another
// station (a macvlan with a hardware address of its own) on the same link.
constexpr const char* kMarkerVar = "QHC_GUI_NETNS_MARKER";
constexpr const char* kDeviceIp = "10.78.0.2";

TEST(NetworkPageNamespace, ConflictCheckAcrossAVethLink) {
  if (const std::string why = netnstest::CannotMakeNamespacePairs(); !why.empty())
    GTEST_SKIP() << why;
  const netnstest::InnerRun run =
      netnstest::RunInNewNamespace("NetworkPageNamespaceInner.*", kMarkerVar);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.marker, "checked");  // the inner test ran to its end without a failure
}

// Outside the namespace it skips before the tool starts.
class NetworkPageNamespaceInner : public NetworkPage {
 protected:
  void SetUp() override {
    if (std::getenv(kMarkerVar) == nullptr)
      GTEST_SKIP() << "runs only inside the namespace NetworkPageNamespace makes";
    NetworkPage::SetUp();
  }
  void TearDown() override {
    if (std::getenv(kMarkerVar) != nullptr) NetworkPage::TearDown();
  }
};

TEST_F(NetworkPageNamespaceInner, TakenUnusedAndOwnAddresses) {
  const char* marker = std::getenv(kMarkerVar);
  ASSERT_EQ(netnstest::InterfaceNames(), std::vector<std::string>{"lo"});
  netnstest::FarSide far;
  ASSERT_TRUE(far.Ok());
  ASSERT_TRUE(far.Connect("vA", "10.78.0.1/24", "vB", std::string(kDeviceIp) + "/24"));
  // arp_ignore: each interface answers only for its own addresses, as separate stations do.
  ASSERT_EQ(far.Run("ip link add mv0 link vB type macvlan mode bridge\n"
                    "ip addr add 10.78.0.3/24 dev mv0\n"
                    "ip link set mv0 up\n"
                    "echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore\n"),
            0);
  ASSERT_TRUE(
      far.Start({QH250_SIM_PATH, "--first-address", kDeviceIp, "--password", "pw1", "--search-port",
                 std::to_string(SearchPort()), "--allow-any-address", "--quiet"}));
  qhcsearch::SetSearchAdapters("vA");
  ASSERT_TRUE(WaitUntil([] {
    Tool::Search();
    const auto rows = Tool::Rows();
    return std::any_of(rows.begin(), rows.end(),
                       [](const QString& r) { return r.contains(kDeviceIp); });
  }));
  ASSERT_TRUE(Tool::LogIn(kDeviceIp, "pw1"));
  ASSERT_TRUE(WaitUntil([] { return Text("DeviceIPEdt") == kDeviceIp; }));

  struct Case {
    const char* address;
    bool free;
  };
  const Case cases[] = {{"10.78.0.3", false}, {"10.78.0.9", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Type("DeviceIPEdt", c.address);
    Tool::Click(kFrame, "IPCheckBtn");
    EXPECT_FALSE(Enabled("IPCheckBtn"));  // while the check runs
    if (c.free) {
      EXPECT_TRUE(WaitUntil([] { return CheckedNoteShown(); }));
    } else {
      EXPECT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }));
      Tool::SnapshotScene("network-page-conflict.png");
      Tool::ExpectMessage(QString::fromUtf8("IP地址冲突，请修改"));
      EXPECT_TRUE(Enabled("IPCheckBtn"));
      EXPECT_FALSE(CheckedNoteShown());
    }
  }

  // The device's own address is free too. The page offers the check only for an address other
  // than the stored one, so the stored one is changed first, as another tool could do it by MAC.
  const auto host = [](const char* text) { return qhc::rules::DottedToHostOrder(text); };
  u8 record[98] = {};
  const u32 fields[] = {host("10.78.0.50"), host("255.255.255.0"), host("10.78.0.1"),
                        host("10.78.0.1")};
  const size_t offsets[] = {0, 6, 10, 14};
  for (int i = 0; i < 4; ++i) std::memcpy(record + offsets[i], &fields[i], 4);
  const u16 port = 1883;
  std::memcpy(record + 88, &port, 2);
  const TDevSearchInfo device = CQchCommon::Instance()->m_selectedDevice;
  ASSERT_TRUE(SendNetPrmMsgS(&device, "admin", "pw1", record));
  bool stored = false;
  for (int i = 0; i < 20 && !stored; ++i) {
    CQchCommon::Instance()->QueryNetParam();
    stored = WaitUntil([] { return Text("DeviceIPEdt") == "10.78.0.50"; }, 300);
  }
  ASSERT_TRUE(stored);
  Type("DeviceIPEdt", kDeviceIp);
  Tool::Click(kFrame, "IPCheckBtn");
  EXPECT_TRUE(WaitUntil([] { return CheckedNoteShown(); }));
  EXPECT_TRUE(Tool::MessageText().isEmpty());

  qhcsearch::SetSearchAdapters("lo");
  if (!HasFailure()) std::ofstream(marker) << "checked";
}

}  // namespace
