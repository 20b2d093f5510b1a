// The backup, upgrade and restore page against simulated devices: a firmware upgrade through the
// real tftp program on a test port, the file-name rule, link loss and a port the server cannot
// take, and the factory restore's password checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <deque>
#include <fstream>
#include <functional>

#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "gui_env.h"
#include "logics/backupupgrade.h"
#include "logics/messagebox.h"
#include "logics/toolframe.h"
#include "qhcsearch/local_address.h"
#include "qhcsearch/tftp_launcher.h"
#include "sim/firmware.h"
#include "support/tftp_probe.h"

using namespace guitest;

namespace {

const char* const kFrame = "qhtoolframer";
const QString kNoFileText = QString::fromUtf8(
    "请选择设备配套的升级文件 qh250.bin，工具会先让设备取回文件并核对版本。");

// A bound UDP socket on 127.0.0.1; port 0 takes a free one.
struct UdpSocket {
  int fd = -1;
  u16 port = 0;
  explicit UdpSocket(u16 want = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpSocket() { close(fd); }
};

u16 FreeUdpPort() { return UdpSocket().port; }

// Runs steps in order, each once its condition holds, from a polling timer: also inside the
// modal loops of file dialogs and message boxes.
class Script {
 public:
  Script() {
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
      if (m_steps.empty() || !m_steps.front().first()) return;
      auto action = m_steps.front().second;
      m_steps.pop_front();
      action();
    });
    m_poll.start(20);
  }
  Script& When(std::function<bool()> ready, std::function<void()> action) {
    m_steps.emplace_back(std::move(ready), std::move(action));
    return *this;
  }
  bool Done() const { return m_steps.empty(); }

 private:
  QTimer m_poll;
  std::deque<std::pair<std::function<bool()>, std::function<void()>>> m_steps;
};

// Answers the next file dialog with `path`, or cancels it when `path` is empty.
void AnswerFileDialog(Script& script, const QString& path) {
  script.When([] { return Tool::OpenFileDialog() != nullptr; }, [path] {
    QFileDialog* d = Tool::OpenFileDialog();
    // Refused: the test fails instead of waiting forever.
    if (!Tool::AnswerFileDialog(d, path)) d->reject();
  });
}

bool BoxUp(const char* text) { return Tool::MessageText() == QString::fromUtf8(text); }

void ClickBox(Script& script, const char* text, const char* button) {
  script.When([text] { return BoxUp(text); }, [button] { Tool::Click("qhcmessagebox", button); });
}

QString Label(const char* name) { return Tool::Text(kFrame, name); }
bool Enabled(const char* name) { return Tool::Control(kFrame, name)->isEnabled(); }
bool Shown(const char* name) { return Tool::Control(kFrame, name)->isVisible(); }

class BackupUpgradePage : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_TRUE(m_folder.isValid());
    const QString program = QFileInfo(QStringLiteral(QHCTOOL_BINARY)).absolutePath() + "/tftp";
    qhcsearch::SetTftpProgramPath(program.toStdString());
    m_port = FreeUdpPort();
    CBackupUpgradeLogic::SetTftpPort(m_port);
  }
  void TearDown() override {
    ToolTest::TearDown();
    qhcsearch::StopTftpServer();
    qhcsearch::SetTftpProgramPath("");
    CBackupUpgradeLogic::SetTftpPort(CBackupUpgradeLogic::kDefaultTftpPort);
  }

  TestDevice Device(int n, std::function<void(qh250sim::Config&)> more = {}) {
    const u16 port = m_port;
    return {n, qh250sim::Model::QH250, "pw1", [port, more](qh250sim::Config& c) {
              c.tftpPort = port;
              if (more) more(c);
            }};
  }

  // Logs in and opens a tab of the page (0 backup, 1 upgrade, 2 restore).
  static void Open(qh250sim::Device& device, const char* option) {
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(device.Address(), "pw1"));
    Tool::Click(kFrame, "BackupUpgradeOpt");
    ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kBackupUpgradePage);
    Tool::Click(kFrame, option);
  }

  QString Firmware(const QString& name, const std::string& version) {
    const auto image = qh250sim::MakeFirmwareImage(version, 200 * 1024, 7);
    const QString path = m_folder.filePath(name);
    std::ofstream(path.toStdString(), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return path;
  }

  QTemporaryDir m_folder;
  u16 m_port = 0;
};

