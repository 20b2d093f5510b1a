// The saved logins of the login window: per device address the user name, optionally the
// password, and whether to log in automatically, in the per-user file conf.ini.
#pragma once

#include <QString>
#include <vector>

class CLoginStore {
 public:
  struct SavedLogin {
    QString ip;  // dotted address; identifies the entry
    QString user;
    QString password;  // empty unless remembered
    bool remember = false;
    bool autoLogin = false;
  };

  // At most this many addresses are kept; later ones overwrite the oldest in rotation.
  static constexpr int kMaxLogins = 20;
  // Texts are read as the Windows tool does, into 31-character buffers.
  static constexpr int kMaxTextLength = 30;

  // $XDG_CONFIG_HOME/qhc100/conf.ini (~/.config when the variable is unset); the folder is
  // created.
  static QString DefaultPath();

  explicit CLoginStore(QString iniPath = DefaultPath());

  const QString& Path() const { return iniPath_; }

  // Every saved entry of `ip`, in section order. A missing or unreadable file yields none.
  // A stored password that does not open is taken as plain text (files of earlier versions)
  // when it could be one; a longer one reads as none, with remember and auto-login off.
  std::vector<SavedLogin> FindAll(const QString& ip) const;

  // Updates the first entry of the address in place, or takes the next section in rotation.
  // The password is stored protected, or empty when not remembered. False when a write failed
  // or the password could not be protected; then no password is stored and the entry is saved
  // with remember and auto-login off, so that no automatic login is tried with an empty
  // password. Callers may ignore the result.
  bool Save(const SavedLogin& login);

  // After the device password of `user` changed: the address's entry (the one Save updates)
  // takes the new password when it remembers one for that user, so the next automatic login
  // still works. An entry without a remembered password stays without one. A password longer
  // than the texts read back is forgotten instead (remember and auto-login off): cut short it
  // would only use up the device's attempts. True when the entry changed.
  bool UpdateRememberedPassword(const QString& ip, const QString& user, const QString& password);

 private:
  QString iniPath_;
  QString keyPath_;
};
