// std::regex trips a false -Wmaybe-uninitialized inside libstdc++ (gcc 12) in sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_internal.h"
#include "mox_env.h"
#include "support/screen_capture.h"

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty string, so a following Has() simply
// fails instead of throwing. Binary mode keeps the bytes exactly as the log wrote them.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the test inside a fresh temporary directory, where the log folder is created.
class TempCwd {
 public:
  // The old directory is captured before anything changes, since the destructor must return to it.
  // mkdtemp() replaces the XXXXXX in place, which is why it gets the string's writable buffer.
  TempCwd() : m_old(fs::current_path()) {
    std::string tmpl = (fs::temp_directory_path() / "moxlog-XXXXXX").string();
    m_dir = mkdtemp(tmpl.data());
    fs::current_path(m_dir);
  }
  // The log file is closed first because it lives in the directory about to go, and the working
  // directory is moved back before the tree is removed. The error_code overload keeps a failed
  // removal from throwing out of a destructor.
  ~TempCwd() {
    MoxCloseLogFile();
    fs::current_path(m_old);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

 private:
  fs::path m_old;
  fs::path m_dir;
};

// Log levels, the screen switch and the dump mode are process-wide, so they are reset both before
// and after each test. A TempCwd declared in a test body is destroyed before TearDown() runs, so
// the close here then finds no open file, which does no harm.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override {
    ResetSettings();
    MoxCloseLogFile();
  }
  // Application 0 addresses the global thresholds, and 20/20 is the pair that several tests expect
  // to find at their start.
  static void ResetSettings() {
    MoxResumeScrnLog();
    MoxSetLogLevel(0, 20, 20);
    MoxMsgDumpSet(FALSE);
  }
  moxtest::ScreenCapture screen;
};

TEST_F(LogTest, GlobalThresholdsSelectScreenAndFile) {
  TempCwd cwd;
  ASSERT_TRUE(MoxOpenLogFile("levels.log", 100, 2));
  struct Case {
    u8 fileLevel, scrnLevel, level;
    bool screen, file;
  };
  // A record passes a threshold when its level is not above it, and the two sides are judged
  // separately. With file 5 and screen 30, level 21 is shown (21 <= 30) but not written (21 > 5).
  // The last row shows that threshold 0 still lets level 0 through.
  const Case cases[] = {
      {20, 20, 21, false, false}, {20, 20, 20, true, true}, {5, 30, 21, true, false},
      {5, 30, 3, true, true},     {5, 0, 1, false, true},   {0, 0, 0, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own mark, so records of earlier cases, which stay in the file and in the
    // capture, cannot satisfy a later check.
    const std::string mark = "LEVEL-" + std::to_string(n++) + "|";
    SCOPED_TRACE(mark);
    MoxSetLogLevel(0, c.fileLevel, c.scrnLevel);
    EXPECT_EQ(c.fileLevel, MoxGlobFileLogLevel());
    EXPECT_EQ(c.scrnLevel, MoxGlobScrnLogLevel());
    MoxLog(c.level, "%s\n", mark.c_str());
    EXPECT_EQ(c.screen, screen.Count(mark) == 1);
    EXPECT_EQ(c.file, Has(ReadFile("log/levels.log"), mark));
  }
  // The single-sided setters must leave the other side alone: the screen value 7 has to survive
  // the file call that follows.
  MoxSetScrnLogLevel(0, 7);
  MoxSetFileLogLevel(0, 9);
  EXPECT_EQ(7, MoxGlobScrnLogLevel());
  EXPECT_EQ(9, MoxGlobFileLogLevel());
}

TEST_F(LogTest, StoppedScreenStillShowsKindOneRecords) {
  struct Case {
    const char* mark;
    void (*emit)(const char*);
    bool shownWhileStopped;
  };
  // Lambdas without captures convert to plain function pointers, which gives six calls with
  // different signatures one common shape for the table.
  const Case cases[] = {
      {"PRINTF|", [](const char* m) { MoxPrintf(TRUE, FALSE, "%s", m); }, true},
      {"ECHO|", [](const char* m) { TeleCmdEcho(m, u32(strlen(m))); }, true},
      {"TRC|", [](const char* m) { MoxTrcPrintf(TRUE, FALSE, "%s", m); }, false},
      {"DUMP|", [](const char* m) { MoxDumpPrintf(TRUE, FALSE, "%s", m); }, false},
      {"LOG|", [](const char* m) { MoxLog(1, "%s", m); }, false},
      {"MSGTRACE|", [](const char* m) { MoxMsgTrace(TRUE, FALSE, m, u32(strlen(m))); }, false},
  };
  const u32 counted = MoxScrnLogNum();
  MoxStopScrnLog();
  for (const Case& c : cases) c.emit(c.mark);
  for (const Case& c : cases) EXPECT_EQ(c.shownWhileStopped, screen.Count(c.mark) == 1) << c.mark;
  // At least six, not exactly six, because other tasks may log in the meantime.
  EXPECT_GE(MoxScrnLogNum(), counted + 6);  // suppressed records are still counted

  MoxResumeScrnLog();
  // Without this, the two kinds that were shown while stopped would be counted twice in the second
  // round.
  screen.Clear();
  for (const Case& c : cases) c.emit(c.mark);
  for (const Case& c : cases) EXPECT_EQ(1u, screen.Count(c.mark)) << c.mark;
}

TEST_F(LogTest, LongTextsAreCutOrRefused) {
  struct Case {
    const char* name;
    bool formatted;
    size_t length;
    size_t expected;  // 0 = refused
  };
  // Formatted text is cut to 5999 characters, while prepared text is taken whole up to 6000 bytes
  // and refused beyond that. The two limits differ by one, so both sides of each are tried.
  const Case cases[] = {
      {"formatted 6000", true, 6000, 5999},
      {"formatted 5999", true, 5999, 5999},
      {"prepared 6000", false, 6000, 6000},
      {"prepared 6001", false, 6001, 0},
  };
  char mark = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen.Clear();
    // The four letters of "LONG" count towards the length, so 6000 means 5996 filler characters.
    // The filler letter changes per case, so text from another case cannot pass the comparison.
    const std::string text = "LONG" + std::string(c.length - 4, mark++);
    if (c.formatted) {
      MoxPrintf(TRUE, FALSE, "%s", text.c_str());
    } else {
      MoxMsgTrace(TRUE, FALSE, text.data(), u32(text.size()));
    }
    const auto got = screen.With("LONG");
    if (c.expected == 0) {
      EXPECT_TRUE(got.empty());
      // A refused text is not dropped silently: exactly one notice takes its place on the screen.
      EXPECT_EQ(1u, screen.Count("Mox: log message too long to output.\n"));
    } else {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(text.substr(0, c.expected), got[0]);
    }
  }
}

