// The configuration file on the backup page, driven like a user against simulated devices of
// both work-mode formats: export and import back, files as the Windows tool writes them,
// refused files, the wrong model, a link lost during the export, the network comparison.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "gui_env.h"
#include "logics/configbackup.h"
#include "logics/restartwatch.h"
#include "logics/toolframe.h"
#include "qhcrules/address.h"
#include "qhcrules/profile.h"
#include "qhcrules/serial.h"

using namespace guitest;
namespace rules = qhc::rules;

namespace {

const char* const kFrame = "qhtoolframer";
const char* const kBox = "qhcmessagebox";

QString DataFile(const char* name) {
  return QDir::cleanPath(QFileInfo(QStringLiteral(__FILE__)).dir().absoluteFilePath(
      QStringLiteral("../data/backup/") + name));
}

template <class T>
bool Same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---- settings with every stored field set, different for each seed -----------------------------

void FillNet(TQH250NetParam& n, int seed) {
  const std::string net = "10." + std::to_string(seed) + ".0.";
  n.dwIP = rules::DottedToAddress(net + "7");
  n.dwSubMask = rules::DottedToAddress(seed % 2 ? "255.255.0.0" : "255.255.255.0");
  n.dwGateway = rules::DottedToAddress(net + "1");
  n.dwMqttIP = rules::DottedToAddress(net + "200");
  n.MqttPort = static_cast<u16>(1883 + seed);
}

void FillActions(TQH250FuncMod& f, int b) {
  f = TQH250FuncMod{};
  f.AcFlag = 1;
  f.AcDelay = (b * 3) % 181;
  f.SwFlag = b % 2;
  f.SwDelay = (b * 5) % 181;
  f.UartFlag = 1;
  f.UartDelay = (b * 7) % 181;
  for (int j = 0; j < 3; ++j) {
    f.UartExcOrd[j] = (b + j) % 3 + 1;
    TQH250UartModParam& u = f.UartModParam[j];
    u.UartFlag = (b + j) % 2;
    u.UartDelay = (b + j) % 181;
    // The first port of a mode's power-on carries the most a command can hold.
    u.UartSndLen = j == 0 ? 36 : (b + j) % 37;
    u.UartRevLen = (b + 2 * j) % 37;
    for (int k = 0; k < u.UartSndLen; ++k) u.UartSndDat[k] = (b * 31 + k * 7 + j) & 0xFF;
    for (int k = 0; k < u.UartRevLen; ++k) u.UartRevDat[k] = (b + k * 13 + j * 3) & 0xFF;
  }
  f.IrSend = 1;
  f.IrSendDelay = (b * 11) % 181;
  for (int j = 0; j < 2; ++j) {
    f.IrExcOrd[j] = (b + j) % 2 + 1;
    f.IrModParam[j] = {1, static_cast<u8>((b + j) % 10), static_cast<u8>((b + j * 9) % 181), 0};
  }
}

void FillRadioIds(u8 (&ids)[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES], int seed) {
  for (int k = 0; k < QHC_RADIO_IDS; ++k) {
    ids[k][0] = (seed + k) % 2;
    for (int n = 1; n < QHC_RADIO_ID_BYTES; ++n) ids[k][n] = (0xA7 * seed + 0x3D * k + n) & 0xFF;
  }
}

template <size_t N>
u32 Pick(const u32 (&set)[N], int i) {
  return set[i % N];
}

void FillNew(qh250sim::Settings& s, int seed) {
  FillNet(s.net, seed);
  for (int m = 0; m < 3; ++m) {
    for (int i = 0; i < 2; ++i) FillActions(s.modes[m][i], seed * 6 + m * 2 + i);
  }
  s.currMod = seed % 3;
  s.radio = TQH250RadioSet{};
  s.radio.RfFlag = seed % 2;
  FillRadioIds(s.radio.RfID, seed);
  for (int p = 0; p < 3; ++p) {
    TQH250UartSetParam& u = s.uart.UartSetParam[p];
    u.Baud = Pick(rules::kBaudRates, seed + p);
    u.Parity = Pick(rules::kParities, seed + p);
    u.Date = Pick(rules::kDataBits, seed + p + 1);
    u.Stop = Pick(rules::kStopBits, seed + p);
    u.Protocl = Pick(rules::kProtocolTypes, seed + p);
  }
  for (int i = 0; i < QHC_IR_SLOTS; ++i) {
    std::snprintf(s.ir.ir_instruct[i].ir_name, sizeof s.ir.ir_instruct[i].ir_name, "IR %d-%d",
                  seed, i);
  }
}

// The whole old table, the bytes the file does not hold included.
void FillOld(qh250sim::Settings& s, int seed) {
  FillNet(s.net, seed);
  auto* bytes = reinterpret_cast<u8*>(&s.oldTable);
  for (size_t k = 0; k < sizeof s.oldTable; ++k) bytes[k] = (seed * 59 + k * 3) & 0xFF;
  for (int i = 0; i < 2; ++i) {
    s.oldTable.FuncMod[i].AcFlag = (seed + i) % 2;
    s.oldTable.FuncMod[i].AcDelay = (seed * 13 + i) % 181;
  }
  s.oldTable.FuncMod[0].RfFlag = seed % 2;
  FillRadioIds(s.oldTable.FuncMod[0].RfID, seed);
}

bool NewFormat(qh250sim::Model model) { return model != qh250sim::Model::OldQH250; }

TestDevice Device(int n, qh250sim::Model model, int seed) {
  TestDevice d{n, model};
  d.configure = [n, model, seed](qh250sim::Config& c) {
    qh250sim::Settings s = qh250sim::DefaultSettings(DeviceAddress(n));
    NewFormat(model) ? FillNew(s, seed) : FillOld(s, seed);
    c.settings = s;
    c.rebootDelayMs = 300;  // the network page reboots the device after the import's save
  };
  return d;
}

// What an import of `file` leaves on a device that held `before`: the file's settings, the
// infrared table and, on old devices, the table's unstored bytes as they were.
qh250sim::Settings AfterImport(const qh250sim::Settings& before, const qh250sim::Settings& file,
                               bool newFormat) {
  qh250sim::Settings s = before;
  s.net = file.net;
  if (newFormat) {
    std::memcpy(s.modes, file.modes, sizeof s.modes);
    s.currMod = 0;  // the file holds no active mode: the sends name mode 0
    s.radio = file.radio;
    s.uart = file.uart;
    return s;
  }
  for (int i = 0; i < 2; ++i) {
    s.oldTable.FuncMod[i].AcFlag = file.oldTable.FuncMod[i].AcFlag;
    s.oldTable.FuncMod[i].AcDelay = file.oldTable.FuncMod[i].AcDelay;
  }
  s.oldTable.FuncMod[0].RfFlag = file.oldTable.FuncMod[0].RfFlag;
  std::memcpy(s.oldTable.FuncMod[0].RfID, file.oldTable.FuncMod[0].RfID,
              sizeof s.oldTable.FuncMod[0].RfID);
  // An old device keeps its radio settings in the table.
  s.radio.RfFlag = s.oldTable.FuncMod[0].RfFlag;
  std::memcpy(s.radio.RfID, s.oldTable.FuncMod[0].RfID, sizeof s.radio.RfID);
  return s;
}

// Which structure differs, empty when none.
std::string Differences(const qh250sim::Settings& a, const qh250sim::Settings& b) {
  std::string out;
  auto check = [&out](bool same, const char* name) {
    if (!same) out += std::string(out.empty() ? "" : ", ") + name;
  };
  check(Same(a.net, b.net), "net");
  check(Same(a.modes, b.modes), "modes");
  check(a.currMod == b.currMod, "currMod");
  check(Same(a.radio, b.radio), "radio");
  check(Same(a.uart, b.uart), "uart");
  check(Same(a.ir, b.ir), "infrared");
  check(Same(a.oldTable, b.oldTable), "old table");
  return out;
}

// ---- answering dialogs, also inside modal loops --------------------------------------------------

struct DialogsSeen {
  int count = 0;
  QStringList filters;  // of the first
  QString proposed;     // the path the first proposed
};

// Answers the next file dialogs in turn, each with its path, or cancels it for an empty one.
std::shared_ptr<DialogsSeen> AnswerFileDialogs(QObject* guard, std::deque<QString> answers) {
  auto seen = std::make_shared<DialogsSeen>();
  auto* poll = new QTimer(guard);
  QObject::connect(poll, &QTimer::timeout, [poll, seen, answers]() mutable {
    QFileDialog* dialog = Tool::OpenFileDialog();
    if (dialog == nullptr) return;
    if (seen->count == 0 && seen->filters.isEmpty()) {
      seen->filters = dialog->nameFilters();
      seen->proposed = dialog->selectedFiles().value(0);
    }
    const QString path = answers.front();
    if (!Tool::AnswerFileDialog(dialog, path)) return;
    ++seen->count;
    answers.pop_front();
    if (answers.empty()) poll->stop();
  });
  poll->start(20);
  return seen;
}

// What the import's confirmation showed when it was answered.
struct Confirmation {
  bool shown = false;
  QString model, time;
  bool changeOffered = false;
  QString current[3], file[3];  // of "NetChange", when it was opened
};

// Answers the import's confirmation with `button`, after opening "NetChange" when asked to.
std::shared_ptr<Confirmation> AnswerConfirmation(QObject* guard, const char* button,
                                                 bool openDetails = false) {
  auto seen = std::make_shared<Confirmation>();
  auto* poll = new QTimer(guard);
  QObject::connect(poll, &QTimer::timeout, [poll, seen, button, openDetails] {
    QWidget* ok = Tool::Control(kBox, "OkBtn");
    if (ok == nullptr || !ok->isVisible()) return;
    if (!seen->shown) {
      seen->shown = true;
      seen->model = Tool::Text(kBox, "LabelModel");
      seen->time = Tool::Text(kBox, "LabelTime");
      seen->changeOffered = Tool::Control(kBox, "NetChangeLab")->isVisible() &&
                            Tool::Control(kBox, "NetChangeBtn")->isVisible();
      // Opened once the box is up for the user, as a click would find it.
      if (openDetails) {
        if (!ok->window()->isActiveWindow()) {
          seen->shown = false;
          return;
        }
        return Tool::Click(kBox, "NetChangeBtn");
      }
    }
    if (openDetails) {
      if (!Tool::Visible("NetChange") || Tool::Text("NetChange", "IPNewLab").isEmpty()) return;
      const char* const current[] = {"IPOldLab", "SubOldLab", "GateOldLab"};
      const char* const file[] = {"IPNewLab", "SubNewLab", "GateNewLab"};
      for (int i = 0; i < 3; ++i) {
        seen->current[i] = Tool::Text("NetChange", current[i]);
        seen->file[i] = Tool::Text("NetChange", file[i]);
      }
      Tool::SnapshotScene("import-confirm.png");
    }
    poll->stop();
    poll->deleteLater();
    Tool::Click(kBox, button);
  });
  poll->start(20);
  return seen;
}

QString Dotted(u32 address) { return QString::fromStdString(rules::AddressToDottedOrEmpty(address)); }

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

class ConfigBackup : public ToolTest {
 protected:
  void TearDown() override {
    if (QFileDialog* dialog = Tool::OpenFileDialog()) dialog->reject();
    ToolTest::TearDown();
  }
  // Logs in and opens the backup tab of the page.
  static void Open(qh250sim::Device& device) {
    Tool::Search();
    ASSERT_TRUE(Tool::LogIn(device.Address(), "pw1"));
    // The login reads the settings; the file is to hold the device's, not those answers.
    ASSERT_TRUE(WaitUntil([&] { return device.State().requestsInFlight == 0; }, 5000));
    Tool::Click(kFrame, "BackupUpgradeOpt");
    ASSERT_EQ(CToolFrameLogic::Instance()->CurrentPage(), CToolFrameLogic::kBackupUpgradePage);
    Tool::Click(kFrame, "ConfigurationBackupOpt");
  }
  // Exports to `path` through the page and expects `message`.
  void Export(const QString& path, const char* message = "导出成功") {
    AnswerFileDialogs(&m_guard, {path});
    Tool::Click(kFrame, "backupsBtn");
    Tool::ExpectMessage(message);
  }
  // Imports `path` through the page; the confirmation is answered with `button`.
  std::shared_ptr<Confirmation> Import(const QString& path, const char* button = "OkBtn",
                                       bool openDetails = false) {
    AnswerFileDialogs(&m_guard, {path});
    auto seen = AnswerConfirmation(&m_guard, button, openDetails);
    Tool::Click(kFrame, "ImportBtn");
    return seen;
  }

