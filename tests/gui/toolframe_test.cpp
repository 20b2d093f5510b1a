// The tool frame and the settings menu once a device is logged in: model variants, the save
// question before leaving a page, logging out or closing the program with unsaved input, the
// close during a firmware upgrade, the status line, about page, help document and reboot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <functional>

#include "bridge/qchcommon.h"
#include "bridge/uidatamgr.h"
#include "gui_env.h"
#include "logics/backupupgrade.h"
#include "logics/searchequipment.h"
#include "logics/toolframe.h"
#include "qhclib/protocol.h"
#include "qhcsearch/tftp_launcher.h"
#include "sim/firmware.h"
#include "support/tftp_probe.h"

using namespace guitest;

namespace {

const char* const kFrame = "qhtoolframer";
const QString kSaveQuestion = QString::fromUtf8("是否保存当前修改内容");

// What a message box showed when it was answered: its text and its buttons' texts, left to
// right (the close button not counted).
struct Asked {
  QString text;
  QStringList buttons;
};


QStringList BoxButtons() {
  QStringList shown;
  for (const char* name : {"MsgBoxOkBtn", "MsgBoxDiscardBtn", "MsgBoxCancelBtn"}) {
    QWidget* b = Tool::Control("qhcmessagebox", name);
    if (b != nullptr && b->isVisible()) shown << b->property("text").toString();
  }
  return shown;
}

// Answers the next message box (also inside a modal loop): clicks `button`, or presses Escape
// for "Escape"; with `picture`, the scene is saved first (QHC_SCREENSHOT_DIR). A box whose
// button never shows is closed after 4 s, so a fault fails the test instead of hanging it.
std::shared_ptr<Asked> Answer(const char* button, const char* picture = nullptr) {
  auto asked = std::make_shared<Asked>();
  auto* poll = new QTimer(qApp);
  auto* waited = new QElapsedTimer;
  waited->start();
  const QString name = QString::fromLatin1(button);
  QObject::connect(poll, &QTimer::timeout, [poll, waited, name, asked, picture] {
    if (Tool::MessageText().isEmpty()) return;
    if (picture != nullptr) Tool::SnapshotScene(picture);
    auto stop = [&] {
      poll->stop();
      poll->deleteLater();
      delete waited;
    };
    if (name == QLatin1String("Escape")) {
      asked->text = Tool::MessageText();
      asked->buttons = BoxButtons();
      stop();
      QTest::keyClick(Tool::Wm().FindWindow(QStringLiteral("qhcmessagebox")), Qt::Key_Escape);
      return;
    }
    auto* b = qobject_cast<QAbstractButton*>(Tool::Control("qhcmessagebox", name.toLatin1()));
    if (b != nullptr && b->isVisible()) {
      asked->text = Tool::MessageText();
      asked->buttons = BoxButtons();
      stop();
      b->click();
    } else if (waited->elapsed() > 4000) {
      asked->text = QStringLiteral("(no button %1 in: %2)").arg(name, Tool::MessageText());
      stop();
      Tool::Click("qhcmessagebox", "MsgBoxclosebtn");
    }
  });
  poll->start(20);
  return asked;
}

class ToolFrame : public ToolTest {
 protected:
  void TearDown() override {
    if (replacedRule) Frame().Rule(0) = saved;
    ToolTest::TearDown();
  }
  static CToolFrameLogic& Frame() { return *CToolFrameLogic::Instance(); }
  static bool OptionVisible(const char* name) {
    return Tool::Control("qhtoolframer", name)->isVisibleTo(Tool::Control("qhtoolframer", "NavPanel"));
  }
  // Gives the network page unsaved input (a changed port enables its save button) and a save
  // of our own.
  void UnsavedNetworkInput(bool saveSucceeds) {
    saved = Frame().Rule(0);
    replacedRule = true;
    // Typed once the device's values are shown, so that they do not overwrite it.
    ASSERT_TRUE(WaitUntil([] { return !Tool::Text("qhtoolframer", "DeviceIPEdt").isEmpty(); }));
    Tool::SetText("qhtoolframer", "MqttPortEdt", "1884");
    ASSERT_TRUE(Tool::Control("qhtoolframer", "SaveNetWorkBut")->isEnabled());
    Frame().Rule(0).save = [this, saveSucceeds] {
      ++saves;
      return saveSucceeds;
    };
    Frame().Rule(0).logoutSave = Frame().Rule(0).save;  // log out and close save the same way
    Frame().Rule(0).discard = [this] { ++discards; };
  }

