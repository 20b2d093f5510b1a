// Start-up parsing, console commands and the page helpers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/console.h"
#include "app/startup.h"
#include "bridge/uidatamgr.h"
#include "qhclib/eventlog.h"
#include "support/screen_capture.h"
#include "ui_env.h"

namespace {

// The factors are the parsed size divided by 1100 by 720, so "550,360" gives 0.5 both ways, and
// '*', 'x' and ',' all separate the numbers. The base size and unusable text give the same result:
// scaling off, both factors 1.
TEST(StartupTest, ResolutionParsing) {
  struct Case {
    const char* text;
    bool on;
    float horizontal;
    float vertical;
  };
  const Case cases[] = {
      {"1100*720", false, 1, 1},
      {"1100x720", false, 1, 1},
      {"1920x1080", true, 1920.0f / 1100, 1080.0f / 720},
      {"1366*768", true, 1366.0f / 1100, 768.0f / 720},
      {"550,360", true, 0.5f, 0.5f},
      {"1920", false, 1, 1},  // no height
      {"", false, 1, 1},
      {"wide", false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uikit::SkinScale s = CQhcToolApp::ParseResolution(c.text);
    EXPECT_EQ(s.on, c.on);
    EXPECT_FLOAT_EQ(s.horizontal, c.horizontal);
    EXPECT_FLOAT_EQ(s.vertical, c.vertical);
  }
}

TEST(ConsoleTest, VersionTextFromBuildDate) {
  struct Case {
    const char* date;
    const char* version;
  };
  // A one-digit day comes padded with a space, as __DATE__ writes it, and must turn into "05".
  // Month names match in lower case too, and an unknown one yields month 00 instead of a failure.
  const Case cases[] = {
      {"Mar 26 2020", "V6.0.0.4.0.20200326"},
      {"Dec  5 2026", "V6.0.0.4.0.20261205"},
      {"jan 01 2021", "V6.0.0.4.0.20210101"},
      {"Xyz 10 2021", "V6.0.0.4.0.20210010"},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionTextFor(c.date), c.version) << c.date;
  EXPECT_EQ(CUIDataMgr::Instance()->GetVersionText(), VersionTextFor(__DATE__));
}

TEST(ConsoleTest, CommandsWriteToTheShellScreen) {
  uitest::UseSession();  // the platform with its log task
  // The capture has to exist before the commands print.
  moxtest::ScreenCapture screen;
  showver();
  help();
  EXPECT_EQ(screen.Count("QH250  version: " + VersionText() + "  \n"), 1u);
  EXPECT_EQ(screen.Count(std::string("compile time: ") + __DATE__), 1u);
  // The leading line break ties the match to the start of a help line.
  EXPECT_EQ(screen.Count("\nprtid msgID: 打印消息号是msgID的消息"), 1u);
  EXPECT_EQ(screen.Count("\nstopprt: 停止打印所有消息"), 1u);
}

// The switches are shared by the whole process, so the test clears them at both ends.
TEST(ConsoleTest, FilterSwitches) {
  // 2501 is no device event: only the single-event and range switches let it through.
  stopprt();
  EXPECT_FALSE(QhcEventLogWanted(2501));
  prtid(2501);
  EXPECT_TRUE(QhcEventLogWanted(2501));
  EXPECT_FALSE(QhcEventLogWanted(2502));
  stopprt();
  // Both ends belong to the range: 2500 and 2546 pass, 2499 and 2547 do not.
  prtrange(2546, 2500);  // maximum first
  EXPECT_TRUE(QhcEventLogWanted(2500));
  EXPECT_TRUE(QhcEventLogWanted(2546));
  EXPECT_FALSE(QhcEventLogWanted(2547));
  EXPECT_FALSE(QhcEventLogWanted(2499));
  stopprt();
  EXPECT_FALSE(QhcEventLogWanted(2546));
}

TEST(UIDataMgrTest, SplitToInts) {
  CUIDataMgr& m = *CUIDataMgr::Instance();
  EXPECT_EQ(m.SplitToInts("192.168.1.20"), (std::vector<int>{192, 168, 1, 20}));
  // Text after a part's digits is dropped and a leading zero stays decimal, so "08x" gives 8. A
  // part without digits throws.
  EXPECT_EQ(m.SplitToInts(" 7.08x.9"), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(m.SplitToInts("5"), (std::vector<int>{5}));
  EXPECT_THROW(m.SplitToInts("1..2"), std::invalid_argument);
  EXPECT_THROW(m.SplitToInts("1.2."), std::invalid_argument);
  EXPECT_THROW(m.SplitToInts(""), std::invalid_argument);
  EXPECT_THROW(m.SplitToInts("1.99999999999"), std::out_of_range);
}

}  // namespace
