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

}  // namespace qhc::cli