TEST_F(LogTest, FormattingFailureQueuesNothing) {
  const auto before = mox::LogCountersGet();
  // An empty result is treated like a failed one, so no record is queued even though both outputs
  // are asked for.
  MoxPrintf(TRUE, TRUE, "%s", "");
  MoxLog(1, "%ls", L"\u00e9");  // not representable in the C locale: the formatter fails
  // With neither output wanted there is nothing to queue. The unchanged msgIncome below covers all
  // three calls.
  MoxPrintf(FALSE, FALSE, "never formatted %d", 1);
  EXPECT_TRUE(screen.Records().empty());
  EXPECT_EQ(before.msgIncome, mox::LogCountersGet().msgIncome);
}

// Holds the log task inside the screen sink until released.
struct BlockingSink {
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<std::string> records;

  // Runs on the log task, with the sink object passed through ctx. Waiting on the condition
  // variable gives up the mutex, which lets the test lock it, see `entered` and later set
  // `released`. Once released, the predicate is already true, so the remaining records pass
  // through without blocking.
  static void Write(const char* text, u32 length, void* ctx) {
    auto* self = static_cast<BlockingSink*>(ctx);
    std::unique_lock guard(self->lock);
    self->records.emplace_back(text, length);
    self->entered = true;
    self->cv.notify_all();
    self->cv.wait(guard, [&] { return self->released; });
  }
};

