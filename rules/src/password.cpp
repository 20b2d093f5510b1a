#include "qhcrules/password.h"

namespace qhc::rules {

PasswordRating RatePassword(std::string_view password) {
  size_t letters = 0, digits = 0, marks = 0, others = 0;
  for (const char ch : password) {
    const auto c = static_cast<unsigned char>(ch);
    // Checked before the length: such a text is refused whatever its length.
    if (c >= 0x80) return PasswordRating::Unacceptable;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
    else if (c >= '0' && c <= '9') ++digits;
    else if (c == '.' || c == '_') ++marks;
    else ++others;
  }
  if (password.size() < kMinPasswordLength) return PasswordRating::TooShort;
  if (others > 0) return PasswordRating::Unacceptable;
  if (marks == 0) {
    return letters > 0 && digits > 0 ? PasswordRating::Weak : PasswordRating::Unacceptable;
  }
  if (letters + digits == 0) return PasswordRating::Unacceptable;
  return marks == 1 ? PasswordRating::Medium : PasswordRating::Strong;
}

bool IsAcceptable(PasswordRating rating) {
  return rating == PasswordRating::Weak || rating == PasswordRating::Medium ||
         rating == PasswordRating::Strong;
}

const char* RatingName(PasswordRating rating) {
  switch (rating) {
    case PasswordRating::TooShort: return "too-short";
    case PasswordRating::Weak: return "weak";
    case PasswordRating::Medium: return "medium";
    case PasswordRating::Strong: return "strong";
    case PasswordRating::Unacceptable: return "unacceptable";
  }
  return "unacceptable";
}

}  // namespace qhc::rules