  PageLeaveRule saved;
  bool replacedRule = false;
  int saves = 0;
  int discards = 0;
};

TEST_F(ToolFrame, ModelVariantsFollowTheBoard) {
  struct Case {
    int n;
    qh250sim::Model model;
    std::optional<u16> hardwareType;
    bool radio;
    bool infrared;
  };
  const Case cases[] = {
      {91, qh250sim::Model::QH250, std::nullopt, true, true},
      {92, qh250sim::Model::QH250L, u16(0), false, true},
      {93, qh250sim::Model::OldQH250, u16(1374), false, true},  // old format, -L board
      {94, qh250sim::Model::OldQH250, u16(7), true, false},  // radio in the old table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    qh250sim::Fleet fleet;
    qh250sim::Config config;
    config.address = DeviceAddress(c.n);
    config.model = c.model;
    config.hardwareType = c.hardwareType;
    config.password = "pw1";
    config.search.port = SearchPort();
    fleet.Add(config);
    ASSERT_TRUE(fleet.StartAll());
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(DeviceAddress(c.n), "pw1"));
    if (c.radio) Tool::Click("qhtoolframer", "RadioSetupOpt");
    // The board information (asked at login) decides the variant.
    CQchCommon::Instance()->m_configCtrl->QueryBoardInfo();
    EXPECT_TRUE(WaitUntil([&] {
      return OptionVisible("RadioSetupOpt") == c.radio &&
             OptionVisible("InfraredSetupOpt") == c.infrared;
    }));
    if (!c.radio) {
      EXPECT_NE(Frame().CurrentPage(), 3);
    }
    if (c.n == 92) Tool::Snapshot("qhctool", "tool-frame-qh250-l.png");
    Tool::LogOutQuietly();
  }
}

TEST_F(ToolFrame, TheSaveQuestionSavesDiscardsOrStaysWithNothingDone) {
  Devices devices{{101}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(101), "pw1"));
  ASSERT_EQ(Frame().CurrentPage(), 0);
  UnsavedNetworkInput(false);
  auto* network = qobject_cast<QAbstractButton*>(Tool::Control(kFrame, "NetworkSetupOpt"));
  struct Case {
    const char* answer;
    int page;  // where the frame is afterwards
    int saves;
    int discards;
  };
  const Case cases[] = {
      {"MsgBoxclosebtn", 0, 0, 0},
      {"Escape", 0, 0, 0},
      {"MsgBoxCancelBtn", 0, 0, 0},  // 取消: stay, nothing done
      {"MsgBoxOkBtn", 0, 1, 0},      // 保存, and the page refuses its input: stay
      {"MsgBoxDiscardBtn", 1, 1, 1},  // 不保存: read the device again and leave
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto asked = Answer(c.answer, "save-question.png");
    Tool::Click(kFrame, "InfraredSetupOpt");
    EXPECT_EQ(asked->text, kSaveQuestion);
    EXPECT_EQ(asked->buttons, (QStringList{QString::fromUtf8("保存"), QString::fromUtf8("不保存"),
                                           QString::fromUtf8("取消")}));
    EXPECT_EQ(Frame().CurrentPage(), c.page);
    EXPECT_EQ(network->isChecked(), c.page == 0);
    EXPECT_EQ(saves, c.saves);
    EXPECT_EQ(discards, c.discards);
  }
}

TEST_F(ToolFrame, LoggingOutWithUnsavedInputAsksTheSameQuestion) {
  Devices devices{{102}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(102), "pw1"));
  UnsavedNetworkInput(true);
  for (const char* stay : {"MsgBoxclosebtn", "Escape", "MsgBoxCancelBtn"}) {
    SCOPED_TRACE(stay);
    const auto asked = Answer(stay);
    Tool::Click("qhctool", "exitbtn");
    EXPECT_EQ(asked->text, kSaveQuestion);
    EXPECT_TRUE(Tool::LoggedIn());
    EXPECT_TRUE(Tool::Visible(kFrame));
    EXPECT_EQ(saves + discards, 0);
    EXPECT_TRUE(Tool::Control(kFrame, "SaveNetWorkBut")->isEnabled()) << "the input stays";
  }
  // 不保存 logs out at once.
  const auto asked = Answer("MsgBoxDiscardBtn");
  Tool::Click("qhctool", "exitbtn");
  EXPECT_EQ(asked->text, kSaveQuestion);
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn() && !Tool::Visible(kFrame); }));
  EXPECT_EQ(saves, 0);
}