TEST_F(LogTest, FullQueueDropsAndCounts) {
  BlockingSink sink;
  // Settles the counters and empties the queue, so the first record to reach the blocking sink is
  // "HOLD|".
  MoxLogFlush();
  const auto before = mox::LogCountersGet();
  MoxSetScreenSink(&BlockingSink::Write, &sink);
  MoxPrintf(TRUE, FALSE, "HOLD|");
  {
    std::unique_lock guard(sink.lock);
    // The flood may start only when the task is known to be inside the sink. Otherwise "HOLD|"
    // might still occupy a queue place and the exact counts below would be off by one.
    ASSERT_TRUE(sink.cv.wait_for(guard, std::chrono::seconds(10), [&] { return sink.entered; }));
  }
  // The task has taken the first record; 1023 more fit below the limit of 1024 waiting.
  for (int i = 0; i < 1100; ++i) MoxPrintf(TRUE, FALSE, "Q%d|", i);
  const auto full = mox::LogCountersGet();
  // 1100 records are offered and 1023 fit, so 1100 - 1023 = 77 are dropped. Income rises by the
  // 1023 accepted plus "HOLD|", which makes 1024; dropped records are not part of it.
  EXPECT_EQ(before.msgDropped + 77, full.msgDropped);
  EXPECT_EQ(before.msgIncome + 1024, full.msgIncome);
  {
    std::lock_guard guard(sink.lock);
    sink.released = true;
  }
  sink.cv.notify_all();
  // The sink is a local object, so everything queued must have gone through it before it is
  // uninstalled and goes out of scope.
  MoxLogFlush();
  MoxSetScreenSink(nullptr, nullptr);
  ASSERT_EQ(1024u, sink.records.size());
  // The accepted flood records are Q0 to Q1022, so a full queue refuses the newest records and
  // keeps the oldest.
  EXPECT_EQ("Q1022|", sink.records.back());
  const auto after = mox::LogCountersGet();
  EXPECT_EQ(after.msgIncome, after.msgProcessed);

  // The sink was replaced and then cleared above, so a new capture is set up for the output of
  // MoxLogShow().
  moxtest::ScreenCapture show;
  MoxLogShow();
  const auto line = show.With("msgDropped=");
  ASSERT_EQ(1u, line.size());
  EXPECT_TRUE(Has(line[0], "msgDropped=" + std::to_string(after.msgDropped) +
                               ", maxMsgWaiting=1024, "))
      << line[0];
  // regex_match has to cover the whole line, so this pins the order of the fields as well as the
  // settings left by SetUp(): no open file, screen on, both levels 20.
  EXPECT_TRUE(std::regex_match(
      line[0], std::regex("logFileOpen=0, scrnLogEnable=1, longMsgTrcEnable=0, "
                          "globScrnLogLevel=20, globFileLogLevel=20, msgIncome=\\d+, "
                          "msgProcessed=\\d+, msgDropped=\\d+, maxMsgWaiting=1024, "
                          "scrnLogNum=\\d+, fileLogNum=\\d+\n")))
      << line[0];
}

TEST_F(LogTest, ExitWritesWhatWasQueuedAndTheLogCanStartAgain) {
  for (int i = 0; i < 100; ++i) MoxPrintf(TRUE, FALSE, "BEFORE%d|", i);
  // Stopping must first drain the queue: all 100 records have to be on the screen without a flush
  // by the test.
  LogSysExit();
  EXPECT_EQ(100u, screen.Count("BEFORE"));
  MoxPrintf(TRUE, FALSE, "WHILE-DOWN|");
  MoxLogFlush();  // returns at once while stopped

  // Values other than the defaults are set while the log is down, so the checks for 20 below prove
  // that LogSysInit() resets them.
  MoxSetLogLevel(0, 3, 3);
  ASSERT_TRUE(LogSysInit());
  // A second start while the log is running is refused.
  EXPECT_FALSE(LogSysInit());
  EXPECT_EQ(20, MoxGlobScrnLogLevel());
  EXPECT_EQ(20, MoxGlobFileLogLevel());
  MoxPrintf(TRUE, FALSE, "AFTER|");
  EXPECT_EQ(1u, screen.Count("AFTER|"));
  EXPECT_EQ(0u, screen.Count("WHILE-DOWN|"));

  // Counts registered tasks by name, to show that the stop and restart left exactly one log task
  // and no stale entry of the first.
  int logTasks = 0;
  MoxTaskRegWalk(
      [](TASKHANDLE, u32, const char* name, void* ctx) -> BOOL {
        if (std::string(name) == "MoxLogTask") ++*static_cast<int*>(ctx);
        return TRUE;
      },
      &logTasks);
  EXPECT_EQ(1, logTasks);
}

