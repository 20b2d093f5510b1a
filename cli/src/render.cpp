#include "qhccli/render.h"

#include <algorithm>

namespace qhc::cli {

namespace {

bool Scalar(const Json& j) { return !j.is_object() && !j.is_array(); }

std::string ScalarText(const Json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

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

std::string RenderText(const Json& value) {
  std::string out;
  Render(value, "", out);
  return out;
}

}  // namespace qhc::cli
