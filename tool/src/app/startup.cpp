#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>

#include "app/crashdump.h"
#include "app/demo.h"
#include "appframe/services.h"
#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "bridge/uidatamgr.h"
#include "logics/logic_registry.h"

namespace {

const QString kFirstWindow = QStringLiteral("qhctool");

}  // namespace

CQhcToolApp::CQhcToolApp(StartOptions options) : m_options(options) {}

CQhcToolApp::~CQhcToolApp() = default;

uikit::SkinScale CQhcToolApp::ParseResolution(const QString& text) {
  const std::string s = text.toStdString();
  char* end = nullptr;
  const long width = std::strtol(s.c_str(), &end, 10);
  long height = 0;
  if (*end != '\0') height = std::strtol(end + 1, nullptr, 10);  // skip exactly one character
  uikit::SkinScale scale;
  if (width <= 0 || height <= 0 || (width == uikit::kDesignWidth && height == uikit::kDesignHeight)) {
    return scale;
  }
  scale.on = true;
  scale.horizontal = static_cast<float>(width) / uikit::kDesignWidth;
  scale.vertical = static_cast<float>(height) / uikit::kDesignHeight;
  return scale;
}

std::unique_ptr<QLockFile> CQhcToolApp::TakeInstanceLock(const QString& appName) {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  auto lock = std::make_unique<QLockFile>(folder + QLatin1Char('/') + appName + ".lock");
  lock->setStaleLockTime(0);  // age alone never frees it; a dead holder's lock is taken over
  if (!lock->tryLock(0)) return nullptr;
  return lock;
}

int CQhcToolApp::Run() {
  m_lock = TakeInstanceLock(QCoreApplication::applicationName());
  if (m_lock == nullptr) return 0;  // another instance runs: leave quietly
  if (!InitInstance()) {
    ExitInstance();
    return 1;
  }
  if (m_options.exitAfterShow) QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
  const int code = QApplication::exec();
  ExitInstance();
  return code;
}

bool CQhcToolApp::InitInstance() {
  if (const CrashDumpPlace dump = InstallCrashDumpWriter(); dump.path.empty()) {
    std::fprintf(stderr, "qhctool: %s; a crash report goes to standard error\n",
                 dump.problem.c_str());
  }
  if (m_options.demo) {
    m_demo = std::make_unique<CDemoDevices>();
    std::string error;
    if (!m_demo->Start(&error)) {
      std::fprintf(stderr, "qhctool: the demo devices could not start: %s\n", error.c_str());
      return false;
    }
  }
  QDir::setCurrent(QCoreApplication::applicationDirPath());
  InitAppFrame();
  InitUI(QStringLiteral("system.xml"));
  CQchCommon::Instance()->CreateSession();
  return IWindowManager::Instance()->ShowWindow(kFirstWindow);
}

void CQhcToolApp::InitUI(const QString& systemFile) {
  if (IQhcToolMsgManager::Instance() == nullptr) new CQhcToolMsgManager;
  CUIDataMgr::InstallQtTranslations();
  IDocManager* docs = IDocManager::Instance();
  QString skin;
  if (!docs->GetAttribute(systemFile, QStringLiteral("skin"), skin, QString())) {
    skin = QStringLiteral("skin\\");
  }
  uikit::SetResourcePath(skin);
  QString resolution;
  docs->GetAttribute(systemFile, QStringLiteral("Resolution"), resolution, QString());
  const uikit::SkinScale scale = ParseResolution(resolution);
  uikit::SetScale(scale);
  if (scale.on) {
    QFont font = QApplication::font();
    font.setPointSizeF(font.pointSizeF() * qMin(scale.horizontal, scale.vertical));
    QApplication::setFont(font);
  }
  QFile style(uikit::SkinFilePath(QStringLiteral("style.qss")));
  if (style.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
  RegisterLogicCreators();
}

void CQhcToolApp::ExitInstance() {
  RemoveCrashDumpWriter();
  ExitAppFrame();
}