TEST_F(BackupUpgradePage, TheOptionsSelectTheTabs) {
  Devices devices{{221}};
  Open(devices[0], "ConfigurationBackupOpt");
  auto* tabs = qobject_cast<QStackedWidget*>(Tool::Control(kFrame, "BackupUpgradeTab"));
  ASSERT_NE(tabs, nullptr);
  const std::pair<const char*, int> cases[] = {
      {"RestoredOriginalOpt", 2}, {"EquipmentUpgradingOpt", 1}, {"ConfigurationBackupOpt", 0}};
  for (const auto& [option, tab] : cases) {
    Tool::Click(kFrame, option);
    EXPECT_EQ(tabs->currentIndex(), tab) << option;
  }
  EXPECT_TRUE(Enabled("backupsBtn"));
  EXPECT_TRUE(Enabled("ImportBtn"));
  Tool::Snapshot("qhctool", "backup-tab.png");
}

TEST_F(BackupUpgradePage, FirmwareTravelsByTftpAndProgressHoldsAtNinetyUntilTheDeviceIsDone) {
  // Installing takes longer than the label needs to reach 90 %, so the hold is seen.
  Devices devices{Device(222, [](qh250sim::Config& c) {
    c.updateApplyMs = 13000;
    c.rebootDelayMs = 500;
  })};
  Open(devices[0], "EquipmentUpgradingOpt");
  const std::string oldVersion = devices[0].Version();
  const std::string newVersion = "V9.1.0.0.0.20250101";
  const QString path = Firmware("qh250.bin", newVersion);
  std::ofstream(m_folder.filePath("logins.ini").toStdString()) << "saved login";

  Script script;
  AnswerFileDialog(script, path);
  Tool::Click(kFrame, "UpgradeFilePathBtn");
  EXPECT_EQ(Label("UpgradeFilePathEdt"), path);
  EXPECT_FALSE(Enabled("UpgradeFilePathBtn")) << "disabled until the first step has an outcome";
  ASSERT_TRUE(WaitUntil([] { return Enabled("UpLoadFileBtn"); }, 15000));
  EXPECT_TRUE(Shown("UpgradeVersionPanel"));
  EXPECT_EQ(Label("CurrentVerShowLab").toStdString(), oldVersion);
  EXPECT_EQ(Label("UpgradeVerShowLab").toStdString(), newVersion);
  EXPECT_TRUE(Enabled("UpgradeFilePathBtn"));
  // The device was sent the address this host has towards it, where the server listens.
  const auto update = devices[0].State().update;
  ASSERT_TRUE(update.has_value());
  const auto local = qhcsearch::LocalAddressTowards(devices[0].Address(), devices[0].Port());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(qhc::AddrToText(update->dwTftpIP), *local);
  EXPECT_EQ(update->dwFileSize, u32(QFileInfo(path).size()));
  Tool::Snapshot("qhctool", "upgrade-tab.png");
  // The server has a private copy of the firmware alone, and answers the device alone.
  const std::string copy = qhcsearch::TftpCopyFolder();
  ASSERT_FALSE(copy.empty());
  EXPECT_NE(QDir(QString::fromStdString(copy)), QDir(m_folder.path()));
  EXPECT_EQ(QFileInfo(QString::fromStdString(copy)).permissions(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                QFile::WriteUser | QFile::ExeUser);
  EXPECT_EQ(QDir(QString::fromStdString(copy)).entryList(QDir::AllEntries | QDir::Hidden |
                                                            QDir::System | QDir::NoDotAndDotDot),
            QStringList{"qh250.bin"});
  const std::string device = devices[0].Address();
  EXPECT_EQ(tftpprobe::FirstAnswer(device, m_port, "logins.ini"), "error 1");
  EXPECT_EQ(tftpprobe::FirstAnswer(device, m_port, "qh250.bin"), "data");
  EXPECT_EQ(tftpprobe::FirstAnswer(DeviceAddress(250), m_port, "qh250.bin", 300), "none");

  // Every label text while the upload runs, and every message box text.
  QStringList labels, boxes;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const QString label = Label("UpgradeFileLab");
    if (labels.isEmpty() || labels.back() != label) labels << label;
    const QString box = Tool::MessageText();
    if (!box.isEmpty() && (boxes.isEmpty() || boxes.back() != box)) boxes << box;
  });
  watch.start(20);
  Tool::Click(kFrame, "UpLoadFileBtn");
  EXPECT_FALSE(Enabled("UpLoadFileBtn"));
  EXPECT_FALSE(Enabled("UpgradeFilePathBtn"));
  const QString success = QString::fromUtf8("设备升级成功，即将进入重启，请勿断电！");
  ASSERT_TRUE(WaitUntil([&] { return boxes.contains(success); }, 30000))
      << labels.join(" | ").toStdString();
  watch.stop();

  // 0 %, 10 % ... 90 %, held there until the device's answer ends the progress (the success
  // state follows, and the device's restart takes the link at once).
  QStringList expected;
  for (int p = 0; p <= 90; p += 10) expected << QString::fromUtf8("文件上传中(%1%)...").arg(p);
  EXPECT_EQ(labels.mid(0, expected.size()), expected) << labels.join(" | ").toStdString();
  for (const QString& later : labels.mid(expected.size())) {
    EXPECT_FALSE(later.startsWith(QString::fromUtf8("文件上传中"))) << later.toStdString();
  }
  EXPECT_EQ(devices[0].Version(), newVersion);
  EXPECT_EQ(qhcsearch::TftpServerPid(), 0) << "the server ends with the upgrade";
  EXPECT_EQ(qhcsearch::TftpCopyFolder(), "");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(copy))) << "and its copy with it";
}

