// Every file dialog of the tool opens through CUIDataMgr::SelectFile: where it starts, the name it
// proposes, and its labels in Chinese from Qt's own catalogue.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "bridge/qchcommon.h"
#include "bridge/uidatamgr.h"
#include "support/wait_until.h"

namespace {

// What an open file dialog shows; taken while it runs, then it is cancelled.
struct Shown {
  // Stays false when no visible QFileDialog turned up, so a test can tell a missing dialog from
  // one whose fields are empty.
  bool opened = false;
  QString folder;
  QString name;           // the name edit
  QString nameLabel;      // the label before it
  QStringList buttons;    // the button box's texts
};

// SelectFile does not return until its dialog closes, so the inspection is armed first: the timer
// fires inside the dialog's event loop, copies what the widgets show and rejects the dialog, which
// lets SelectFile return.
Shown Look(const QString& folder, const QString& fileName, bool open) {
  Shown shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QFileDialog*>(w);
      // A dialog that exists but is not visible yet is passed over; the next tick, 20 ms later,
      // looks again.
      if (dialog == nullptr || !dialog->isVisible()) continue;
      poll.stop();
      shown.opened = true;
      shown.folder = dialog->directory().absolutePath();
      // These object names belong to Qt's own widget dialog. A child that is not found leaves its
      // field empty, and the caller's expectations then fail.
      if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        shown.name = edit->text();
      }
      if (auto* label = dialog->findChild<QLabel*>(QStringLiteral("fileNameLabel"))) {
        shown.nameLabel = label->text();
      }
      if (auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
        for (QAbstractButton* b : box->buttons()) shown.buttons << b->text();
      }
      dialog->reject();
    }
  });
  poll.start(20);
  // With poll as the context object, the pending shot dies when Look returns, so it cannot close
  // the dialog of a later call.
  QTimer::singleShot(5000, &poll, [] {  // a dialog that never showed ends the test, not the run
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w)) d->reject();
    }
  });
  const QString chosen = CUIDataMgr::Instance()->SelectFile(QStringLiteral("文件 (*.ini)"), folder,
                                                            fileName, open);
  // The dialog was rejected, so any path coming back would mean a cancelled choice was taken for a
  // real one.
  EXPECT_TRUE(chosen.isEmpty()) << chosen.toStdString();
  return shown;
}

class FileDialogTest : public ::testing::Test {
 protected:
  // HOME points at a temporary folder holding Documents and elsewhere, so the expected start
  // folders do not depend on who runs the test.
  void SetUp() override {
    ASSERT_TRUE(m_home.isValid());
    m_savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_home.path()));
    ASSERT_TRUE(QDir(m_home.path()).mkpath("Documents"));
    ASSERT_TRUE(QDir(m_home.path()).mkpath("elsewhere"));
    CUIDataMgr::InstallQtTranslations();
  }
  void TearDown() override { qputenv("HOME", m_savedHome); }
  // cleanPath drops the trailing slash that an empty sub leaves, so the result compares equal to
  // QDir::absolutePath().
  QString Home(const char* sub = "") const {
    return QDir::cleanPath(m_home.path() + QLatin1Char('/') + QLatin1String(sub));
  }

  QTemporaryDir m_home;
  QByteArray m_savedHome;
};

TEST_F(FileDialogTest, StartsInTheGivenFolderElseDocumentsNeverTheProgramsFolder) {
  const QString program = QCoreApplication::applicationDirPath();
  struct Case {
    const char* name;
    QString folder;
    QString startsIn;
  };
  // Folders go in with a trailing slash and are expected back without one. The program's folder
  // does exist, so its case shows that it is turned down on purpose and not for being absent.
  const Case cases[] = {
      {"an existing folder", Home("elsewhere") + "/", Home("elsewhere")},
      {"the program's folder", program + "/", Home("Documents")},
      {"a folder that is not there", Home("gone") + "/", Home("Documents")},
      {"none", QString(), Home("Documents")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shown shown = Look(c.folder, QStringLiteral("Config20240101_192.168.1.10.ini"), false);
    ASSERT_TRUE(shown.opened);
    EXPECT_EQ(shown.folder.toStdString(), c.startsIn.toStdString());
    EXPECT_EQ(shown.name.toStdString(), "Config20240101_192.168.1.10.ini");
  }
  // Without a Documents folder: the home folder.
  ASSERT_TRUE(QDir(Home("Documents")).removeRecursively());
  // This has to follow the loop, because three of the cases there still need Documents to exist.
  const Shown shown = Look(Home("gone") + "/", QString(), true);
  EXPECT_EQ(shown.folder.toStdString(), Home().toStdString());
}

TEST_F(FileDialogTest, LabelsAndButtonsAreChinese) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "open" : "save");
    const Shown shown = Look(Home("Documents"), QString(), open);
    ASSERT_TRUE(shown.opened);
    EXPECT_TRUE(shown.nameLabel.contains(QString::fromUtf8("文件名"))) << shown.nameLabel.toStdString();
    // On a QStringList, contains compares whole entries, so the cancel text must match exactly,
    // while the name label above is searched for a substring.
    EXPECT_TRUE(shown.buttons.contains(QString::fromUtf8("取消")))
        << shown.buttons.join('|').toStdString();
    // Only the start of the accept button's text is compared, which leaves room for a mnemonic
    // such as (&O) after the word.
    const QString accept = QString::fromUtf8(open ? "打开" : "保存");
    EXPECT_TRUE(std::any_of(shown.buttons.begin(), shown.buttons.end(),
                            [&](const QString& b) { return b.startsWith(accept); }))
        << shown.buttons.join('|').toStdString();
  }
}

TEST(DeviceFileName, PutsTheDevicesAddressBeforeTheSuffix) {
  // The first octet sits in the top byte, so this is 0xC0A8010A. The unsigned suffixes matter: 192
  // << 24 does not fit a signed 32-bit int. The value stays in the shared instance after the test.
  CQchCommon::Instance()->m_selectedDevice.dwIP = 192u << 24 | 168u << 16 | 1u << 8 | 10u;
  const std::pair<const char*, const char*> cases[] = {
      {"Config20240101.ini", "Config20240101_192.168.1.10.ini"},
      {"list", "list_192.168.1.10"},
  };
  // With a suffix the address goes before the dot; "list" has none, so it goes at the end.
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(CUIDataMgr::DeviceFileName(QString::fromLatin1(name)).toStdString(), expected);
  }
}

}  // namespace
