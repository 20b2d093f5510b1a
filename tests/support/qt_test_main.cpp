// main of the window test binaries: one QApplication for the run, offscreen unless told
// otherwise, and a private settings folder so no real saved login is read or written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

namespace {
QtMessageHandler g_defaultHandler = nullptr;
// The offscreen platform says so whenever a window shapes itself; that is no test output.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith(QLatin1String("This plugin does not support"))) return;
  g_defaultHandler(type, context, text);
}
}  // namespace

int main(int argc, char** argv) {
  g_defaultHandler = qInstallMessageHandler(QuietHandler);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
