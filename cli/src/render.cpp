#include "qhccli/render.h"

#include <algorithm>
#include <cstdio>

namespace qhc::cli {

namespace {

bool Scalar(const Json& j) { return !j.is_object() && !j.is_array(); }

std::string ScalarText(const Json& j) {
  return j.is_string() ? TerminalText(j.get<std::string>()) : j.dump();
}

// Length of the UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is none.
size_t SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto tail = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;
    if (lead == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void Render(const Json& j, const std::string& path, std::string& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it)
      Render(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
    return;
  }
  if (j.is_array() && !std::all_of(j.begin(), j.end(), Scalar)) {
    for (size_t i = 0; i < j.size(); ++i) Render(j[i], path + "[" + std::to_string(i) + "]", out);
    return;
  }
  out += path + ":";
  if (j.is_array()) {
    for (const Json& e : j) out += " " + ScalarText(e);
  } else {
    out += " " + ScalarText(j);
  }
  out += "\n";
}

std::string Compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Dump(const Json& j, size_t indent, std::string& out) {
  const bool object = j.is_object();
  if (j.empty() || (!object && (!j.is_array() || std::all_of(j.begin(), j.end(), Scalar)))) {
    out += Compact(j);
    return;
  }
  out += object ? "{\n" : "[\n";
  const std::string pad(indent + 2, ' ');
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += pad;
    if (object) out += Compact(Json(it.key())) + ": ";
    Dump(it.value(), indent + 2, out);
  }
  out += "\n" + std::string(indent, ' ') + (object ? "}" : "]");
}

}  // namespace

std::string DumpJson(const Json& value) {
  std::string out;
  Dump(value, 0, out);
  return out + "\n";
}

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escaped[8];
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = SequenceLength(text.substr(i));
    if (n == 0 || c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
      ++i;
      continue;
    }
    // U+0080..U+009F: C2 80..C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
      out += escaped;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string RenderText(const Json& value) {
  std::string out;
  Render(value, "", out);
  return out;
}

}  // namespace qhc::cli
