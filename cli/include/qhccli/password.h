// Passwords on the command line: where they come from and which new ones the device gets.
#pragma once

#include <optional>
#include <string>

namespace qhc::cli {

// Longest password: the device field holds 64 bytes with the terminating NUL.
constexpr size_t kMaxPasswordBytes = 63;

// The value of an environment variable; none (with a reason) when unset or empty.
std::optional<std::string> SecretFromEnv(const std::string& variable, std::string* error);
// The first line of a file without its line end; none (with a reason) when unreadable or empty.
std::optional<std::string> SecretFromFile(const std::string& path, std::string* error);

// The tool's strength rating of a new password. Acceptable are Weak (letters and digits, both),
// Medium (letters and/or digits with one '.' or '_') and Strong (two or more of them), each with
// at least 8 characters of plain ASCII.
enum class PasswordRating { TooShort, Weak, Medium, Strong, Unacceptable };
PasswordRating RatePassword(const std::string& password);
inline bool Acceptable(PasswordRating r) {
  return r == PasswordRating::Weak || r == PasswordRating::Medium || r == PasswordRating::Strong;
}

}  // namespace qhc::cli