TEST_F(LogTest, OpenLogFileRefusesBadNamesAndASecondOpen) {
  TempCwd cwd;
  EXPECT_FALSE(MoxOpenLogFile(nullptr, 10, 1));
  EXPECT_FALSE(MoxOpenLogFile("", 10, 1));
  // The longest accepted name has 199 characters, so 200 and 199 test both sides of the limit.
  EXPECT_FALSE(MoxOpenLogFile(std::string(200, 'n').c_str(), 10, 1));
  ASSERT_TRUE(MoxOpenLogFile(std::string(199, 'n').c_str(), 10, 1));
  // Only one log file can be open at a time, and the refused call leaves the first one open, as
  // the successful close below shows.
  EXPECT_FALSE(MoxOpenLogFile("second.log", 10, 1));
  EXPECT_TRUE(MoxCloseLogFile());
  EXPECT_FALSE(MoxCloseLogFile());
  EXPECT_TRUE(fs::exists("log/" + std::string(199, 'n')));
}

TEST_F(LogTest, OpenLogFileLimitsSizeAndCount) {
  TempCwd cwd;
  struct Case {
    u32 sizeKB, files;
    const char* shown;
  };
  // Sizes are given in KB and shown in bytes: 5120 * 1024 = 5242880. That is also the upper limit,
  // so 10000 is lowered to it, and a file count of 0 is raised to 1.
  const Case cases[] = {
      {1, 3, "maxFileSize=1024, maxFileNum=3, "},
      {5120, 2, "maxFileSize=5242880, maxFileNum=2, "},
      {10000, 0, "maxFileSize=5242880, maxFileNum=1, "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(MoxOpenLogFile("cap.log", c.sizeKB, c.files));
    screen.Clear();
    MoxLogShow();
    const auto line = screen.With("logFileOpen=1, logFileName=\"cap.log\", ");
    ASSERT_EQ(1u, line.size());
    EXPECT_TRUE(Has(line[0], c.shown)) << line[0];
    // Needed before the next round, because opening is refused while a file is still open.
    MoxCloseLogFile();
  }
}

TEST_F(LogTest, ExistingWorkingFileNamesTheNextBackup) {
  TempCwd cwd;
  fs::create_directory("log");
  struct Case {
    const char* firstLine;
    u32 files;
    u32 fileNo;
  };
  // The first line is used as the backup number only if it is a number below the file count: "2"
  // with 3 files gives 2, but "3" with 3 files gives 0. Text that is no number also gives 0. In
  // the empty case the first line read is OLD-CONTENT.
  const Case cases[] = {
      {"2\n", 3, 2}, {"3\n", 3, 0}, {"junk\n", 3, 0}, {"", 3, 0}, {"1\nmore\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    // The temporary stream is destroyed at the end of this statement, so the content is on disk
    // before the log opens the file.
    std::ofstream("log/work.log", std::ios::trunc) << c.firstLine << "OLD-CONTENT\n";
    ASSERT_TRUE(MoxOpenLogFile("work.log", 10, c.files));
    EXPECT_EQ(c.fileNo, MoxLogFileNo());
    MoxCloseLogFile();
    const std::string text = ReadFile("log/work.log");
    EXPECT_EQ(0u, text.find(std::string(c.firstLine) + "OLD-CONTENT\n"));  // appended to
    // Opening adds a new number line and banner after the old content, so the number in use can be
    // found further down as well as in the first line.
    EXPECT_TRUE(Has(text, "OLD-CONTENT\n" + std::to_string(c.fileNo) +
                              "\n************* file log begin ************\nCurrent time: "));
  }
}

TEST_F(LogTest, WorkingFileRotatesThroughTheBackups) {
  TempCwd cwd;
  ASSERT_TRUE(MoxOpenLogFile("rot.log", 1, 3));
  EXPECT_TRUE(std::regex_search(
      ReadFile("log/rot.log"),
      std::regex("^0\n\\*{13} file log begin \\*{12}\nCurrent time: "
                 "[A-Z][a-z]{2} [A-Z][a-z]{2} \\d{2} \\d{2}:\\d{2}:\\d{2} \\d{4}\n\n$")));
  struct Case {
    int record;
    const char* backup;   // the backup this record's file went to
    u32 nextFileNo;
  };
  // The number goes round as (n + 1) % 3. Record 3 goes to backup 2 and sets the number to 0, so
  // record 4 lands in backup 0 again.
  const Case cases[] = {
      {1, "log/0rot.log", 1}, {2, "log/1rot.log", 2}, {3, "log/2rot.log", 0},
      {4, "log/0rot.log", 1},  // replaces the first backup
  };
  // 1100 characters exceed the 1 KB limit on their own, so every record causes exactly one
  // rotation.
  const std::string filler(1100, '.');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const std::string mark = "ROT" + std::to_string(c.record) + ":";
    MoxPrintf(FALSE, TRUE, "%s%s\n", mark.c_str(), filler.c_str());
    // Writing and rotating happen on the log task, so the number and the files can be checked only
    // after this.
    MoxLogFlush();
    EXPECT_EQ(c.nextFileNo, MoxLogFileNo());
    const std::string backup = ReadFile(c.backup);
    EXPECT_TRUE(std::regex_search(
        backup, std::regex("\n\\[[A-Z][a-z]{2} \\d{2} \\d{2}:\\d{2}:\\d{2}\\] " + mark)));
    // The notice about the size is written to the full file before it becomes a backup, so it is
    // found there and not in the new working file.
    EXPECT_TRUE(Has(backup, "\n---------------------------------------------------------------"
                            "------\nMox: log file's size is "));
    // Adding 4 skips "log/", as the notice names the file without its folder.
    EXPECT_TRUE(Has(backup, "exceeds the maximum size 1024 bytes, save to file " +
                                std::string(c.backup + 4) + "\n"));
    const std::string working = ReadFile("log/rot.log");
    EXPECT_EQ(0u, working.find(std::to_string(c.nextFileNo) + "\n*************"));
    // A record is written first and the size checked afterwards, so the record that crosses the
    // limit stays in the backup.
    EXPECT_FALSE(Has(working, "ROT"));
  }
  EXPECT_FALSE(Has(ReadFile("log/0rot.log"), "ROT1:"));
  EXPECT_FALSE(fs::exists("log/3rot.log"));
}

// The message only points into `content`, so the vector must outlive it and must not be resized
// while the message is in use. Empty content becomes a null pointer with length 0.
CMessage DumpMessage(std::vector<u8>& content) {
  CMessage msg{};
  msg.srcnode = 0;
  msg.dstnode = 3;
  msg.dstid = MoxGlobalId(100, 2);
  msg.srcid = MoxGlobalId(7, MOX_INS_ALIAS);
  msg.event = 4000;
  msg.length = u16(content.size());
  msg.content = content.empty() ? nullptr : content.data();
  return msg;
}

// Returns -1 when the text does not begin with a dump header. Tests read the number from the dump
// because every dump gets a new one.
int SeqOf(const std::string& dump) {
  std::smatch m;
  return std::regex_search(dump, m, std::regex("^Message Seq=(\\d+) ")) ? std::stoi(m[1]) : -1;
}

TEST_F(LogTest, DumpShowsHeaderAndRowsOfSixteenBytes) {
  MoxAddEventDesc("DUMP_EVENT", 4000);
  // Four bytes that the text column shows as dots, the space 0x20 among them, then the 16 letters
  // E to T. The 20 bytes make one full row and one of four.
  std::vector<u8> content = {0x00, 0x7F, 0x20, 0xFF};
  for (char ch = 'E'; ch <= 'T'; ++ch) content.push_back(u8(ch));
  ASSERT_EQ(20u, content.size());
  CMessage msg = DumpMessage(content);
  char buf[6000];
  const int n = MsgDump2Buf(buf, sizeof buf, &msg);
  const std::string dump(buf);
  EXPECT_EQ(int(dump.size()), n);
  const int seq = SeqOf(dump);
  // Row offsets are hexadecimal, so the second row starts at 10h. Its 12 missing bytes are padded
  // with three blanks each, which keeps the text column aligned.
  const std::string expected =
      "Message Seq=" + std::to_string(seq) +
      " dst: Node=3 App=100 Ins=2\n"
      "event: DUMP_EVENT eventid=4000 length=20\n"
      "source: Node=0 App=7 Ins=65531\n"
      "   0h: 00 7F 20 FF 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ;   ....EFGHIJKLMNOP\n"
      "  10h: 51 52 53 54 " +
      std::string(12 * 3, ' ') + ";   QRST\n\n";
  EXPECT_EQ(expected, dump);

  // Alias destination, unnamed event, no content; the sequence moves on.
  const char alias[] = {'a', 'b', 1};
  msg.dstAlias = reinterpret_cast<u8*>(const_cast<char*>(alias));
  msg.dstAliasLen = 3;
  msg.event = 4001;
  msg.length = 0;
  msg.content = nullptr;
  MsgDump2Buf(buf, sizeof buf, &msg);
  const std::string second(buf);
  EXPECT_GT(SeqOf(second), seq);
  EXPECT_EQ("Message Seq=" + std::to_string(SeqOf(second)) +
                " dst: Node=3 App=100 InstAlias=0x616201\n"
                "event: (null) eventid=4001 length=0\n"
                "source: Node=0 App=7 Ins=65531\n\n",
            second);
  // A null name removes the entry, so later tests see event 4000 unnamed again.
  MoxAddEventDesc(nullptr, 4000);
}

TEST_F(LogTest, DumpLimitsContentAndBuffer) {
  struct Case {
    size_t length;
    BOOL longDump;
    size_t rows;
  };
  // A row holds 16 bytes and a normal dump stops after 160, so 200 bytes give 10 rows where 13
  // would be needed. The long mode has a limit too: 1200 bytes would fill 75 rows, but 71 are
  // shown.
  const Case cases[] = {{200, FALSE, 10}, {160, FALSE, 10}, {17, FALSE, 2},
                        {1200, TRUE, 71}, {1200, FALSE, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    MoxMsgDumpSet(c.longDump);
    std::vector<u8> content(c.length, 'x');
    CMessage msg = DumpMessage(content);
    char buf[6000];
    MsgDump2Buf(buf, sizeof buf, &msg);
    const std::string dump(buf);
    size_t rows = 0;
    // Each row has "h: " after its offset, and neither the header lines nor the 'x' filler contain
    // it, so the matches equal the rows.
    for (size_t at = dump.find("h: "); at != std::string::npos; at = dump.find("h: ", at + 1)) {
      ++rows;
    }
    EXPECT_EQ(c.rows, rows);
    // The closing blank line must be there even when the content was cut.
    EXPECT_EQ("\n\n", dump.substr(dump.size() - 2));
  }

  std::vector<u8> content(20, 'y');
  CMessage msg = DumpMessage(content);
  char full[6000];
  MsgDump2Buf(full, sizeof full, &msg);
  char small[40];
  // A buffer that is too small gets as much as fits, always terminated: 39 characters plus the
  // zero. The result counts the characters without the zero.
  EXPECT_EQ(39, MsgDump2Buf(small, sizeof small, &msg));
  EXPECT_EQ(39u, std::strlen(small));
  const std::regex seq("^Message Seq=\\d+");  // the two dumps differ only in their sequence
  const std::string fullRest = std::regex_replace(std::string(full), seq, "");
  const std::string smallRest = std::regex_replace(std::string(small), seq, "");
  EXPECT_EQ(fullRest.substr(0, smallRest.size()), smallRest);

  // 6000 bytes is the largest buffer accepted, as used above. One more is refused before anything
  // is written, so the first 'Z' survives.
  std::vector<char> big(6001, 'Z');
  EXPECT_EQ(0, MsgDump2Buf(big.data(), int(big.size()), &msg));
  EXPECT_EQ('Z', big[0]);
  EXPECT_EQ(1u, screen.Count("Mox: MsgDump2Buf bufLen too long.\n"));
}

TEST_F(LogTest, TraceMessageQueuesTextAndDumpAsOneRecord) {
  std::vector<u8> content = {'h', 'i'};
  CMessage msg = DumpMessage(content);
  mox::TraceMessage(TRUE, FALSE, "TRACE-HEAD|\n", &msg);
  // With both outputs off no record is made, so the search below finds only the first call's text.
  mox::TraceMessage(FALSE, FALSE, "TRACE-NONE|\n", &msg);
  const auto got = screen.With("TRACE-");
  ASSERT_EQ(1u, got.size());
  // [\\s\\S]* is used because a dot does not match line breaks, and the dump spans several lines
  // of the same record.
  EXPECT_TRUE(std::regex_match(got[0], std::regex("TRACE-HEAD\\|\nMessage Seq=\\d+ dst: [\\s\\S]*"
                                                  ";   hi\n\n")))
      << got[0];
}

TEST_F(LogTest, EventAndApplicationDescriptions) {
  const std::pair<u16, const char*> system[] = {
      {255, "MOX_CONFIRM"},       {256, "MOX_POWERON"},       {257, "MOX_SWITCHMASTER"},
      {258, "MOX_SWITCHSLAVE"},   {259, "MOX_OVERFLOW"},      {260, "MOX_EXCEPTION_IND"},
      {261, "MOX_INSNOTEXIST"},   {262, "MOX_DISCONNECT"},    {263, "MOX_BROADCASTACK"},
      {264, "MOX_NODECLOSE"},     {265, "MOX_NETBRAECHO"},    {272, "MOX_NETBRAECHOACK"},
      {288, "MOX_QUIT"},          {289, "MOX_NETSTATEST"},    {290, "MOX_NETSTATESTACK"},
      {291, "MOX_APPCONN_ACK"},
  };
  for (const auto& [event, name] : system) EXPECT_STREQ(name, MoxEventDesc(event)) << event;

  MoxAddEventDesc("FIRST_NAME", 5000);
  MoxAddEventDesc("SECOND_NAME", 5000);
  EXPECT_STREQ("SECOND_NAME", MoxEventDesc(5000));
  // 0xFFFF lies outside the table: adding is ignored and looking it up gives null. 0xFFFE is the
  // last usable event.
  MoxAddEventDesc("IGNORED", 0xFFFF);
  EXPECT_EQ(nullptr, MoxEventDesc(0xFFFF));
  MoxAddEventDesc("LAST_SLOT", 0xFFFE);
  EXPECT_STREQ("LAST_SLOT", MoxEventDesc(0xFFFE));
  MoxEventDescShow(5000);
  MoxEventDescShow(0xFFFF);
  EXPECT_EQ(1u, screen.Count("Event 5000: SECOND_NAME\n"));
  EXPECT_EQ(1u, screen.Count("Event 65535 not exist\n"));
  MoxAddEventDesc(nullptr, 5000);
  MoxAddEventDesc(nullptr, 0xFFFE);
  EXPECT_EQ(nullptr, MoxEventDesc(5000));

  MoxAppDescAdd(4096, "last app");
  MoxAppDescAdd(4096, "last app, renamed");
  // Application numbers run from 1 to 4096, so 0 and 4097 are ignored, while a second name for
  // 4096 replaces the first.
  MoxAppDescAdd(0, "none");
  MoxAppDescAdd(4097, "none");
  EXPECT_STREQ("last app, renamed", MoxAppDesc(4096));
  EXPECT_EQ(nullptr, MoxAppDesc(0));
  EXPECT_EQ(nullptr, MoxAppDesc(4097));
  MoxAppDescAdd(4096, nullptr);
}

TEST_F(LogTest, CatAndVersionPrintToTheScreen) {
  TempCwd cwd;
  // The last line has no line break on purpose: MoxCat() must print it too.
  std::ofstream("notes.txt") << "line one\nline two\nlast";
  MoxCat("notes.txt");
  MoxCat("missing.txt");
  moxver();
  EXPECT_EQ(1u, screen.Count("line one\n"));
  EXPECT_EQ(1u, screen.Count("line two\n"));
  EXPECT_EQ(1u, screen.Count("last"));
  EXPECT_EQ(1u, screen.Count("Mox: open file missing.txt failed.\n"));
  const auto ver = screen.With("Mox version: ");
  ASSERT_EQ(1u, ver.size());
  // The day may start with a blank, because __DATE__ pads single digits that way.
  EXPECT_TRUE(std::regex_match(
      ver[0], std::regex("Mox version: MOX\\.1\\.8\\.0\\.20140303  compile time: "
                         "[A-Z][a-z]{2} [ \\d]\\d \\d{4} \\d{2}:\\d{2}:\\d{2}\n")))
      << ver[0];
}

TEST_F(LogTest, ApplicationThresholdsAndTraceFlags) {
  using moxtest::Recorder;
  constexpr u16 kApp = 231;
  moxtest::RecorderApp<1> app;
  ASSERT_EQ(0, app.CreateApp("LogApp", kApp, 100, 10, 0));
  // The hook logs through the instance at level 1, so the application's own thresholds decide
  // where the text goes.
  moxtest::SetHook(app, [](Recorder& ins, CMessage* msg) {
    ins.log(1, "INSLOG-%d|", msg->event);
  });
  // The journal is cleared first, so waiting for one entry means this message and not an earlier
  // one.
  auto logOnce = [&](u16 event) {
    Recorder::Journal().Clear();
    ASSERT_EQ(0, MoxPost(MoxGlobalId(kApp, 1), event, nullptr, 0, 0, 0, 0, 2000));
    ASSERT_EQ(1u, Recorder::Journal().WaitFor(1).size());
  };
  TempCwd cwd;
  ASSERT_TRUE(MoxOpenLogFile("app.log", 100, 1));

  logOnce(1);  // a fresh application logs nothing
  EXPECT_EQ(0u, screen.Count("INSLOG-1|"));
  MoxSetLogLevel(kApp, 1, 1);
  EXPECT_EQ(1, app.FileLogLevel());
  EXPECT_EQ(1, app.ScrnLogLevel());
  logOnce(2);
  EXPECT_EQ(1u, screen.Count("INSLOG-2|"));
  // Only the screen side is closed; the file side keeps its 1, so INSLOG-3 goes to the file alone.
  // The next step swaps the two, and INSLOG-4 goes to the screen alone.
  MoxSetScrnLogLevel(kApp, 0);
  logOnce(3);
  EXPECT_EQ(0u, screen.Count("INSLOG-3|"));
  MoxSetFileLogLevel(kApp, 0);
  MoxSetScrnLogLevel(kApp, 5);
  logOnce(4);
  EXPECT_EQ(1u, screen.Count("INSLOG-4|"));
  const std::string file = ReadFile("log/app.log");
  EXPECT_FALSE(Has(file, "INSLOG-1|"));
  EXPECT_TRUE(Has(file, "INSLOG-2|"));
  EXPECT_TRUE(Has(file, "INSLOG-3|"));
  EXPECT_FALSE(Has(file, "INSLOG-4|"));
  EXPECT_EQ(2u, screen.Count("INSLOG-"));  // only what was asked for reached the screen
  EXPECT_EQ(20, MoxGlobScrnLogLevel());  // the global pair is untouched

  // The file flag comes first and the screen flag second, the same order as in MoxSetLogLevel().
  MoxSetTrcFlag(kApp, TRC_STATE, TRC_MSG);
  EXPECT_EQ(TRC_STATE, app.FileTrcFlag());
  EXPECT_EQ(TRC_MSG, app.ScrnTrcFlag());
  MoxSetScrnTrcFlag(kApp, TRC_TIMER);
  MoxSetFileTrcFlag(kApp, 0);
  EXPECT_EQ(0, app.FileTrcFlag());
  EXPECT_EQ(TRC_TIMER, app.ScrnTrcFlag());
  // Setting flags for one application leaves the global ones at zero.
  EXPECT_EQ(0, MoxGlobScrnTrcFlag());

  // Switching everything on reaches both the application's flags and the global ones, replacing
  // the values set singly above. TearDown() does not reset trace flags, so the matching off call
  // also cleans up for later tests.
  EXPECT_EQ(4096, MoxTrcAllOn());
  EXPECT_EQ(7, app.FileTrcFlag());
  EXPECT_EQ(7, app.ScrnTrcFlag());
  EXPECT_EQ(7, MoxGlobFileTrcFlag());
  EXPECT_EQ(7, MoxGlobScrnTrcFlag());
  EXPECT_EQ(4096, MoxTrcAllOff());
  EXPECT_EQ(0, app.ScrnTrcFlag());
  EXPECT_EQ(0, MoxGlobFileTrcFlag());

  MoxSendTrcOn();
  MoxRcvTrcOn();
  EXPECT_TRUE(MoxSendTrcIsOn());
  EXPECT_TRUE(MoxRcvTrcIsOn());
  MoxSendTrcOff();
  MoxRcvTrcOff();
  EXPECT_FALSE(MoxSendTrcIsOn());
  EXPECT_FALSE(MoxRcvTrcIsOn());
}

}  // namespace
