// The network page against simulated devices: refusals of the fields, change tracking, save with
// its tip and the reboot after it, the restart the tool follows (after a save, an import or the
// menu's reboot) and logs in again after, refresh, the keyboard order, and the address conflict
// check against the tool's own list, on loopback and, as root, between two network namespaces.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "gui_env.h"
#include "logics/devicelist.h"
#include "logics/restartwatch.h"
#include "logics/toolframe.h"
#include "qhcrules/address.h"
#include "qhcrules/backupfile.h"
#include "qhcsearch/search.h"
#include "support/netns_pair.h"

using namespace guitest;
namespace rules = qhc::rules;

namespace {

constexpr const char* kFrame = "qhtoolframer";

// A device whose requests are counted, by event, from its log.
class CountedDevice {
 public:
  explicit CountedDevice(int n, u32 rebootDelayMs = 3000) {
    qh250sim::Config config;
    config.address = DeviceAddress(n);
    config.password = "pw1";
    config.rebootDelayMs = rebootDelayMs;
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

// The texts the message box shows, in turn; a box that stays up is seen once.
class MessageWatcher {
 public:
  MessageWatcher() {
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
      const QString text = Tool::MessageText();
      if (text != m_last && !text.isEmpty()) m_seen << text;
      m_last = text;
    });
    m_poll.start(10);
  }
  const QStringList& Seen() const { return m_seen; }
  // What was seen from `text` on (the questions that led there left out).
  QStringList From(const QString& text) const { return m_seen.mid(m_seen.indexOf(text)); }

 private:
  QTimer m_poll;
  QString m_last;
  QStringList m_seen;
};

const QString kRestartingNote = QString::fromUtf8("设备正在重启，恢复后将自动重新登录…");
const QString kBackTip = QString::fromUtf8("设备已重启，已重新登录");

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
      // Written well, but the device would be cut off its network.
      {"DeviceSubmaskEdt", "255.0.255.0", "本机子网掩码不连续"},
      {"DeviceGatewayEdt", "10.0.0.1", "本机网关与本机IP地址不在同一网段"},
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

// The list the search window shows is an answer too: on loopback nobody answers on the link, so
// before the list counted every address there was free.
TEST_F(NetworkPage, ConflictCheckCountsTheToolsOwnList) {
  CountedDevice device(130);
  CountedDevice other(131);
  ASSERT_TRUE(Open(device->Address()));
  const std::string block = DeviceAddress(0).substr(0, DeviceAddress(0).size() - 1);
  struct Case {
    std::string address;
    bool free;
  };
  const Case cases[] = {
      {other->Address(), false},  // the other listed device holds it
      {block + "220", true},     // nobody has it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Type("DeviceIPEdt", QString::fromStdString(c.address));
    ASSERT_TRUE(Enabled("IPCheckBtn"));
    Tool::Click(kFrame, "IPCheckBtn");
    if (c.free) {
      EXPECT_TRUE(WaitUntil([] { return CheckedNoteShown(); }));
      EXPECT_TRUE(Tool::MessageText().isEmpty());
    } else {
      Tool::ExpectMessage("IP地址冲突，请修改");
      EXPECT_TRUE(Enabled("IPCheckBtn"));  // to be checked again once changed
      EXPECT_FALSE(CheckedNoteShown());
    }
  }
}

// The box that sets a listed device's network by MAC refuses what the page refuses, before
// anything is sent.
TEST_F(NetworkPage, TheBoxByMacRefusesWhatWouldCutTheDeviceOff) {
  CountedDevice device(141);
  Tool::Search();
  CDeviceList* list =
      CDeviceList::Of(qobject_cast<QTableView*>(Tool::Control("qhctool", "EquipmentList")));
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return list->Count() == 1; }));
  list->View()->selectRow(0);
  const std::pair<const char*, const char*> cases[] = {
      {"MacNetMaskEdt", "255.0.255.0"}, {"MacNetGatewayEdt", "10.0.0.1"}};
  const char* const messages[] = {"本机子网掩码不连续", "本机网关与本机IP地址不在同一网段"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].second);
    Tool::Click("qhctool", "MacNetBtn");
    // Filled from the search reply once the box is up.
    ASSERT_TRUE(WaitUntil([] { return !Tool::Text("qhcmacnet", "MacNetIPEdt").isEmpty(); }));
    Tool::SetText("qhcmacnet", cases[i].first, cases[i].second);
    Tool::SetText("qhcmacnet", "MacNetPasswordEdt", "pw1");
    Tool::Click("qhcmacnet", "MacNetOkBtn");
    Tool::ExpectMessage(messages[i]);
    Tool::Click("qhcmacnet", "MacNetCloseBtn");
    ASSERT_TRUE(WaitUntil([] { return !Tool::Visible("qhcmacnet"); }));
  }
  QTest::qWait(300);
  EXPECT_EQ(device->State().searchNetSets, 0u);
}

