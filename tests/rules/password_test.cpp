// Rating of a new password, shared by the password page and 'qhc passwd'.
#include <gtest/gtest.h>

#include "qhcrules/password.h"

namespace {

using qhc::rules::PasswordRating;

TEST(PasswordRating, ByKindsOfCharactersOnceLongEnough) {
  const std::pair<const char*, PasswordRating> cases[] = {
      {"abcd1234", PasswordRating::Weak},
      {"ABCD1234", PasswordRating::Weak},
      {"abcd_1234", PasswordRating::Medium},
      {"abcd.1234", PasswordRating::Medium},
      {"abcdefg.", PasswordRating::Medium},  // letters and/or digits with one mark
      {"1234567_", PasswordRating::Medium},
      {"ab.cd_1234", PasswordRating::Strong},
      {"abcdefg..", PasswordRating::Strong},
      {"abcdefgh", PasswordRating::Unacceptable},  // one kind only
      {"12345678", PasswordRating::Unacceptable},
      {"._._._._", PasswordRating::Unacceptable},
      {"abcd-1234", PasswordRating::Unacceptable},
      {"abcd 1234", PasswordRating::Unacceptable},
      {"abcd1234\xC3\xA9", PasswordRating::Unacceptable},
      {"abc1234", PasswordRating::TooShort},  // seven characters of any kind
      {"abcdefg", PasswordRating::TooShort},
      {"a.b_c-d", PasswordRating::TooShort},
      {"", PasswordRating::TooShort},
      {"ab\x80", PasswordRating::Unacceptable},  // a byte of 128 or above, whatever the length
  };
  for (const auto& [password, rating] : cases) {
    EXPECT_EQ(qhc::rules::RatePassword(password), rating) << password;
  }
}

TEST(PasswordRating, AcceptableRatingsAndTheirNames) {
  struct Case {
    PasswordRating rating;
    bool acceptable;
    const char* name;
  };
  const Case cases[] = {
      {PasswordRating::TooShort, false, "too-short"},
      {PasswordRating::Weak, true, "weak"},
      {PasswordRating::Medium, true, "medium"},
      {PasswordRating::Strong, true, "strong"},
      {PasswordRating::Unacceptable, false, "unacceptable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qhc::rules::IsAcceptable(c.rating), c.acceptable) << c.name;
    EXPECT_STREQ(qhc::rules::RatingName(c.rating), c.name);
  }
}

}  // namespace