TEST_F(BackupUpgradePage, AFileNameOtherThanTheDevicesInAnyLetterCaseIsQuestioned) {
  Devices devices{Device(223)};
  Open(devices[0], "EquipmentUpgradingOpt");
  const char* question = "请使用设备配套软件版本";
  struct Case {
    const char* name;
    const char* answer;  // "重新选择" opens the dialog again, which is then cancelled
  };
  // (The dialog's filter already keeps "*.BIN" out.)
  const Case cases[] = {{"QH250.bin", "MsgBoxOkBtn"}, {"Qh250.bin", "MsgBoxCancelBtn"},
                        {"firmware.bin", "MsgBoxOkBtn"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = Firmware(QString::fromLatin1(c.name), "V1");
    Script script;
    QString buttonText;
    AnswerFileDialog(script, path);
    script.When([question] { return BoxUp(question); }, [&] {
      buttonText = Tool::Text("qhcmessagebox", "MsgBoxOkBtn");
      Tool::Click("qhcmessagebox", c.answer);
    });
    if (std::string(c.answer) == "MsgBoxOkBtn") AnswerFileDialog(script, QString());
    Tool::Click(kFrame, "UpgradeFilePathBtn");
    ASSERT_TRUE(script.Done());
    EXPECT_EQ(buttonText, QString::fromUtf8("重新选择"));
    EXPECT_TRUE(Label("UpgradeFilePathEdt").isEmpty());
    EXPECT_TRUE(Enabled("UpgradeFilePathBtn"));
    EXPECT_FALSE(Enabled("UpLoadFileBtn"));
    EXPECT_EQ(qhcsearch::TftpServerPid(), 0);
  }
  EXPECT_FALSE(devices[0].State().update.has_value()) << "nothing was sent to the device";
}

TEST_F(BackupUpgradePage, LinkLossDuringTheUploadEndsTheUpgradeAndTheServer) {
  Devices devices{Device(224, [](qh250sim::Config& c) { c.updateApplyMs = 60000; })};
  Open(devices[0], "EquipmentUpgradingOpt");
  Script script;
  AnswerFileDialog(script, Firmware("qh250.bin", "V2.0"));
  Tool::Click(kFrame, "UpgradeFilePathBtn");
  ASSERT_TRUE(WaitUntil([] { return Enabled("UpLoadFileBtn"); }, 15000));
  Tool::Click(kFrame, "UpLoadFileBtn");
  ASSERT_TRUE(WaitUntil([&] { return devices[0].State().updateSteps[1] > 0; }));
  ASSERT_GT(qhcsearch::TftpServerPid(), 0);
  const std::string copy = qhcsearch::TftpCopyFolder();
  ASSERT_FALSE(copy.empty());

  devices[0].DropConnections();
  ASSERT_TRUE(WaitUntil([] { return Label("UpgradeFilePathEdt").isEmpty(); }));
  EXPECT_EQ(qhcsearch::TftpServerPid(), 0);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(copy))) << "the private copy stayed";
  EXPECT_EQ(Label("UpgradeFileLab"), kNoFileText);
  EXPECT_FALSE(Enabled("UpLoadFileBtn"));
  EXPECT_TRUE(Enabled("UpgradeFilePathBtn"));
  EXPECT_FALSE(Shown("UpgradeVersionPanel"));
  // The progress stopped with it.
  QTest::qWait(1200);
  EXPECT_EQ(Label("UpgradeFileLab"), kNoFileText);
}