// Tab goes down the page as it is laid out, through the controls that take input now.
TEST_F(NetworkPage, TabFollowsTheLayout) {
  CountedDevice device(132);
  ASSERT_TRUE(Open(device->Address()));
  const std::string block = DeviceAddress(0).substr(0, DeviceAddress(0).size() - 1);
  Type("DeviceIPEdt", QString::fromStdString(block + "210"));  // the check and save are offered
  ASSERT_TRUE(Enabled("IPCheckBtn"));
  ASSERT_TRUE(Enabled("SaveNetWorkBut"));
  const QStringList order = {"DeviceIPEdt", "IPCheckBtn",  "DeviceSubmaskEdt", "DeviceGatewayEdt",
                             "MqttIPEdt",   "MqttPortEdt", "SaveNetWorkBut"};
  QWidget* first = Tool::Control(kFrame, "DeviceIPEdt");
  first->activateWindow();
  first->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == first; }));
  QStringList forward{QApplication::focusWidget()->objectName()};
  for (int i = 1; i < order.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    forward << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "");
  }
  EXPECT_EQ(forward, order);
  QStringList backward{QApplication::focusWidget()->objectName()};
  for (int i = 1; i < order.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    backward.prepend(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "");
  }
  EXPECT_EQ(backward, order);
  Type("DeviceIPEdt", QString::fromStdString(device->Address()));  // nothing left to save
}

// ---- the restart after a save, an import or the menu's reboot ----------------------------------

// Restarts the test follows with shorter waits than a user gets (the device is back in a second).
class NetworkRestart : public NetworkPage {
 protected:
  static constexpr int kWaitLimitMs = 3000;
  void SetUp() override {
    NetworkPage::SetUp();
    CRestartWatch::SetTimings(kWaitLimitMs, 200, 200);
  }
  void TearDown() override {
    NetworkPage::TearDown();
    CRestartWatch::SetTimings(120000, 2000, 1000);
  }
  // Waits until the tool is logged in again by itself, the frame up.
  static bool LoggedInAgain(int ms = 8000) {
    return WaitUntil([] { return Tool::LoggedIn() && Tool::Visible(kFrame); }, ms);
  }
  // The menu's reboot, confirmed.
  static void RebootFromTheMenu() {
    Tool::Click("qhctool", "setbtn");
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
    Tool::AnswerMessageBox("MsgBoxOkBtn");
    QTest::mousePress(Tool::Control("qhcSetMenu", "RebootLab"), Qt::LeftButton);
  }
  // The device's own settings as a backup file, imported through the backup page.
  void Import(qh250sim::Device& device) {
    rules::BackupContent content;
    content.time = "2027/01/02 03:04:05";
    content.model = "QH250";
    const qh250sim::Settings s = device.State().settings;
    content.net = s.net;
    for (u32 m = 0; m < 3; ++m) {
      content.modes[m].Mode = m;
      std::memcpy(content.modes[m].FuncMod, s.modes[m], sizeof s.modes[m]);
    }
    content.radio = s.radio;
    content.uart = s.uart;
    rules::CPrivateProfile ini;
    ASSERT_TRUE(rules::WriteBackup(ini, content, rules::BackupVariant::kNew));
    const QString path = m_dir.filePath("restart.ini");
    ASSERT_TRUE(ini.Save(QFile::encodeName(path).toStdString()));
    Tool::Click(kFrame, "BackupUpgradeOpt");
    Tool::Click(kFrame, "ConfigurationBackupOpt");
    // The file dialog, then the confirmation (a box of its own kind, without a text).
    auto* poll = new QTimer(&m_guard);
    QObject::connect(poll, &QTimer::timeout, [poll, path] {
      if (QFileDialog* dialog = Tool::OpenFileDialog()) {
        Tool::AnswerFileDialog(dialog, path);
        return;
      }
      QWidget* ok = Tool::Control("qhcmessagebox", "OkBtn");
      if (ok == nullptr || !ok->isVisible()) return;
      poll->stop();
      Tool::Click("qhcmessagebox", "OkBtn");
    });
    poll->start(20);
    Tool::Click(kFrame, "ImportBtn");
  }

