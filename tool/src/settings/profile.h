// A settings file in the Windows private-profile (INI) form, read and written the way the
// Windows tool's profile calls do, so that both tools share conf.ini and backup files.
#pragma once

#include <QString>
#include <QStringList>

// Names of sections and keys compare case-insensitively and the first match wins; only the
// first section of a name is searched, as on Windows. Lines are "[section]", "key=value" and
// ";comment"; a write changes the one line it concerns and keeps everything else (comments,
// order, unknown lines) as it was.
//
// Input: UTF-16LE or UTF-16BE with BOM, UTF-8 with BOM, otherwise 8-bit GBK (CP936), the
// code page the Windows tool writes. Output: always UTF-16LE with BOM and CRLF lines, which the
// Windows profile calls read as well.
//
// The file is read once, when the object is made (and on Reload()); every successful write
// replaces the file on disk at once (atomically), so short-lived objects see each other's
// writes.
class CProfileFile {
 public:
  // A missing or unreadable file reads as empty.
  explicit CProfileFile(QString path);

  const QString& Path() const { return path_; }
  void Reload();

  // The value with surrounding blanks removed and one pair of matching surrounding quotes
  // ('...' or "...") dropped; `def` when the section or key is missing.
  QString GetString(const QString& section, const QString& key,
                    const QString& def = QString()) const;
  // `def` when the key is missing or its value empty. Otherwise an optional sign and the
  // leading decimal digits, wrapping at 32 bits like the Windows call; a value that does not
  // start with a digit reads as 0 (as on Windows), not as `def`.
  int GetInt(const QString& section, const QString& key, int def) const;

  // Updates the first matching key in place, or adds the key after the last key of the first
  // matching section, or adds the section at the end. A value that would not read back as
  // written (blanks at either end, surrounding quotes) is written in double quotes. False, with
  // nothing changed, when a name or value holds a line break or NUL (it would forge other
  // lines), the key is empty or holds '=', the section holds ']', or the file cannot be
  // written.
  bool WriteString(const QString& section, const QString& key, const QString& value);

  // The bytes a file with these lines is written as: BOM, UTF-16LE, CRLF after every line.
  static QByteArray Encode(const QStringList& lines);
  // Text of a file in any of the accepted encodings.
  static QString Decode(const QByteArray& bytes);

 private:
  struct Line {
    enum Kind { kOther, kSection, kKey } kind = kOther;
    QString name;   // section or key name, blanks removed
    QString value;  // raw value text after '=', blanks removed (keys only)
  };
  static Line Parse(const QString& text);
  // Index of the first header line of `section` in lines_, -1 when missing.
  qsizetype FindSection(const QString& section) const;
  // Index of the first line of key `key` in the section whose header is at `header`; -1 when
  // missing.
  qsizetype FindKey(qsizetype header, const QString& key) const;
  bool Save() const;

  QString path_;
  QStringList lines_;
};
