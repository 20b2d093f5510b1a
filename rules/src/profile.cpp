#include "qhcrules/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "qhcrules/codepage.h"

namespace qhc::rules {
namespace {

// The 8-bit code page of the Windows tool's files.
constexpr const char* kLegacyCodePage = "GBK";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trimmed(std::string_view t) {
  while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
  return t;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool Quoted(std::string_view v) {
  return v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front();
}

bool BreaksLines(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool StartsWith(std::string_view bytes, std::string_view bom) {
  return bytes.substr(0, bom.size()) == bom;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A new file beside `path` that nobody else has opened; -1 when the folder refuses one.
int CreateSibling(const std::string& path, std::string& name) {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

CPrivateProfile CPrivateProfile::FromBytes(std::string_view bytes) {
  CPrivateProfile profile;
  if (bytes.size() > kMaxFileBytes) return profile;
  const std::string text = Decode(bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A final line break ends the last line; it starts no line of its own.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    profile.lines_.push_back(Parse(std::move(line)));
    start = end + 1;
  }
  return profile;
}

CPrivateProfile::LoadResult CPrivateProfile::Load(const std::string& path, std::uint64_t* size) {
  lines_.clear();
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return errno == ENOENT ? LoadResult::kMissing : LoadResult::kUnreadable;
  struct stat info {};
  const bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
  const std::uint64_t statSize = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
  std::string bytes;
  char buffer[16384];
  // A regular file's size is known before reading; anything else shows it by what it gives.
  bool tooLarge = statSize > kMaxFileBytes;
  while (!tooLarge) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bytes.append(buffer, n);
    tooLarge = bytes.size() > kMaxFileBytes;
    if (n < sizeof buffer) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return LoadResult::kUnreadable;
  if (tooLarge) {
    if (size != nullptr) *size = regular ? std::max<std::uint64_t>(statSize, bytes.size()) : 0;
    return LoadResult::kTooLarge;
  }
  *this = FromBytes(bytes);
  return LoadResult::kLoaded;
}

std::string CPrivateProfile::Decode(std::string_view bytes) {
  if (StartsWith(bytes, "\xFF\xFE")) {
    return ConvertText("UTF-8", "UTF-16LE", bytes.substr(2), kReplacement);
  }
  if (StartsWith(bytes, "\xFE\xFF")) {
    return ConvertText("UTF-8", "UTF-16BE", bytes.substr(2), kReplacement);
  }
  // Through the converter even when it is UTF-8 already, so that stray bytes become U+FFFD.
  if (StartsWith(bytes, "\xEF\xBB\xBF")) {
    return ConvertText("UTF-8", "UTF-8", bytes.substr(3), kReplacement);
  }
  // Without a mark, text that is valid UTF-8 is taken as such (editors on Linux write it);
  // Chinese GBK text is almost never valid UTF-8.
  if (ConvertText("UTF-8", "UTF-8", bytes, {}) == bytes) return std::string(bytes);
  return ConvertText("UTF-8", kLegacyCodePage, bytes, kReplacement);
}

std::string CPrivateProfile::Encode() const {
  std::string text;
  for (const Line& line : lines_) text += line.text + "\r\n";
  return "\xFF\xFE" + ConvertText("UTF-16LE", "UTF-8", text, std::string_view("\xFD\xFF", 2));
}

bool CPrivateProfile::Save(const std::string& path) const {
  std::string temp;
  const int fd = CreateSibling(path, temp);
  if (fd < 0) return false;
  struct stat old {};
  bool ok = WriteAll(fd, Encode());
  if (ok && stat(path.c_str(), &old) == 0) ok = fchmod(fd, old.st_mode & 07777) == 0;
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

CPrivateProfile::Line CPrivateProfile::Parse(std::string text) {
  Line line;
  const std::string_view t = Trimmed(text);
  if (!t.empty() && t.front() == '[') {
    const size_t close = t.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      line.kind = Line::kSection;
      line.name = Trimmed(t.substr(1, close - 1));
    }
  } else if (!t.empty() && t.front() != ';') {
    // A line without '=' is a key without a value, as the Windows calls see it.
    line.kind = Line::kKey;
    const size_t eq = t.find('=');
    line.name = Trimmed(t.substr(0, eq));
    if (eq != std::string_view::npos) line.value = Trimmed(t.substr(eq + 1));
  }
  line.text = std::move(text);
  return line;
}

std::optional<size_t> CPrivateProfile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::kSection && SameName(lines_[i].name, section)) return i;
  }
  return std::nullopt;
}

std::optional<size_t> CPrivateProfile::FindKey(size_t header, std::string_view key) const {
  for (size_t i = header + 1; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::kSection) break;
    if (lines_[i].kind == Line::kKey && SameName(lines_[i].name, key)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> CPrivateProfile::Find(std::string_view section,
                                                 std::string_view key) const {
  const std::optional<size_t> header = FindSection(section);
  if (!header) return std::nullopt;
  const std::optional<size_t> at = FindKey(*header, key);
  if (!at) return std::nullopt;
  std::string_view value = lines_[*at].value;
  if (Quoted(value)) value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::string CPrivateProfile::GetString(std::string_view section, std::string_view key,
                                       std::string_view def) const {
  std::optional<std::string> value = Find(section, key);
  return value ? std::move(*value) : std::string(def);
}

int CPrivateProfile::GetInt(std::string_view section, std::string_view key, int def) const {
  const std::string text = GetString(section, key);
  if (text.empty()) return def;
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative || text[0] == '+') ++i;
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

bool CPrivateProfile::SetString(std::string_view section, std::string_view key,
                                std::string_view value, bool keepBlanks) {
  if (BreaksLines(section) || BreaksLines(key) || BreaksLines(value)) return false;
  if (section.find(']') != std::string_view::npos || Trimmed(key).empty() ||
      key.find('=') != std::string_view::npos) {
    return false;
  }
  const bool quote = (keepBlanks && value != Trimmed(value)) || Quoted(value);
  const std::string text = quote ? "\"" + std::string(value) + "\"" : std::string(value);
  const std::optional<size_t> header = FindSection(section);
  if (!header) {
    lines_.push_back(Parse("[" + std::string(section) + "]"));
    lines_.push_back(Parse(std::string(key) + "=" + text));
  } else if (const std::optional<size_t> at = FindKey(*header, key)) {
    // The name keeps its spelling in the file.
    lines_[*at] = Parse(lines_[*at].name + "=" + text);
  } else {
    size_t last = *header;
    for (size_t i = *header + 1; i < lines_.size(); ++i) {
      if (lines_[i].kind == Line::kSection) break;
      if (lines_[i].kind == Line::kKey) last = i;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last + 1),
                  Parse(std::string(key) + "=" + text));
  }
  return true;
}

std::string MegabytesText(std::uint64_t bytes) {
  constexpr std::uint64_t kMegabyte = 1 << 20;  // as the limit counts: 1024 KB
  // Whole megabytes apart, so that no size overflows.
  const std::uint64_t tenths =
      bytes / kMegabyte * 10 + ((bytes % kMegabyte) * 10 + kMegabyte - 1) / kMegabyte;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

}  // namespace qhc::rules