  QObject m_guard;  // the polls of a test end with it
  QTemporaryDir m_dir;
};

// ---- round trip -----------------------------------------------------------------------------------

TEST_F(ConfigBackup, ExportThenImportPutsBackEveryStoredSetting) {
  struct Case {
    int n;
    qh250sim::Model model;
  };
  for (const Case& c : {Case{241, qh250sim::Model::QH250}, Case{242, qh250sim::Model::OldQH250}}) {
    SCOPED_TRACE(qh250sim::ModelName(c.model));
    const bool newFormat = NewFormat(c.model);
    Devices devices{Device(c.n, c.model, 1)};
    ASSERT_NO_FATAL_FAILURE(Open(devices[0]));
    // Changed behind the tool's back after the login read it: the file must hold these.
    devices[0].Edit([&](qh250sim::Settings& s) { newFormat ? FillNew(s, 7) : FillOld(s, 7); });
    const QString path = m_dir.filePath(QStringLiteral("round-trip-%1.ini").arg(c.n));
    QElapsedTimer clock;
    clock.start();
    auto dialog = AnswerFileDialogs(&m_guard, {path});
    Tool::Click(kFrame, "backupsBtn");
    ASSERT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }, 8000));
    const qint64 exportMs = clock.elapsed();
    Tool::ExpectMessage("导出成功");
    EXPECT_TRUE(dialog->filters.contains(QStringLiteral("文件 (*.ini)")));
    EXPECT_TRUE(QFileInfo(dialog->proposed).fileName().startsWith(QStringLiteral("Config")));
    EXPECT_TRUE(dialog->proposed.endsWith(QStringLiteral(".ini")));
    ASSERT_TRUE(QFileInfo::exists(path));
    const qh250sim::Settings exported = devices[0].State().settings;
    ASSERT_EQ(exported.net.MqttPort, 1883 + 7);

    // Every setting changes on the device, then the file goes back.
    devices[0].Edit([&](qh250sim::Settings& s) { newFormat ? FillNew(s, 2) : FillOld(s, 2); });
    const qh250sim::Settings changed = devices[0].State().settings;
    ASSERT_FALSE(Same(changed.net, exported.net));
    const u32 writes = devices[0].State().workModeWrites;
    const qh250sim::Settings expected = AfterImport(changed, exported, newFormat);
    // When the device holds the file again; watched also inside the pages' modal tips.
    qint64 importMs = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!Differences(devices[0].State().settings, expected).empty()) return;
      importMs = clock.elapsed();
      watch.stop();
    });
    clock.restart();
    watch.start(5);
    auto confirmation = Import(path);
    EXPECT_TRUE(WaitUntil([&] { return importMs >= 0; }, 8000))
        << Differences(devices[0].State().settings, expected);
    EXPECT_EQ(devices[0].State().workModeWrites, writes + (newFormat ? 3 : 1));
    EXPECT_TRUE(confirmation->shown);
    EXPECT_EQ(confirmation->model, QStringLiteral("QH250"));
    // The tool's cache still holds what it exported: nothing to compare for the user.
    EXPECT_FALSE(confirmation->changeOffered);
    std::printf("[ timing ] %s: export %lld ms, import (file to device) %lld ms\n",
                qh250sim::ModelName(c.model), static_cast<long long>(exportMs),
                static_cast<long long>(importMs));
    // The import's network save restarts the device, and the tool would log in again once it
    // is back: this case ends first.
    CRestartWatch::Instance()->Cancel();
    Tool::LogOutQuietly();
  }
}

