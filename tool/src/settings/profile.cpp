/*
 * Wraps the shared INI profile for QString callers, passing sections, keys and values as UTF-8 and
 * keeping the loaded copy in step with the disk.
 */
#include "settings/profile.h"

#include <QFile>
#include <utility>

namespace {

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

CProfileFile::CProfileFile(QString path) : path_(std::move(path)) { Reload(); }

void CProfileFile::Reload() {
  using Result = qhc::rules::CPrivateProfile::LoadResult;
  // The path takes the file system's encoding, unlike the contents.
  const Result result = profile_.Load(QFile::encodeName(path_).toStdString());
  // A missing file stays writable so that the first write can create it.
  writable_ = result == Result::kLoaded || result == Result::kMissing;
}

QString CProfileFile::GetString(const QString& section, const QString& key,
                                const QString& def) const {
  const std::optional<std::string> value = profile_.Find(Utf8(section), Utf8(key));
  return value ? QString::fromStdString(*value) : def;
}

int CProfileFile::GetInt(const QString& section, const QString& key, int def) const {
  return profile_.GetInt(Utf8(section), Utf8(key), def);
}

bool CProfileFile::WriteString(const QString& section, const QString& key, const QString& value) {
  if (!writable_) return false;
  // Edited as a copy: if SetString or Save fails, `profile_` still holds the earlier values.
  qhc::rules::CPrivateProfile changed = profile_;
  if (!changed.SetString(Utf8(section), Utf8(key), Utf8(value))) return false;
  if (!changed.Save(QFile::encodeName(path_).toStdString())) return false;
  profile_ = std::move(changed);
  return true;
}