TEST_F(ToolFrame, ClosingTheProgramWithUnsavedInputAsksAsLoggingOutDoes) {
  int exits = 0;
  CSearchEquipmentLogic::SetExitHandler([&] { ++exits; });
  // Nobody logged in: the program ends at once.
  Tool::Click("qhctool", "closebtn");
  EXPECT_EQ(exits, 1);
  exits = 0;

  Devices devices{{103}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(103), "pw1"));
  UnsavedNetworkInput(false);
  struct Case {
    const char* answer;
    int exits;
    int saves;
  };
  const Case cases[] = {
      {"MsgBoxclosebtn", 0, 0},
      {"Escape", 0, 0},
      {"MsgBoxCancelBtn", 0, 0},
      {"MsgBoxOkBtn", 0, 1},  // the page refuses its input: the program stays
      {"MsgBoxDiscardBtn", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto asked = Answer(c.answer);
    Tool::Click("qhctool", "closebtn");
    EXPECT_EQ(asked->text, kSaveQuestion);
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(saves, c.saves);
    EXPECT_TRUE(Tool::LoggedIn());
  }
  // The desktop's close request (Alt+F4, a window manager's close) asks the same.
  const auto asked = Answer("MsgBoxCancelBtn");
  Tool::Wm().FindWindow("qhctool")->windowHandle()->close();
  EXPECT_EQ(asked->text, kSaveQuestion);
  EXPECT_EQ(exits, 1);
  CSearchEquipmentLogic::SetExitHandler([] { ADD_FAILURE() << "the program tried to end"; });
}

TEST_F(ToolFrame, ClosingTheProgramDuringAFirmwareUpgradeAsksFirst) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  qhcsearch::SetTftpProgramPath(
      (QFileInfo(QStringLiteral(QHCTOOL_BINARY)).absolutePath() + "/tftp").toStdString());
  const u16 port = tftpprobe::FreeUdpPort();
  CBackupUpgradeLogic::SetTftpPort(port);
  Devices devices{{104, qh250sim::Model::QH250, "pw1", [port](qh250sim::Config& c) {
                     c.tftpPort = port;
                     c.updateApplyMs = 30000;  // installing while the test runs
                   }}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(104), "pw1"));
  Tool::Click(kFrame, "BackupUpgradeOpt");
  Tool::Click(kFrame, "EquipmentUpgradingOpt");
  const auto image = qh250sim::MakeFirmwareImage("V9.0.0.0.0.20250101", 64 * 1024, 3);
  const QString firmware = folder.filePath("qh250.bin");
  std::ofstream(firmware.toStdString(), std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  QTimer pick;
  QObject::connect(&pick, &QTimer::timeout, [&] {
    if (QFileDialog* d = Tool::OpenFileDialog()) {
      pick.stop();
      if (!Tool::AnswerFileDialog(d, firmware)) d->reject();
    }
  });
  pick.start(20);
  Tool::Click(kFrame, "UpgradeFilePathBtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Control(kFrame, "UpLoadFileBtn")->isEnabled(); }, 15000));
  Tool::Click(kFrame, "UpLoadFileBtn");
  ASSERT_TRUE(WaitUntil([&] { return devices[0].State().updateSteps[1] > 0; }));

  int exits = 0;
  CSearchEquipmentLogic::SetExitHandler([&] { ++exits; });
  for (const char* stay : {"MsgBoxCancelBtn", "MsgBoxclosebtn", "Escape"}) {
    SCOPED_TRACE(stay);
    const auto asked = Answer(stay, "quit-during-upgrade.png");
    Tool::Click("qhctool", "closebtn");
    EXPECT_EQ(asked->text, QString::fromUtf8("设备正在升级，退出工具将中断升级，确定退出？"));
    EXPECT_EQ(exits, 0);
    EXPECT_GT(qhcsearch::TftpServerPid(), 0) << "the upgrade goes on";
    EXPECT_TRUE(Tool::Text(kFrame, "UpgradeFileLab").startsWith(QString::fromUtf8("文件上传中")));
  }
  const auto asked = Answer("MsgBoxOkBtn");
  Tool::Click("qhctool", "closebtn");
  EXPECT_EQ(asked->buttons, (QStringList{QString::fromUtf8("退出"), QString::fromUtf8("取消")}));
  EXPECT_EQ(exits, 1);
  CSearchEquipmentLogic::SetExitHandler([] { ADD_FAILURE() << "the program tried to end"; });
  Tool::LogOutQuietly();
  qhcsearch::StopTftpServer();
  qhcsearch::SetTftpProgramPath("");
  CBackupUpgradeLogic::SetTftpPort(CBackupUpgradeLogic::kDefaultTftpPort);
}

TEST_F(ToolFrame, StatusLineShowsCurrentAndEnergyInTheirUnits) {
  Devices devices{{105}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(105), "pw1"));
  ASSERT_TRUE(WaitUntil([] { return Tool::Text(kFrame, "BottomLeb").contains(QString::fromUtf8("电流:")); }));
  // The device reports 1500 mA and 2 500 000 mW·h: 2.5 kWh.
  const u8 power[8] = {0x00, 0x00, 0x05, 0xDC, 0x00, 0x26, 0x25, 0xA0};
  ASSERT_TRUE(devices[0].Notify(QH250_EVT_GET_POWER_ACK, power));
  const QString expected = QString::fromUtf8("  电流:1.500A  功耗:2.500kWh");
  EXPECT_TRUE(WaitUntil([&] { return Tool::Text(kFrame, "BottomLeb").endsWith(expected); }))
      << Tool::Text(kFrame, "BottomLeb").toStdString();
}