TEST_F(BackupUpgradePage, APortTheServerCannotTakeIsReportedWithTheRemedy) {
  Devices devices{Device(225)};
  Open(devices[0], "EquipmentUpgradingOpt");
  UdpSocket blocker(m_port);  // bound first, so the server cannot bind
  ASSERT_EQ(blocker.port, m_port);
  Script script;
  QString shown;
  AnswerFileDialog(script, Firmware("qh250.bin", "V3.0"));
  Tool::Click(kFrame, "UpgradeFilePathBtn");
  ASSERT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }, 8000));
  shown = Tool::MessageText();
  EXPECT_TRUE(shown.contains(QString::number(m_port))) << shown.toStdString();
  EXPECT_TRUE(shown.contains("cap_net_bind_service")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("scripts/setup")) << shown.toStdString();
  Tool::DismissMessageBox();
  EXPECT_EQ(qhcsearch::TftpServerPid(), 0);
  EXPECT_TRUE(Enabled("UpgradeFilePathBtn"));
  EXPECT_FALSE(Enabled("UpLoadFileBtn"));
  QTest::qWait(2500);  // past the first step's delay: it was never armed
  EXPECT_FALSE(devices[0].State().update.has_value());
}

TEST_F(BackupUpgradePage, RestoreChecksThePasswordBeforeAskingAndSending) {
  Devices devices{Device(226)};
  Open(devices[0], "RestoredOriginalOpt");
  Tool::Snapshot("qhctool", "restore-tab.png");
  EXPECT_FALSE(Shown("PWTipLeb"));

  // Empty: a message, nothing else.
  Tool::Click(kFrame, "RestoreQhBtn");
  Tool::ExpectMessage("设备密码不能为空。");
  EXPECT_FALSE(Shown("PWTipLeb"));

  // Not the login's password: the hint, no question, nothing sent.
  Tool::SetText(kFrame, "PasswardEdt", "pw2");
  Tool::Click(kFrame, "RestoreQhBtn");
  EXPECT_TRUE(Shown("PWTipLeb"));
  QTest::qWait(200);
  EXPECT_TRUE(Tool::MessageText().isEmpty());
  Tool::SetText(kFrame, "PasswardEdt", "pw");
  EXPECT_FALSE(Shown("PWTipLeb")) << "typing hides the hint";

  // The login's password, but the device's is another one now: the device refuses.
  devices[0].SetPassword("changed");
  Tool::SetText(kFrame, "PasswardEdt", "pw1");
  Script script;
  ClickBox(script, "设备即将恢复出厂设置，请确认操作", "MsgBoxOkBtn");
  Tool::Click(kFrame, "RestoreQhBtn");
  EXPECT_TRUE(Label("PasswardEdt").isEmpty());
  EXPECT_TRUE(WaitUntil([] { return Shown("PWTipLeb"); }));
  EXPECT_FALSE(devices[0].State().defaultPassword);
  Tool::DismissMessageBox();

  // Declining the question sends nothing either.
  devices[0].SetPassword("pw1");
  Tool::SetText(kFrame, "PasswardEdt", "pw1");
  Script decline;
  ClickBox(decline, "设备即将恢复出厂设置，请确认操作", "MsgBoxCancelBtn");
  Tool::Click(kFrame, "RestoreQhBtn");
  EXPECT_EQ(Label("PasswardEdt"), QString("pw1"));
  EXPECT_FALSE(devices[0].State().defaultPassword);

  // Agreed with the right password: the device takes its factory settings and restarts.
  Script agree;
  ClickBox(agree, "设备即将恢复出厂设置，请确认操作", "MsgBoxOkBtn");
  Tool::Click(kFrame, "RestoreQhBtn");
  EXPECT_TRUE(WaitUntil([&] { return devices[0].State().defaultPassword; }));
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn(); }));
  EXPECT_FALSE(Shown("PWTipLeb"));
}