// The serial settings are the device's: values the page does not offer (a port never set up,
// 14400 baud) are exported and imported back as they are.
TEST_F(ConfigBackup, SerialValuesOutsideThePagesListsImportBack) {
  Devices devices{Device(252, qh250sim::Model::QH250, 1)};
  devices[0].Edit([](qh250sim::Settings& s) {
    s.uart.UartSetParam[0] = qh250sim::UartNeverSetUp();
    s.uart.UartSetParam[1] = qh250sim::Uart14400();
  });
  ASSERT_NO_FATAL_FAILURE(Open(devices[0]));
  const QString path = m_dir.filePath(QStringLiteral("serial.ini"));
  Export(path);
  const qh250sim::Settings exported = devices[0].State().settings;
  devices[0].Edit([](qh250sim::Settings& s) { FillNew(s, 2); });
  const qh250sim::Settings expected = AfterImport(devices[0].State().settings, exported, true);
  auto confirmation = Import(path);
  EXPECT_TRUE(WaitUntil(
      [&] { return Differences(devices[0].State().settings, expected).empty(); }, 8000))
      << Differences(devices[0].State().settings, expected) << " / "
      << Tool::MessageText().toStdString();
  EXPECT_TRUE(confirmation->shown);
  EXPECT_EQ(u32(devices[0].State().settings.uart.UartSetParam[1].Baud), 14400u);
  // The import's network save restarts the device, and the tool would log in again once it is
  // back: the test ends first.
  CRestartWatch::Instance()->Cancel();
}