TEST_F(ToolFrame, SettingsMenuAboutAndReboot) {
  Devices devices{{111}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(111), "pw1"));
  Tool::Click("qhctool", "setbtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
  Tool::Snapshot("qhcSetMenu", "settings-menu.png");
  QTest::mousePress(Tool::Control("qhcSetMenu", "AboutLab"), Qt::LeftButton);
  EXPECT_FALSE(Tool::Visible("qhcSetMenu"));
  EXPECT_EQ(Frame().CurrentPage(), CToolFrameLogic::kAboutPage);
  // The tool's own version, which the console's showver prints too.
  const QString version = QString::fromStdString(CUIDataMgr::Instance()->GetVersionText());
  EXPECT_TRUE(Tool::Text(kFrame, "AboutVersion").contains(version))
      << Tool::Text(kFrame, "AboutVersion").toStdString();
  if (!qgetenv("QHC_SCREENSHOT_DIR").isEmpty()) {
    QTest::qWait(300);  // the page slides in
    Tool::Snapshot("qhctool", "about-version.png");
  }

  // Reboot asks, then the device restarts and the session ends.
  Tool::Click("qhctool", "setbtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
  Tool::AnswerMessageBox("MsgBoxOkBtn");
  QTest::mousePress(Tool::Control("qhcSetMenu", "RebootLab"), Qt::LeftButton);
  EXPECT_TRUE(WaitUntil([&] { return devices[0].State().reboots == 1; }));
  EXPECT_TRUE(WaitUntil([] { return !Tool::LoggedIn() && !Tool::Visible("qhtoolframer"); }));
}

TEST_F(ToolFrame, HelpDocumentOpensOrSaysWhereItIs) {
  // The document goes to xdg-open as the search path finds it; these stand-ins answer as it
  // does: 0 when a program took the file, 3 when there is none for it.
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  const QString help =
      QFileInfo(QStringLiteral(QHCTOOL_BINARY)).absolutePath() + "/help/HelpDocument.pdf";
  ASSERT_TRUE(QFileInfo::exists(help));
  struct Case {
    const char* name;
    const char* script;  // null: no xdg-open at all
    bool opened;
  };
  const Case cases[] = {
      {"viewer", "#!/bin/sh\nprintf '%s' \"$1\" > \"${0%/*}/opened\"\n", true},
      {"no viewer", "#!/bin/sh\nexit 3\n", false},
      {"no xdg-open", nullptr, false},
  };
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QFile::encodeName(bin.path()));
  Devices devices{{106}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(106), "pw1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString opener = bin.filePath("xdg-open");
    const QString opened = bin.filePath("opened");
    QFile::remove(opener);
    QFile::remove(opened);
    if (c.script != nullptr) {
      std::ofstream(opener.toStdString()) << c.script;
      chmod(QFile::encodeName(opener).constData(), 0755);
    }
    QGuiApplication::clipboard()->clear();
    std::shared_ptr<Asked> asked;
    if (!c.opened) asked = Answer("MsgBoxOkBtn", "help-not-opened.png");
    Tool::Click("qhctool", "setbtn");
    ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
    QTest::mousePress(Tool::Control("qhcSetMenu", "HelpfileLab"), Qt::LeftButton);
    if (c.opened) {
      EXPECT_TRUE(WaitUntil([&] { return QFileInfo::exists(opened); }));
      QFile file(opened);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(QString::fromLocal8Bit(file.readAll()), help);
      QTest::qWait(500);
      EXPECT_TRUE(Tool::MessageText().isEmpty()) << Tool::MessageText().toStdString();
    } else {
      // The box names the file and its button copies the path.
      EXPECT_TRUE(WaitUntil([&] { return !asked->text.isEmpty(); }))
          << Tool::MessageText().toStdString();
      EXPECT_TRUE(asked->text.contains(help)) << asked->text.toStdString();
      EXPECT_EQ(asked->buttons.value(0), QString::fromUtf8("复制路径"));
      EXPECT_EQ(QGuiApplication::clipboard()->text(), help);
    }
  }
  qputenv("PATH", path);
}

