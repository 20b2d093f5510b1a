// What a login answer means for the user.
#include <gtest/gtest.h>

#include "qhcrules/login.h"

namespace {

TEST(LoginOutcome, EachAnswerCodeWithItsText) {
  struct Case {
    u16 result;
    u16 tries;
    bool loggedIn;
    bool defaultPassword;
    const char* text;
    const char* english;
  };
  const Case cases[] = {
      {0, 0, true, false, "", ""},
      {0x800A, 0, true, true, "", ""},
      {0x8002, 1, false, false, "账号/密码输入错误，还有4次输入机会，否则将会锁定账号",
       "login refused: wrong password"},
      {0x8001, 4, false, false, "账号/密码输入错误，还有1次输入机会，否则将会锁定账号",
       "login refused: wrong user name"},
      {0x8002, 5, false, false, "账号/密码输入错误，账号已锁定，请稍后再试",
       "login refused: wrong password, the account is now locked"},
      {0x8001, 9, false, false, "账号/密码输入错误，账号已锁定，请稍后再试",
       "login refused: wrong user name, the account is now locked"},
      {0x800B, 0, false, false, "账号已锁定，请稍后再试",
       "login refused: the account is locked, try again later"},
      {0xFFFF, 0, false, false, "未知错误，请稍后再试", "login: no answer from the device"},
      {104, 0, false, false, "连接到主机失败", "login refused"},  // connect errors
      {255, 0, false, false, "连接到主机失败", "login refused"},
      {0x8003, 2, false, false, "连接到主机失败", "login refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.result << " tries " << c.tries);
    const qhc::rules::LoginOutcome o = qhc::rules::DescribeLogin(c.result, c.tries);
    EXPECT_EQ(o.loggedIn, c.loggedIn);
    EXPECT_EQ(o.defaultPassword, c.defaultPassword);
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.english, c.english);
  }
}

}  // namespace