// ---- files of the Windows tool --------------------------------------------------------------------

TEST_F(ConfigBackup, FilesAsTheWindowsToolWritesThemImport) {
  struct Case {
    const char* file;
    int n;
    qh250sim::Model model;
    int seed;  // the settings the file holds
  };
  const Case cases[] = {
      {"windows-gbk-crlf.ini", 243, qh250sim::Model::QH250, 3},
      {"windows-utf16le-bom.ini", 244, qh250sim::Model::OldQH250, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const bool newFormat = NewFormat(c.model);
    Devices devices{Device(c.n, c.model, 5)};
    ASSERT_NO_FATAL_FAILURE(Open(devices[0]));
    qh250sim::Settings file = devices[0].State().settings;
    newFormat ? FillNew(file, c.seed) : FillOld(file, c.seed);
    const qh250sim::Settings expected =
        AfterImport(devices[0].State().settings, file, newFormat);
    auto confirmation = Import(DataFile(c.file));
    EXPECT_TRUE(WaitUntil(
        [&] { return Differences(devices[0].State().settings, expected).empty(); }, 8000))
        << Differences(devices[0].State().settings, expected);
    EXPECT_EQ(confirmation->time, QStringLiteral("2024/05/06 07:08:09"));
    EXPECT_TRUE(confirmation->changeOffered);
    // The import's network save restarts the device, and the tool would log in again once it
    // is back: this case ends first.
    CRestartWatch::Instance()->Cancel();
    Tool::LogOutQuietly();
  }
  // The device texts of the GBK file read as what they say.
  rules::CPrivateProfile ini;
  ASSERT_EQ(ini.Load(QFile::encodeName(DataFile("windows-gbk-crlf.ini")).toStdString()),
            rules::CPrivateProfile::LoadResult::kLoaded);
  EXPECT_EQ(ini.GetString("TIrinstruct", "tIrinstruct.ir_instruct[0].ir_name"), "客厅空调");
}

// ---- refusals -------------------------------------------------------------------------------------

TEST_F(ConfigBackup, ADamagedFileIsRefusedByItsFirstBadKeyAndNothingIsSent) {
  struct Case {
    const char* what;
    const char* line;  // the first line of the file with this text ...
    const char* becomes;  // ... is replaced by this one
    const char* key;   // named by the message
  };
  const Case cases[] = {
      {"address missing", "dwIP=10.3.0.7\r\n", "", "dwIP"},
      {"address 0.0.0.0", "dwIP=10.3.0.7\r\n", "dwIP=0.0.0.0\r\n", "dwIP"},
      {"delay 200", "FuncMod[0].AcDelay=54\r\n", "FuncMod[0].AcDelay=200\r\n", "FuncMod[0].AcDelay"},
      {"serial data shorter than its length", "FuncMod[0].UartModParam[0].UartSndLen=36\r\n",
       "FuncMod[0].UartModParam[0].UartSndLen=35\r\n", "FuncMod[0].UartModParam[0].UartSndDat"},
  };
  Devices devices{Device(245, qh250sim::Model::QH250, 5)};
  ASSERT_NO_FATAL_FAILURE(Open(devices[0]));
  const QByteArray good = ReadAll(DataFile("windows-gbk-crlf.ini"));
  ASSERT_FALSE(good.isEmpty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QByteArray bytes = good;
    const qsizetype at = bytes.indexOf(c.line);
    ASSERT_GE(at, 0);
    bytes.replace(at, qstrlen(c.line), c.becomes);
    const QString path = m_dir.filePath(QStringLiteral("damaged.ini"));
    ASSERT_TRUE(WriteAll(path, bytes));
    const qh250sim::Settings before = devices[0].State().settings;
    const u32 writes = devices[0].State().workModeWrites;
    auto confirmation = Import(path);
    ASSERT_TRUE(WaitUntil([] { return !Tool::MessageText().isEmpty(); }, 3000));
    EXPECT_TRUE(Tool::MessageText().contains(QString::fromUtf8(c.key)))
        << Tool::MessageText().toStdString();
    Tool::DismissMessageBox();
    QTest::qWait(200);
    EXPECT_FALSE(confirmation->shown);
    EXPECT_EQ(devices[0].State().workModeWrites, writes);
    EXPECT_EQ(Differences(devices[0].State().settings, before), "");
  }
}

// A file past the size of any configuration file is refused as such, unread: here a good file
// that a long comment made 2.2 MB.
TEST_F(ConfigBackup, AnOverLargeFileIsRefusedAsTooLarge) {
  Devices devices{Device(249, qh250sim::Model::QH250, 5)};
  ASSERT_NO_FATAL_FAILURE(Open(devices[0]));
  QByteArray bytes = ReadAll(DataFile("windows-gbk-crlf.ini"));
  ASSERT_FALSE(bytes.isEmpty());
  bytes += "\r\n;";
  bytes += QByteArray(2306867 - bytes.size(), '-');
  const QString path = m_dir.filePath(QStringLiteral("large.ini"));
  ASSERT_TRUE(WriteAll(path, bytes));
  const qh250sim::Settings before = devices[0].State().settings;
  const u32 writes = devices[0].State().workModeWrites;
  auto confirmation = Import(path);
  Tool::ExpectMessage(QStringLiteral("配置文件过大，无法导入：%1（2.2 MB，最大 1024 KB）")
                          .arg(QDir::toNativeSeparators(path)));
  QTest::qWait(200);
  EXPECT_FALSE(confirmation->shown);
  EXPECT_EQ(devices[0].State().workModeWrites, writes);
  EXPECT_EQ(Differences(devices[0].State().settings, before), "");
}

TEST_F(ConfigBackup, AFileOfAnotherModelAsksForAnotherFile) {
  Devices devices{Device(246, qh250sim::Model::QH250, 5)};
  ASSERT_NO_FATAL_FAILURE(Open(devices[0]));
  QByteArray bytes = ReadAll(DataFile("windows-gbk-crlf.ini"));
  ASSERT_TRUE(bytes.contains("MODEL=QH250\r\n"));
  bytes.replace("MODEL=QH250\r\n", "MODEL=QH250-L\r\n");
  const QString path = m_dir.filePath(QStringLiteral("qh250-l.ini"));
  ASSERT_TRUE(WriteAll(path, bytes));
  struct Case {
    const char* answer;
    int dialogs;  // the question's "重新选择" opens the dialog again
  };
  for (const Case& c : {Case{"MsgBoxOkBtn", 2}, Case{"MsgBoxCancelBtn", 1}}) {
    SCOPED_TRACE(c.answer);
    const u32 writes = devices[0].State().workModeWrites;
    const qh250sim::Settings before = devices[0].State().settings;
    // The second dialog, if any, is cancelled.
    auto dialogs = AnswerFileDialogs(&m_guard, {path, QString()});
    // The question is read and answered at once.
    QString question, button;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (Tool::MessageText().isEmpty() || !Tool::Control(kBox, c.answer)->isVisible()) return;
      poll.stop();
      question = Tool::MessageText();
      button = Tool::Text(kBox, "MsgBoxOkBtn");
      Tool::Click(kBox, c.answer);
    });
    poll.start(20);
    Tool::Click(kFrame, "ImportBtn");
    EXPECT_EQ(question, QStringLiteral("请选择正确的QH250配置文件"));
    EXPECT_EQ(button, QStringLiteral("重新选择"));
    EXPECT_EQ(dialogs->count, c.dialogs);
    EXPECT_EQ(devices[0].State().workModeWrites, writes);
    EXPECT_EQ(Differences(devices[0].State().settings, before), "");
    if (QFileDialog* dialog = Tool::OpenFileDialog()) dialog->reject();
  }
}