TEST_F(BackupUpgradePage, TheRestoreNoticeTurnsIntoABoxWhoseOkReboots) {
  // The device restarts right after a restore, taking the link and the box with it; here the
  // answer comes while the link still stands, as from a device that restarts later.
  Devices devices{Device(227)};
  Open(devices[0], "RestoredOriginalOpt");
  ShowMessageBox(kMsgBoxNoButton, QString::fromUtf8("设备正在恢复出厂中，请勿关机"));
  ASSERT_TRUE(WaitUntil([] { return BoxUp("设备正在恢复出厂中，请勿关机"); }));
  IQhcToolMsgManager::Instance()->PostToAll({QHC_NTF_RESTORE, 1, 0});
  ASSERT_TRUE(WaitUntil([] { return BoxUp("恢复出厂成功，请重新登录"); }));
  EXPECT_FALSE(Shown("PWTipLeb"));
  const u32 before = devices[0].State().reboots;
  Tool::Click("qhcmessagebox", "MsgBoxOkBtn");
  EXPECT_TRUE(WaitUntil([&] { return devices[0].State().reboots > before; }));
}

TEST_F(BackupUpgradePage, TabFollowsTheLayoutOnEveryTab) {
  Devices devices{Device(228)};
  Open(devices[0], "ConfigurationBackupOpt");
  QWidget* page = Tool::Control(kFrame, "BackupUpgradePage");
  // The three options are one choice: one stop.
  const std::vector<std::string> options{
      "ConfigurationBackupOpt|EquipmentUpgradingOpt|RestoredOriginalOpt"};
  struct Case {
    const char* option;
    std::vector<std::string> controls;  // of the tab, after the three options
  };
  const Case cases[] = {
      {"ConfigurationBackupOpt", {"backupsBtn", "ImportBtn"}},
      {"EquipmentUpgradingOpt", {"UpgradeFilePathEdt", "UpgradeFilePathBtn"}},
      {"RestoredOriginalOpt", {"PasswardEdt", "RestoreQhBtn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Tool::Click(kFrame, c.option);
    std::vector<std::string> expected = options;
    expected.insert(expected.end(), c.controls.begin(), c.controls.end());
    EXPECT_EQ(LayoutTabOrder(page), expected);
    EXPECT_EQ(TabStops(page), LayoutTabOrder(page));
  }
}

// Any password the login takes passes the restore's check, and Enter in it is the button.
TEST_F(BackupUpgradePage, ALongestLoginPasswordRestoresByEnter) {
  const std::string password(63, 'k');
  const QString typed = QString::fromStdString(password);
  Devices devices{{220, qh250sim::Model::QH250, password}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(devices[0].Address(), typed));
  Tool::Click(kFrame, "BackupUpgradeOpt");
  Tool::Click(kFrame, "RestoredOriginalOpt");
  Tool::SetText(kFrame, "PasswardEdt", typed);
  EXPECT_EQ(Label("PasswardEdt"), typed);
  std::shared_ptr<QString> asked = Tool::AnswerMessageBox("MsgBoxOkBtn");
  QTest::keyClick(Tool::Control(kFrame, "PasswardEdt"), Qt::Key_Return);
  ASSERT_TRUE(WaitUntil([&] { return !asked->isEmpty(); }));
  EXPECT_EQ(*asked, QString::fromUtf8("设备即将恢复出厂设置，请确认操作"));
  EXPECT_FALSE(Shown("PWTipLeb"));
  EXPECT_TRUE(WaitUntil([&] { return devices[0].State().defaultPassword; }));
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn(); }));
}

}  // namespace
