#include "app/console.h"

#include <strings.h>

#include <cstdio>

#include "mox/log.h"

std::string VersionTextFor(const char* buildDate) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  char month[4] = {};
  int day = 0;
  int year = 0;
  std::sscanf(buildDate, "%3s %d %d", month, &day, &year);
  int monthNumber = 0;
  for (int i = 0; i < 12; ++i) {
    if (strcasecmp(month, kMonths[i]) == 0) monthNumber = i + 1;
  }
  char date[40];
  std::snprintf(date, sizeof date, "%04d%02d%02d", year, monthNumber, day);
  return std::string("V6.0.0.4.0.") + date;
}

std::string VersionText() { return VersionTextFor(__DATE__); }

MOX_API void help(void) {
  static const char* const kLines[] = {
      "\nshowver: 显示版本和编译时间",
      "\nprt: 打印所有级别为3以上的消息",
      "\nprtlevel nLevel: 打印级别为nLevel的消息；消息级别 1-3，\n"
      "             1为级别最高的消息，该级别的消息对系统可能产生致命影响\n"
      "             2为一般级别的消息\n"
      "             3为最低级别消息 ",
      "\nprtid msgID: 打印消息号是msgID的消息",
      "\nprtrange MaxMsgID, MinMsgID: 打印消息号范围在 MinMsgID 和 MaxMsgID 之间的消息",
      "\nstopprt: 停止打印所有消息",
  };
  for (const char* line : kLines) MoxPrintf(TRUE, FALSE, "%s", line);
}

MOX_API void showver(void) {
  MoxPrintf(TRUE, FALSE, "QH250  version: %s  \n", VersionText().c_str());
  MoxPrintf(TRUE, FALSE, "compile time: %s %s", __DATE__, __TIME__);
}