TEST_F(ConfigBackup, ALinkLostDuringTheExportLeavesTheFileAsItWas) {
  Devices devices{Device(247, qh250sim::Model::QH250, 5)};
  ASSERT_NO_FATAL_FAILURE(Open(devices[0]));
  const QString path = m_dir.filePath(QStringLiteral("kept.ini"));
  ASSERT_TRUE(WriteAll(path, "an earlier backup\r\n"));
  // The device takes the reads and never answers; then it goes.
  qh250sim::Faults silent;
  silent.silent = true;
  devices[0].SetFaults(silent);
  const u64 requests = devices[0].State().requests;
  AnswerFileDialogs(&m_guard, {path});
  Tool::Click(kFrame, "backupsBtn");
  ASSERT_TRUE(CConfigBackup::Instance()->Exporting());
  ASSERT_TRUE(WaitUntil([&] { return devices[0].State().requests > requests; }, 3000));
  devices[0].Stop();
  Tool::ExpectMessage("导出失败");
  EXPECT_EQ(ReadAll(path), QByteArray("an earlier backup\r\n"));
  EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("kept.ini")});
}

// ---- the confirmation ----------------------------------------------------------------------------

TEST_F(ConfigBackup, TheConfirmationShowsHowTheNetworkWouldChange) {
  Devices devices{Device(248, qh250sim::Model::QH250, 6)};
  ASSERT_NO_FATAL_FAILURE(Open(devices[0]));
  const QString path = m_dir.filePath(QStringLiteral("moved.ini"));
  Export(path);
  // The file moves the device to another address and gateway; the mask stays.
  rules::CPrivateProfile ini;
  ASSERT_EQ(ini.Load(QFile::encodeName(path).toStdString()),
            rules::CPrivateProfile::LoadResult::kLoaded);
  ASSERT_TRUE(ini.SetString("TQH250NetParam", "dwIP", "192.168.40.9"));
  ASSERT_TRUE(ini.SetString("TQH250NetParam", "dwGateway", "192.168.40.1"));
  ASSERT_TRUE(ini.Save(QFile::encodeName(path).toStdString()));
  const TQH250NetParam net = devices[0].State().settings.net;
  const u32 writes = devices[0].State().workModeWrites;

  auto seen = Import(path, "CancelBtn", true);
  ASSERT_TRUE(WaitUntil([&] { return seen->shown && !Tool::Visible(kBox); }, 5000));
  EXPECT_TRUE(seen->changeOffered);
  EXPECT_EQ(seen->model, QStringLiteral("QH250"));
  EXPECT_EQ(seen->time, QString::fromStdString(ini.GetString("CONFIGINFO", "TIME")));
  EXPECT_EQ(seen->current[0], Dotted(net.dwIP));
  EXPECT_EQ(seen->current[1], Dotted(net.dwSubMask));
  EXPECT_EQ(seen->current[2], Dotted(net.dwGateway));
  EXPECT_EQ(seen->file[0], QStringLiteral("192.168.40.9"));
  EXPECT_EQ(seen->file[1], Dotted(net.dwSubMask));
  EXPECT_EQ(seen->file[2], QStringLiteral("192.168.40.1"));
  // Cancelled: the details go with the box and nothing is sent.
  EXPECT_TRUE(WaitUntil([] { return !Tool::Visible("NetChange"); }, 3000));
  QTest::qWait(200);
  EXPECT_EQ(devices[0].State().workModeWrites, writes);
  EXPECT_TRUE(Same(devices[0].State().settings.net, net));
}

}  // namespace
