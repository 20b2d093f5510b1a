// Passwords on the command line: where they come from (their rating is qhcrules/password.h).
#pragma once

#include <optional>
#include <string>

namespace qhc::cli {

// The value of an environment variable; none (with a reason) when unset or empty.
std::optional<std::string> SecretFromEnv(const std::string& variable, std::string* error);
// The first line of a file without its line end; none (with a reason) when unreadable or empty.
std::optional<std::string> SecretFromFile(const std::string& path, std::string* error);

}  // namespace qhc::cli
