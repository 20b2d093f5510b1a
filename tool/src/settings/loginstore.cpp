#include "settings/loginstore.h"

#include <QDir>
#include <algorithm>
#include <optional>
#include <utility>

#include "settings/profile.h"
#include "settings/secret.h"

namespace {

const QString kCountSection = QStringLiteral("LOGININFOCOUNT");
const QString kCount = QStringLiteral("Count");
const QString kLastCount = QStringLiteral("LastCount");
const QString kIp = QStringLiteral("LoginIP");
const QString kUser = QStringLiteral("UserName");
const QString kPassword = QStringLiteral("PassWord");
const QString kRemember = QStringLiteral("RemberPW");
const QString kAutoLogin = QStringLiteral("AutoLogin");

QString LoginSection(int index) { return QStringLiteral("LoginInfo%1").arg(index); }

QString ReadText(const CProfileFile& ini, const QString& section, const QString& key) {
  return ini.GetString(section, key).left(CLoginStore::kMaxTextLength);
}

// Sections in use; a damaged count is held to the range the tool writes, so that no negative or
// endless index is ever used.
int SectionCount(const CProfileFile& ini) {
  return std::clamp(ini.GetInt(kCountSection, kCount, 0), 0, CLoginStore::kMaxLogins);
}

}  // namespace

QString CLoginStore::DefaultPath() {
  // XDG base directories: a relative XDG_CONFIG_HOME is invalid and ignored.
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  const QDir folder(base + QStringLiteral("/qhc100"));
  folder.mkpath(QStringLiteral("."));
  return folder.filePath(QStringLiteral("conf.ini"));
}

CLoginStore::CLoginStore(QString iniPath)
    : iniPath_(std::move(iniPath)), keyPath_(SecretKeyPathFor(iniPath_)) {}

std::vector<CLoginStore::SavedLogin> CLoginStore::FindAll(const QString& ip) const {
  std::vector<SavedLogin> found;
  const CProfileFile ini(iniPath_);
  const int count = SectionCount(ini);
  for (int i = 0; i < count; ++i) {
    const QString section = LoginSection(i);
    if (ReadText(ini, section, kIp) != ip) continue;
    SavedLogin login;
    login.ip = ip;
    login.user = ReadText(ini, section, kUser);
    login.remember = ini.GetInt(section, kRemember, 0) != 0;
    login.autoLogin = ini.GetInt(section, kAutoLogin, 0) != 0;
    // Values of earlier versions are the password itself. A protected value is longer than
    // the text buffers, so it is opened whole and only the password is cut.
    const QString stored = ini.GetString(section, kPassword);
    if (std::optional<QString> opened = UnprotectSecret(stored, keyPath_)) {
      login.password = opened->left(kMaxTextLength);
    } else if (stored.size() <= kMaxTextLength) {
      login.password = stored;
    } else {
      // Sealed under a key we do not have (lost key file, another machine): no plain password
      // is that long, and logging in with it would use up the device's attempts.
      login.remember = false;
      login.autoLogin = false;
    }
    found.push_back(std::move(login));
  }
  return found;
}

bool CLoginStore::Save(const SavedLogin& login) {
  CProfileFile ini(iniPath_);
  bool ok = true;
  const int count = SectionCount(ini);
  int index = -1;
  for (int i = 0; i < count && index < 0; ++i) {
    if (ReadText(ini, LoginSection(i), kIp) == login.ip) index = i;
  }
  if (index < 0) {
    if (count + 1 <= kMaxLogins) {
      ok = ini.WriteString(kCountSection, kCount, QString::number(count + 1)) && ok;
      ok = ini.WriteString(kCountSection, kLastCount, QString::number(count)) && ok;
      index = count;
    } else {
      const int last = ini.GetInt(kCountSection, kLastCount, 0);
      index = last > kMaxLogins - 2 || last < 0 ? 0 : last + 1;
      ok = ini.WriteString(kCountSection, kLastCount, QString::number(index)) && ok;
    }
  }

  QString stored;
  bool remember = login.remember;
  bool autoLogin = login.autoLogin;
  if (remember) {
    stored = ProtectSecret(login.password, keyPath_);
    if (stored.isEmpty()) {
      remember = autoLogin = false;
      ok = false;
    }
  }
  const QString section = LoginSection(index);
  const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
  ok = ini.WriteString(section, kIp, login.ip) && ok;
  ok = ini.WriteString(section, kUser, login.user) && ok;
  ok = ini.WriteString(section, kPassword, stored) && ok;
  ok = ini.WriteString(section, kRemember, flag(remember)) && ok;
  ok = ini.WriteString(section, kAutoLogin, flag(autoLogin)) && ok;
  return ok;
}

bool CLoginStore::UpdateRememberedPassword(const QString& ip, const QString& user,
                                           const QString& password) {
  const std::vector<SavedLogin> saved = FindAll(ip);
  if (saved.empty() || !saved.front().remember || saved.front().user != user) return false;
  SavedLogin login = saved.front();
  if (password.size() > kMaxTextLength) {
    login.password.clear();
    login.remember = login.autoLogin = false;
  } else {
    login.password = password;
  }
  return Save(login);
}
