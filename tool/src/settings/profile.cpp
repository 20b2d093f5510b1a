/*
 * Holds an INI file as a plain list of text lines and parses a line afresh at each lookup, so
 * there is no second model to keep in step with the text. Reload fills the list through Decode.
 * FindSection gives the index of a header, and FindKey searches on from that index. GetString and
 * GetInt read through these two, while WriteString edits the list and has Save write the whole of
 * it. An index is good only until lines are next inserted or removed.
 */
#include "settings/profile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <cstdint>
#include <utility>

namespace {

// The 8-bit code page of the Windows tool's files. Qt reaches it through ICU.
constexpr const char* kLegacyCodePage = "GBK";

bool SameName(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool IsQuote(QChar c) { return c == u'"' || c == u'\''; }

// At least two characters are required, so that a lone quote is not taken for both ends of a pair.
bool Quoted(const QString& v) { return v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front(); }

bool BreaksLines(const QString& text) {
  return text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(u'\0'));
}

}  // namespace

CProfileFile::CProfileFile(QString path) : path_(std::move(path)) { Reload(); }

void CProfileFile::Reload() {
  lines_.clear();
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QString text = Decode(file.readAll());
  lines_ = text.split(u'\n');
  // A final line break leaves one empty piece that is no line of the file.
  if (!lines_.isEmpty() && lines_.back().isEmpty()) lines_.removeLast();
  // Splitting at LF and then dropping a CR accepts both LF and CRLF files.
  for (QString& line : lines_) {
    if (line.endsWith(u'\r')) line.chop(1);
  }
}

QString CProfileFile::Decode(const QByteArray& bytes) {
  const auto starts = [&bytes](const char* bom) { return bytes.startsWith(bom); };
  if (starts("\xFF\xFE")) return QStringDecoder(QStringConverter::Utf16LE)(bytes.mid(2));
  if (starts("\xFE\xFF")) return QStringDecoder(QStringConverter::Utf16BE)(bytes.mid(2));
  if (starts("\xEF\xBB\xBF")) return QStringDecoder(QStringConverter::Utf8)(bytes.mid(3));
  QStringDecoder legacy(kLegacyCodePage);
  // Without ICU the code page is unknown; ASCII still reads right as UTF-8.
  if (!legacy.isValid()) return QString::fromUtf8(bytes);
  return legacy(bytes);
}

QByteArray CProfileFile::Encode(const QStringList& lines) {
  QString text;
  for (const QString& line : lines) text += line + QStringLiteral("\r\n");
  QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
  return encoder(text);
}

CProfileFile::Line CProfileFile::Parse(const QString& text) {
  Line line;
  const QString t = text.trimmed();
  if (t.startsWith(u'[')) {
    // The last ']' ends the name and text after it is ignored: "[a]b] x" gives "a]b". Without a
    // ']' the line stays kOther and is merely kept.
    const qsizetype close = t.lastIndexOf(u']');
    if (close > 0) {
      line.kind = Line::kSection;
      line.name = t.mid(1, close - 1).trimmed();
    }
    return line;
  }
  if (t.isEmpty() || t.startsWith(u';')) return line;
  // A line without '=' is a key without a value, as the Windows calls see it.
  line.kind = Line::kKey;
  const qsizetype eq = t.indexOf(u'=');
  // Without '=' eq is -1, and left(-1) returns the whole text as the name. Only the first '='
  // divides: "a=b=c" gives "a" and "b=c".
  line.name = t.left(eq).trimmed();
  if (eq >= 0) line.value = t.mid(eq + 1).trimmed();
  return line;
}

qsizetype CProfileFile::FindSection(const QString& section) const {
  for (qsizetype i = 0; i < lines_.size(); ++i) {
    const Line line = Parse(lines_[i]);
    if (line.kind == Line::kSection && SameName(line.name, section)) return i;
  }
  return -1;
}

qsizetype CProfileFile::FindKey(qsizetype header, const QString& key) const {
  for (qsizetype i = header + 1; i < lines_.size(); ++i) {
    const Line line = Parse(lines_[i]);
    if (line.kind == Line::kSection) break;
    if (line.kind == Line::kKey && SameName(line.name, key)) return i;
  }
  return -1;
}

QString CProfileFile::GetString(const QString& section, const QString& key,
                                const QString& def) const {
  const qsizetype header = FindSection(section);
  if (header < 0) return def;
  const qsizetype at = FindKey(header, key);
  if (at < 0) return def;
  QString value = Parse(lines_[at]).value;
  // Parse has already trimmed the raw value, so blanks inside the quotes survive.
  if (Quoted(value)) value = value.mid(1, value.size() - 2);
  return value;
}

int CProfileFile::GetInt(const QString& section, const QString& key, int def) const {
  const QString text = GetString(section, key);
  if (text.isEmpty()) return def;
  qsizetype i = 0;
  const bool negative = text[0] == u'-';
  if (negative || text[0] == u'+') ++i;
  // Unsigned arithmetic makes the wrapping well defined: "4294967295" reads as -1, and "12ab"
  // stops at 12.
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i].unicode() - u'0');
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

bool CProfileFile::WriteString(const QString& section, const QString& key, const QString& value) {
  if (BreaksLines(section) || BreaksLines(key) || BreaksLines(value)) return false;
  if (section.contains(u']') || key.trimmed().isEmpty() || key.contains(u'=')) return false;

  // GetString drops one pair of quotes, so a value with its own pair gets a second: "a" is stored
  // as ""a"" and reads back as "a".
  const bool quote = value != value.trimmed() || Quoted(value);
  const QString text = quote ? u'"' + value + u'"' : value;
  // Kept so that a failed Save leaves memory matching the file.
  const QStringList before = lines_;
  const qsizetype header = FindSection(section);
  if (header < 0) {
    lines_.append(u'[' + section + u']');
    lines_.append(key + u'=' + text);
  } else if (const qsizetype at = FindKey(header, key); at >= 0) {
    // The name keeps its spelling in the file.
    lines_[at] = Parse(lines_[at]).name + u'=' + text;
  } else {
    // Starting at the header puts the first key of an empty section right below it. With the
    // header at 3, keys at 4 and 5 and a blank line at 6, the new key goes in at 6 and the blank
    // moves to 7.
    qsizetype last = header;
    for (qsizetype i = header + 1; i < lines_.size(); ++i) {
      const Line line = Parse(lines_[i]);
      if (line.kind == Line::kSection) break;
      if (line.kind == Line::kKey) last = i;
    }
    lines_.insert(last + 1, key + u'=' + text);
  }
  if (Save()) return true;
  lines_ = before;
  return false;
}

// QSaveFile writes to a temporary file and replaces the target only in commit, so the old settings
// survive a failure before that.
bool CProfileFile::Save() const {
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = Encode(lines_);
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}
