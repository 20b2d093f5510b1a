// The real qhctool program: found skins from any working directory, one instance per user,
// and the crash dump.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "app/crashdump.h"
#include "support/net_support.h"
#include "ui_env.h"

namespace {

QProcessEnvironment ToolEnvironment(const QString& runtimeDir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", runtimeDir);  // the instance lock lives here
  env.insert("XDG_CONFIG_HOME", runtimeDir);
  env.insert("XDG_STATE_HOME", runtimeDir + "/state");  // the crash dump's folder
  return env;
}

// The permission bits of a file or folder; -1 when there is none.
int Mode(const QString& path) {
  struct stat info {};
  return stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Runs the program to its end; the exit code, or -1 when it did not end in time.
int RunTool(const QString& program, const QStringList& args, const QString& workDir,
            const QString& runtimeDir) {
  QProcess p;
  p.setProcessEnvironment(ToolEnvironment(runtimeDir));
  p.setWorkingDirectory(workDir);
  p.start(program, args);
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST(StartupTest, FindsItsSkinFromAnotherWorkingDirectory) {
  QTemporaryDir elsewhere;
  ASSERT_TRUE(elsewhere.isValid());
  EXPECT_EQ(RunTool(QHCTOOL_BINARY, {"--exit-after-show"}, elsewhere.path(), elsewhere.path()), 0);
  // The crash dump's folder is made at start-up, before any crash.
  EXPECT_EQ(Mode(elsewhere.filePath("state/qhc100")), 0700);

  // The same program without "system.xml" and skins beside it cannot show its first window.
  QTemporaryDir bare;
  const QString copy = bare.filePath("qhctool");
  ASSERT_TRUE(QFile::copy(QHCTOOL_BINARY, copy));
  QFile::setPermissions(copy, QFile::permissions(QHCTOOL_BINARY));
  EXPECT_EQ(RunTool(copy, {"--exit-after-show"}, elsewhere.path(), bare.path()), 1);
}

TEST(StartupTest, SecondInstanceLeavesAtOnceWithCodeZero) {
  QTemporaryDir runtime;
  QProcess first;
  first.setProcessEnvironment(ToolEnvironment(runtime.path()));
  first.start(QHCTOOL_BINARY, {});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(uitest::WaitUntil(
      [&] { return QFileInfo::exists(runtime.filePath("qhctool.lock")); }, 30000));

  EXPECT_EQ(RunTool(QHCTOOL_BINARY, {}, runtime.path(), runtime.path()), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  first.kill();
  first.waitForFinished();

  // A lock left by a dead instance does not keep the next one out.
  EXPECT_EQ(RunTool(QHCTOOL_BINARY, {"--exit-after-show"}, runtime.path(), runtime.path()), 0);
}

TEST(StartupTest, ConsoleCommandsThroughTheDebugShell) {
  QTemporaryDir runtime;
  QProcessEnvironment env = ToolEnvironment(runtime.path());
  env.insert("MOX_TELNET_USER", "tester");
  env.insert("MOX_TELNET_PASSWORD", "shell-" + QString::number(getpid()));
  QProcess tool;
  tool.setProcessEnvironment(env);
  tool.start(QHCTOOL_BINARY, {});
  ASSERT_TRUE(tool.waitForStarted());
  ASSERT_TRUE(uitest::WaitUntil(
      [&] { return QFileInfo::exists(runtime.filePath("qhctool.lock")); }, 30000));
  QTest::qWait(500);

  // Its shell listens on the first free port from 2500; other processes' shells refuse these
  // credentials.
  std::string shown;
  for (u16 port = 2500; port < 2540 && shown.empty(); ++port) {
    moxtest::Socket client = moxtest::Socket::Connect(port);
    std::string seen;
    if (!client.ok() || !client.ReadUntil("Username:", &seen, 4000)) continue;
    client.Send(std::string("tester\r\n"));
    client.ReadUntil("Password:", &seen, 4000);
    client.Send(env.value("MOX_TELNET_PASSWORD").toStdString() + "\r\n");
    if (!client.ReadUntil("qhctool->", &seen, 4000)) continue;
    seen.clear();
    client.Send(std::string("showver\r\n"));
    client.ReadUntil("compile time:", &seen, 4000);
    shown = seen;
    client.Send(std::string("bye\r\n"));
  }
  tool.kill();
  tool.waitForFinished();
  EXPECT_NE(shown.find("QH250  version: V6.0.0.4.0."), std::string::npos) << shown;
  EXPECT_NE(shown.find("compile time:"), std::string::npos) << shown;
}

// Where a crash's dump goes for each environment. The child crashes in a working directory of its
// own, which never gets one.
TEST(StartupTest, FatalSignalWritesExceptionDumpIntoTheStateFolder) {
  // The child goes on from here; the unwinder is loaded before the fork.
  GTEST_FLAG_SET(death_test_style, "fast");
  void* frame[1];
  backtrace(frame, 1);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("file");  // where a folder would have to be made
  QFile blocker(file);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  struct Case {
    const char* what;
    QString state;  // XDG_STATE_HOME; null: unset
    QString home;
    QString folder;  // where the dump is expected; empty: on standard error
  };
  const Case cases[] = {
      {"XDG_STATE_HOME", dir.filePath("state"), dir.filePath("home1"),
       dir.filePath("state/qhc100")},
      {"unset", QString(), dir.filePath("home2"), dir.filePath("home2/.local/state/qhc100")},
      {"relative, so ignored", "state", dir.filePath("home3"),
       dir.filePath("home3/.local/state/qhc100")},
      {"no folder can be made", file + "/state", dir.filePath("home4"), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir work;
    const std::string workPath = work.path().toStdString();
    const std::string state = c.state.toStdString();
    const std::string home = c.home.toStdString();
    EXPECT_EXIT(
        {
          if (chdir(workPath.c_str()) != 0) _exit(3);
          if (c.state.isNull()) unsetenv("XDG_STATE_HOME");
          else setenv("XDG_STATE_HOME", state.c_str(), 1);
          setenv("HOME", home.c_str(), 1);
          InstallCrashDumpWriter();
          raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), c.folder.isEmpty() ? "^signal 11 \\(SEGV\\)\n" : "");
    EXPECT_FALSE(QFileInfo::exists(work.filePath("Exception.dmp")));
    if (c.folder.isEmpty()) continue;
    EXPECT_EQ(Mode(c.folder), 0700);
    QFile dump(c.folder + "/Exception.dmp");
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QByteArray text = dump.readAll();
    EXPECT_TRUE(text.startsWith("signal 11 (SEGV)\n")) << text.constData();
    EXPECT_TRUE(text.contains("\nthread ")) << text.constData();
    EXPECT_TRUE(text.contains("\nstack:\n")) << text.constData();
  }
}

}  // namespace
