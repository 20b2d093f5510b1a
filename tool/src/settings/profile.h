// The settings and backup files from the tool's side: QString in and out over the one INI
// implementation the tool and qhc share (qhcrules/profile.h states the file's rules).
#pragma once

#include <QString>

#include "qhcrules/profile.h"

// The file is read once, when the object is made (and on Reload()); every successful write
// replaces the file on disk at once (atomically), so short-lived objects see each other's
// writes. A missing or unreadable file reads as empty; one that exists but cannot be read (or
// is too large) is never overwritten.
class CProfileFile {
 public:
  explicit CProfileFile(QString path);

  const QString& Path() const { return path_; }
  void Reload();

  QString GetString(const QString& section, const QString& key,
                    const QString& def = QString()) const;
  int GetInt(const QString& section, const QString& key, int def) const;

  // As CPrivateProfile::SetString, then saved; false, with nothing changed, when refused or
  // when the file cannot be written.
  bool WriteString(const QString& section, const QString& key, const QString& value);

 private:
  QString path_;
  qhc::rules::CPrivateProfile profile_;
  bool writable_ = true;  // false when an existing file could not be read
};
