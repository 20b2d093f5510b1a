#include "bridge/uidatamgr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "app/console.h"

CUIDataMgr* CUIDataMgr::Instance() {
  static CUIDataMgr instance;
  return &instance;
}

QString CUIDataMgr::SelectFile(const QString& filter, const QString& folder,
                               const QString& fileName, bool open, QWidget* parent) {
  QFileDialog dialog(parent, open ? QStringLiteral("打开") : QStringLiteral("另存为"),
                     folder + fileName, filter);
  dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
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
