// Password rules of the password page, shared with 'qhc passwd'.
#pragma once

#include <string_view>

namespace qhc::rules {

// The login record's password field holds 64 bytes and must stay terminated.
constexpr size_t kMaxPasswordBytes = 63;
// Shorter new passwords are not rated at all.
constexpr size_t kMinPasswordLength = 8;

enum class PasswordRating {
  TooShort,      // 7 characters or fewer
  Weak,          // letters and digits, both present
  Medium,        // letters and/or digits with exactly one '.' or '_'
  Strong,        // ... with two or more of them
  Unacceptable,  // anything else: one kind only, other characters, bytes of 128 and above
};
PasswordRating RatePassword(std::string_view password);
bool IsAcceptable(PasswordRating rating);  // weak, medium or strong
const char* RatingName(PasswordRating rating);  // "too-short", "weak", ... (qhc's JSON)

}  // namespace qhc::rules