  QObject m_guard;
  QTemporaryDir m_dir;
};

TEST_F(NetworkRestart, EachRestartIsAnnouncedAndTheSameLoginFollowsOnceTheDeviceIsBack) {
  CountedDevice device(133, 1000);
  ASSERT_TRUE(Open(device->Address()));
  struct Case {
    const char* what;
    std::function<void()> restart;
  };
  const Case cases[] = {
      {"menu", [] { RebootFromTheMenu(); }},
      {"save", [] {
         Type("MqttPortEdt", "1890");
         Tool::Click(kFrame, "SaveNetWorkBut");
       }},
      {"import", [&] { Import(*device.operator->()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 reboots = device->State().reboots;
    const size_t logins = device.Requests("QH250_EVT_LOGIN");
    ASSERT_TRUE(WaitUntil([&] { return device->State().requestsInFlight == 0; }));
    MessageWatcher messages;
    TipWatcher tips;
    c.restart();
    ASSERT_TRUE(WaitUntil([&] { return device->State().reboots == reboots + 1; }, 8000));
    // While the device is away the user is told so, over the list.
    EXPECT_TRUE(WaitUntil([] { return Tool::MessageText() == kRestartingNote; }));
    EXPECT_FALSE(Tool::Visible(kFrame));
    Tool::SnapshotScene("network-restarting.png");
    ASSERT_TRUE(LoggedInAgain());
    EXPECT_EQ(device.Requests("QH250_EVT_LOGIN"), logins + 1);
    EXPECT_EQ(device->State().loggedIn, 1u);
    EXPECT_TRUE(WaitUntil([] { return Tool::Text(kFrame, "DeviceIPEdt") != ""; }));
    EXPECT_TRUE(WaitUntil([&] { return tips.Seen().contains(kBackTip); }));
    EXPECT_FALSE(Tool::Visible("qhcmessagebox"));
    EXPECT_EQ(messages.From(kRestartingNote), QStringList{kRestartingNote});
    EXPECT_EQ(device->State().reboots, reboots + 1);
  }
  EXPECT_EQ(device->State().settings.net.MqttPort, 1890);
}

TEST_F(NetworkRestart, ADeviceThatStaysAwayIsReportedAndACancelledWaitLogsNothingIn) {
  {
    CountedDevice device(134, 60000);  // gone for longer than the tool waits
    ASSERT_TRUE(Open(device->Address()));
    MessageWatcher messages;
    RebootFromTheMenu();
    ASSERT_TRUE(WaitUntil([&] { return device->State().reboots == 1; }));
    const QString gone = QString::fromUtf8("设备（%1）%2秒内未恢复连接，请检查设备后重新搜索")
                             .arg(QString::fromStdString(device->Address()))
                             .arg(kWaitLimitMs / 1000);
    EXPECT_TRUE(WaitUntil([&] { return messages.Seen().contains(gone); }, kWaitLimitMs + 5000));
    EXPECT_EQ(messages.From(kRestartingNote), (QStringList{kRestartingNote, gone}));
    Tool::ExpectMessage(gone);
    EXPECT_FALSE(Tool::LoggedIn());
  }
  CountedDevice device(135, 1000);
  ASSERT_TRUE(Open(device->Address()));
  RebootFromTheMenu();
  ASSERT_TRUE(WaitUntil([] { return Tool::MessageText() == kRestartingNote; }, 5000));
  // The note's button stops the wait: the device comes back, nobody logs in.
  Tool::Click("qhcmessagebox", "MsgBoxOkBtn");
  ASSERT_TRUE(WaitUntil([&] { return device->State().listening && !device->State().rebooting; },
                        5000));
  QTest::qWait(1000);
  EXPECT_FALSE(Tool::LoggedIn());
  EXPECT_EQ(device->State().connections, 0u);
  EXPECT_TRUE(Tool::MessageText().isEmpty());
}

// The simulated device keeps its address when it restarts; a second one started at the new
// address stands for it there.
TEST_F(NetworkRestart, ANewAddressIsNamedAndTheLoginIsOfferedThere) {
  CountedDevice device(136, 500);
  ASSERT_TRUE(Open(device->Address()));
  const std::string moved = DeviceAddress(137);
  Type("DeviceIPEdt", QString::fromStdString(moved));
  // Answered from a timer: the question runs a modal loop. Pictured first.
  auto asked = std::make_shared<QString>();
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* ok = Tool::Control("qhcmessagebox", "MsgBoxOkBtn");
    if (ok == nullptr || !ok->isVisible() || Tool::MessageText().isEmpty()) return;
    answer.stop();
    *asked = Tool::MessageText();
    EXPECT_EQ(Tool::Text("qhcmessagebox", "MsgBoxOkBtn"), QString::fromUtf8("登录"));
    Tool::SnapshotScene("network-moved-question.png");
    Tool::Click("qhcmessagebox", "MsgBoxOkBtn");
  });
  answer.start(20);
  Tool::Click(kFrame, "SaveNetWorkBut");
  ASSERT_TRUE(WaitUntil([&] { return device->State().reboots == 1; }, 8000));
  ASSERT_TRUE(WaitUntil([&] { return !asked->isEmpty(); }, 5000));
  EXPECT_EQ(*asked, QString::fromUtf8("设备正在重启，重启后IP地址为%1。\n是否在新地址登录？（否则可稍后重新搜索设备）")
                        .arg(QString::fromStdString(moved)));
  const QString waiting = QString::fromUtf8("设备正在以新IP地址%1重启，恢复后将自动登录…")
                              .arg(QString::fromStdString(moved));
  EXPECT_TRUE(WaitUntil([&] { return Tool::MessageText() == waiting; }));
  CountedDevice there(137);
  ASSERT_TRUE(LoggedInAgain());
  EXPECT_EQ(there.Requests("QH250_EVT_LOGIN"), 1u);
  EXPECT_EQ(device.Requests("QH250_EVT_LOGIN"), 1u);  // the old address is not tried
  EXPECT_TRUE(Tool::Text(kFrame, "BottomLeb").startsWith(
      QString::fromUtf8("设备IP:") + QString::fromStdString(moved) + " "));

  // Declined with the box's close button: nothing more happens; the user searches when it suits.
  Type("DeviceIPEdt", QString::fromStdString(DeviceAddress(138)));
  auto declined = Tool::AnswerMessageBox("MsgBoxclosebtn");
  Tool::Click(kFrame, "SaveNetWorkBut");
  ASSERT_TRUE(WaitUntil([&] { return there->State().reboots == 1; }, 8000));
  ASSERT_TRUE(WaitUntil([&] { return !declined->isEmpty(); }, 5000));
  ASSERT_TRUE(WaitUntil([&] { return there->State().listening; }, 6000));
  QTest::qWait(1000);
  EXPECT_FALSE(Tool::LoggedIn());
  EXPECT_TRUE(Tool::MessageText().isEmpty());
  EXPECT_EQ(there.Requests("QH250_EVT_LOGIN"), 1u);
}

// An import whose addresses are written well but would cut the device off is refused whole.
TEST_F(NetworkRestart, AnImportThatWouldCutTheDeviceOffIsRefused) {
  CountedDevice device(139);
  ASSERT_TRUE(Open(device->Address()));
  device->Edit([](qh250sim::Settings& s) { s.net.dwSubMask = qhc::AddrFromText("255.0.255.0"); });
  MessageWatcher messages;
  Import(*device.operator->());
  EXPECT_TRUE(WaitUntil([&] { return !messages.Seen().isEmpty(); }));
  Tool::ExpectMessage("配置文件的网络设置不可用：本机子网掩码不连续");
  QTest::qWait(300);
  EXPECT_EQ(device.Requests("QH250_EVT_SET_NETPARAM"), 0u);
  EXPECT_EQ(device.Requests("QH250_EVT_SET_WORK_MODE"), 0u);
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
