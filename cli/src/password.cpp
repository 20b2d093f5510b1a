#include "qhccli/password.h"

#include <cstdlib>
#include <fstream>

namespace qhc::cli {

std::optional<std::string> SecretFromEnv(const std::string& variable, std::string* error) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') {
    *error = "environment variable " + variable + " is not set or empty";
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> SecretFromFile(const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  std::string line;
  if (!file || !std::getline(file, line)) {
    *error = "cannot read a line from " + path;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error = "the first line of " + path + " is empty";
    return std::nullopt;
  }
  return line;
}

PasswordRating RatePassword(const std::string& password) {
  size_t letters = 0, digits = 0, marks = 0, others = 0;
  for (const char ch : password) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return PasswordRating::Unacceptable;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
    else if (c >= '0' && c <= '9') ++digits;
    else if (c == '.' || c == '_') ++marks;
    else ++others;
  }
  if (password.size() <= 7) return PasswordRating::TooShort;
  if (others > 0) return PasswordRating::Unacceptable;
  if (marks == 0) return letters > 0 && digits > 0 ? PasswordRating::Weak : PasswordRating::Unacceptable;
  if (letters + digits == 0) return PasswordRating::Unacceptable;
  return marks == 1 ? PasswordRating::Medium : PasswordRating::Strong;
}

}  // namespace qhc::cli