TEST_F(ToolFrame, KeyboardFollowsTheLayoutInTheFrameAndTheMenu) {
  Devices devices{{107}};
  Tool::Search();
  ASSERT_TRUE(Tool::LogIn(DeviceAddress(107), "pw1"));
  // The frame: the page options are one stop, then the page; the arrows move between pages.
  QWidget* frame = Tool::Control(kFrame, "ToolFrameLayout");
  const std::vector<std::string> order = LayoutTabOrder(frame);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(),
            "NetworkSetupOpt|InfraredSetupOpt|SerialportSetupOpt|RadioSetupOpt|WorkingModeOpt|"
            "BackupUpgradeOpt|DebugModeOpt");
  EXPECT_EQ(TabStops(frame), order);
  QWidget* network = Tool::Control(kFrame, "NetworkSetupOpt");
  network->setFocus();
  QTest::keyClick(network, Qt::Key_Down);
  EXPECT_EQ(Frame().CurrentPage(), CToolFrameLogic::kInfraredPage);

  // The menu: its four items in order, Down from where it opens, Enter chooses, Escape closes.
  Tool::Click("qhctool", "setbtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
  QTest::qWait(50);  // "windowinit" follows the first show
  QWidget* menu = Tool::Control("qhcSetMenu", "SetMenuLayout");
  const std::vector<std::string> items{"0/ModifyPasswrd", "1/Reboot", "2/About", "3/Helpfile"};
  EXPECT_EQ(LayoutTabOrder(menu), items);
  EXPECT_EQ(TabStops(menu), items);
  // The key goes where the menu has its focus.
  auto focused = [] { return Tool::Wm().FindWindow("qhcSetMenu")->focusWidget(); };
  Tool::Control("qhcSetMenu", "Empty")->setFocus();
  QTest::keyClick(focused(), Qt::Key_Down);
  EXPECT_EQ(focused(), Tool::Control("qhcSetMenu", "ModifyPasswrd"));
  QTest::keyClick(focused(), Qt::Key_Up);
  EXPECT_EQ(focused(), Tool::Control("qhcSetMenu", "Helpfile"));
  QTest::keyClick(focused(), Qt::Key_Up);
  ASSERT_EQ(focused(), Tool::Control("qhcSetMenu", "About"));
  // The open menu keeps the focus (nothing hands it back to the window beneath), which marks
  // the item the keyboard is on.
  CAppWindow* menuWindow = Tool::Wm().FindWindow("qhcSetMenu");
  EXPECT_TRUE(WaitUntil([menuWindow] { return menuWindow->isActiveWindow(); }, 2000));
  EXPECT_TRUE(Tool::Control("qhcSetMenu", "About")->hasFocus());
  Tool::Snapshot("qhcSetMenu", "settings-menu-keyboard.png");
  QTest::keyClick(focused(), Qt::Key_Return);
  EXPECT_FALSE(Tool::Visible("qhcSetMenu"));
  EXPECT_EQ(Frame().CurrentPage(), CToolFrameLogic::kAboutPage);
  Tool::Click("qhctool", "setbtn");
  ASSERT_TRUE(WaitUntil([] { return Tool::Visible("qhcSetMenu"); }));
  QTest::keyClick(Tool::Control("qhcSetMenu", "Reboot"), Qt::Key_Escape);
  EXPECT_FALSE(Tool::Visible("qhcSetMenu"));
  EXPECT_EQ(devices[0].State().reboots, 0u);
}

}  // namespace
