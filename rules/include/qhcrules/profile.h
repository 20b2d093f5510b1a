// A file in the Windows private-profile (INI) form, read and written the way the Windows tool's
// profile calls do, so that both tools share conf.ini and the configuration backups. Texts are
// UTF-8 here; the file's own encoding is dealt with when it is read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qhc::rules {

// Names of sections and keys compare case-insensitively (ASCII letters) and the first match
// wins; only the first section of a name is searched, as on Windows. Lines are "[section]",
// "key=value" and ";comment"; a change concerns one line and keeps everything else (comments,
// order, unknown lines) as it was.
//
// Input: UTF-16LE or UTF-16BE with BOM, UTF-8 with BOM or valid UTF-8 without, otherwise 8-bit
// GBK (CP936), the code page the Windows tool writes; CRLF or LF lines. Output: always UTF-16LE
// with BOM and CRLF lines, which the Windows profile calls read as well.
class CPrivateProfile {
 public:
  // Files are small; anything larger is not one of ours and is refused rather than read.
  static constexpr size_t kMaxFileBytes = 1 << 20;
  static constexpr size_t kMaxFileKilobytes = kMaxFileBytes / 1024;

  enum class LoadResult {
    kLoaded,
    kMissing,     // no such file: reads as empty, may be created
    kUnreadable,  // exists but cannot be read
    kTooLarge,    // larger than kMaxFileBytes: not read, and not to be replaced either
  };

  CPrivateProfile() = default;
  // The lines of a file's bytes (an empty profile for more than kMaxFileBytes).
  static CPrivateProfile FromBytes(std::string_view bytes);
  // Replaces the lines with those of the file; empty unless kLoaded. With kTooLarge, `size`
  // (when given) is set to the file's size, or to 0 when it has none (a pipe, a device).
  LoadResult Load(const std::string& path, std::uint64_t* size = nullptr);

  // The value with surrounding blanks removed and one pair of matching surrounding quotes
  // ('...' or "...") dropped; nothing when the section or key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view def = {}) const;
  // `def` when the key is missing or its value empty. Otherwise an optional sign and the
  // leading decimal digits, wrapping at 32 bits like the Windows call; a value that does not
  // start with a digit reads as 0 (as on Windows), not as `def`.
  int GetInt(std::string_view section, std::string_view key, int def) const;

  // Updates the first matching key in place, or adds the key after the last key of the first
  // matching section, or adds the section at the end. A value that would not read back as
  // written (blanks at either end, surrounding quotes) is written in double quotes. False, with
  // nothing changed, when a name or value holds a line break or NUL (it would forge other
  // lines), the key is empty or holds '=', or the section holds ']'. With `keepBlanks` false,
  // blanks at either end are written bare, as the Windows calls write them, and read back
  // without them.
  bool SetString(std::string_view section, std::string_view key, std::string_view value,
                 bool keepBlanks = true);

  // The bytes of the file: BOM, UTF-16LE, CRLF after every line.
  std::string Encode() const;
  // Replaces the file at once (a new file renamed over the old one, keeping its permissions),
  // so a reader sees either the old or the new file whole. False when it cannot be written.
  bool Save(const std::string& path) const;

  // The text of a file's bytes in any of the accepted encodings, as UTF-8.
  static std::string Decode(std::string_view bytes);

 private:
  struct Line {
    enum Kind { kOther, kSection, kKey } kind = kOther;
    std::string text;    // the line as it stands in the file
    std::string name;    // section or key name, blanks removed
    std::string value;   // raw value text after '=', blanks removed (keys only)
  };
  static Line Parse(std::string text);
  // Index of the first header line of `section`, or of the first key line of `key` in the
  // section whose header is at `header`; nothing when missing.
  std::optional<size_t> FindSection(std::string_view section) const;
  std::optional<size_t> FindKey(size_t header, std::string_view key) const;

  std::vector<Line> lines_;
};

// A file's size in a refusal: megabytes with one decimal, rounded up, so that a file just over
// the limit never reads as the limit itself ("2.2 MB").
std::string MegabytesText(std::uint64_t bytes);

}  // namespace qhc::rules
