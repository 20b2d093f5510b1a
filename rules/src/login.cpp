#include "qhcrules/login.h"

#include <cstdio>

namespace qhc::rules {
namespace {

struct LoginAnswer {
  u16 code;
  bool loggedIn;
  bool defaultPassword;
  bool countsTries;     // wrong user name or password: the text says how many tries are left
  const char* text;     // the refusal, when it does not count tries
  const char* english;  // the refusal in qhc's words
};
constexpr LoginAnswer kLoginAnswers[] = {
    {QHC_RTN_OK, true, false, false, "", ""},
    {QHC_RTN_DEFAULT_PASSWORD, true, true, false, "", ""},
    {QHC_RTN_BAD_USER, false, false, true, nullptr, "login refused: wrong user name"},
    {QHC_RTN_BAD_PASSWORD, false, false, true, nullptr, "login refused: wrong password"},
    {QHC_RTN_LOCKED, false, false, false, "账号已锁定，请稍后再试",
     "login refused: the account is locked, try again later"},
    {QHC_RTN_NO_ANSWER, false, false, false, "未知错误，请稍后再试",
     "login: no answer from the device"},
};
// Any other code, the connect errors among them.
constexpr LoginAnswer kConnectFailed = {0, false, false, false, "连接到主机失败", "login refused"};

}  // namespace

LoginOutcome DescribeLogin(u16 result, u16 tryCount) {
  const LoginAnswer* answer = &kConnectFailed;
  for (const LoginAnswer& a : kLoginAnswers) {
    if (a.code == result) answer = &a;
  }
  if (!answer->countsTries) {
    return {answer->loggedIn, answer->defaultPassword, answer->text, answer->english};
  }
  // A count above the limit means locked as well, never a negative number of tries left.
  if (tryCount >= kMaxLoginTries) {
    return {false, false, "账号/密码输入错误，账号已锁定，请稍后再试",
            std::string(answer->english) + ", the account is now locked"};
  }
  char text[160];
  std::snprintf(text, sizeof text, "账号/密码输入错误，还有%d次输入机会，否则将会锁定账号",
                kMaxLoginTries - tryCount);
  return {false, false, text, answer->english};
}

}  // namespace qhc::rules
