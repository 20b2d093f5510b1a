#include "bridge/uidatamgr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTranslator>

#include "app/console.h"
#include "bridge/qchcommon.h"
#include "common/address.h"

CUIDataMgr* CUIDataMgr::Instance() {
  static CUIDataMgr instance;
  return &instance;
}

void CUIDataMgr::InstallQtTranslations() {
  static bool done = false;
  if (done || QCoreApplication::instance() == nullptr) return;
  done = true;
  // The windows are Chinese whatever the system's language is.
  auto* qt = new QTranslator(QCoreApplication::instance());
  if (qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(qt);
  } else {
    delete qt;
  }
}

QString CUIDataMgr::StartFolder(const QString& folder) {
  auto same = [](const QString& a, const QString& b) {
    return QFileInfo(a).canonicalFilePath() == QFileInfo(b).canonicalFilePath();
  };
  const QString program = QCoreApplication::applicationDirPath();
  if (!folder.isEmpty() && QFileInfo(folder).isDir() && !same(folder, program)) {
    return QDir(folder).absolutePath();
  }
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir() && !same(documents, program)) {
    return documents;
  }
  return QDir::homePath();
}

QString CUIDataMgr::DeviceFileName(const QString& name) {
  const QString address = HostOrderToText(CQchCommon::Instance()->m_selectedDevice.dwIP);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const qsizetype at = dot > 0 ? dot : name.size();
  return name.left(at) + QLatin1Char('_') + address + name.mid(at);
}

QString CUIDataMgr::SelectFile(const QString& filter, const QString& folder,
                               const QString& fileName, bool open, QWidget* parent) {
  QFileDialog dialog(parent, open ? QStringLiteral("打开") : QStringLiteral("另存为"),
                     QDir(StartFolder(folder)).filePath(fileName), filter);
  dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  // A name typed without a suffix gets the filter's.
  static const QRegularExpression kSuffix(QStringLiteral("\\*\\.(\\w+)"));
  if (const QRegularExpressionMatch m = kSuffix.match(filter); m.hasMatch()) {
    dialog.setDefaultSuffix(m.captured(1));
  }
  m_fileDialogs.append(&dialog);
  const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
  m_fileDialogs.removeAll(&dialog);
  return chosen ? dialog.selectedFiles().constFirst() : QString();
}

void CUIDataMgr::CancelFileDialogs() {
  // Innermost first: each ends its own modal loop.
  const auto dialogs = m_fileDialogs;
  for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
    if (*it != nullptr) (*it)->reject();
  }
}

std::vector<int> CUIDataMgr::SplitToInts(const std::string& text) {
  std::vector<int> values;
  std::string::size_type start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    values.push_back(std::stoi(text.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return values;
}

u32 CUIDataMgr::GetLocalIp() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return 0xFFFFFFFF;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0xFFFFFFFF;
  const u32 ip = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return ip;
}

std::string CUIDataMgr::GetVersionText() { return VersionText(); }
