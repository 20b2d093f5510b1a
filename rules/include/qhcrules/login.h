// Login results: the device's codes and what the user is told.
#pragma once

#include <string>

#include "qhclib/protocol.h"

namespace qhc::rules {

constexpr int kMaxLoginTries = QHC_MAX_TRIES;  // the device locks the account after these

struct LoginOutcome {
  bool loggedIn;         // true for OK and for the default-password answer
  bool defaultPassword;  // the device still uses its factory password
  std::string text;      // UTF-8 message for a refused login, "" when logged in
  std::string english;   // the same for qhc's standard error
};
// wOptRtn of the login answer and the device's count of failed tries.
LoginOutcome DescribeLogin(u16 result, u16 tryCount);

}  // namespace qhc::rules
