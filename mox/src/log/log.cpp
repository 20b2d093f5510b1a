// The log object: records are formatted by the caller, queued by pointer and written by the
// log task to the screen sink and the working log file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <semaphore>

#include "app/app_internal.h"
#include "log/log_internal.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "mox/os.h"

namespace mox {
namespace {

constexpr u32 kFormatBuffer = 6000;   // formatted texts keep at most 5999 characters
constexpr u32 kRecordTextMax = 6000;  // longest text of one record
constexpr u32 kQueueDepth = 1024;
constexpr u8 kDefaultLevel = 20;
constexpr u32 kMaxFileKB = 5120;
constexpr size_t kMaxNameLen = 199;
// Internal record kind: a MoxLogFlush waiter; its text holds the semaphore to release.
constexpr u8 kKindFlush = 0xFE;
// Internal record kind: echo and prompts of the debug shell; shown like kind 1.
constexpr u8 kKindShellEcho = 0xFD;

// Head of a log record block; the text and its NUL follow (17 + length bytes in all).
struct RecordHead {
  u8 kind;
  u32 toScreen;
  u32 toFile;
  u32 length;
};
static_assert(sizeof(RecordHead) == 16);

char* TextOf(RecordHead* rec) { return reinterpret_cast<char*>(rec + 1); }

struct CMoxLog {
  // Life cycle. `writers` counts callers between their check of `running` and the end of their
  // mailbox write, so LogSysExit can close the mailbox once no writer can touch it any more.
  std::mutex lifeLock;
  std::atomic<bool> running{false};
  std::atomic<u32> writers{0};
  TASKHANDLE task = nullptr;
  u32 taskId = 0;
  MAILBOXID readEnd = nullptr;
  MAILBOXID writeEnd = nullptr;

  std::mutex counterLock;
  u32 msgIncome = 0;
  u32 msgProcessed = 0;
  u32 msgDropped = 0;
  u32 maxMsgWaiting = kQueueDepth;

  std::mutex fileLock;
  char fileName[kMaxNameLen + 1] = {};
  char filePath[kMaxNameLen + 8] = {};
  char backupPath[kMaxNameLen + 24] = {};
  u32 maxFileSize = 0;
  u32 maxFileNum = 1;
  u32 curFileSize = 0;
  u32 curFileNo = 0;
  FILE* file = nullptr;  // open flag: non-null

  std::atomic<u32> fileLogNum{0};
  std::atomic<u32> scrnLogNum{0};
  std::atomic<u8> globScrnLogLevel{kDefaultLevel};
  std::atomic<u8> globFileLogLevel{kDefaultLevel};
  std::atomic<u32> scrnLogEnable{1};
  std::atomic<u32> longMsgTrcEnable{0};
  std::atomic<u16> globScrnTrcFlag{0};
  std::atomic<u16> globFileTrcFlag{0};
  std::atomic<bool> sendTrc{false};
  std::atomic<bool> rcvTrc{false};

  // The sink is called with sinkLock held, so once MoxSetScreenSink returns the previous sink is
  // never called again.
  std::mutex sinkLock;
  MOXSCREENSINK sink = nullptr;
  void* sinkCtx = nullptr;
  std::atomic<bool> mirrorStderr{false};
};

// Never destroyed: other threads may still log while the process exits.
CMoxLog& TheLog() {
  static CMoxLog* log = new CMoxLog;
  return *log;
}

thread_local bool t_inLogTask = false;
// LogSysExit ran on the log task: the task closes its mailbox when it has read the stop record.
thread_local bool t_closeBoxAtEnd = false;
thread_local bool t_reportingNoBlock = false;

class WriterGuard {
 public:
  explicit WriterGuard(CMoxLog& log) : m_log(log) {
    m_log.writers.fetch_add(1);
    m_ok = m_log.running.load();
    if (!m_ok) m_log.writers.fetch_sub(1);
  }
  ~WriterGuard() { Release(); }
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  explicit operator bool() const { return m_ok; }
  void Release() {
    if (m_ok) m_log.writers.fetch_sub(1);
    m_ok = false;
  }

 private:
  CMoxLog& m_log;
  bool m_ok;
};

RecordHead* NewRecord(u8 kind, BOOL toScreen, BOOL toFile, const void* text, u32 length) {
  auto* rec = static_cast<RecordHead*>(MoxAllocMem(u32(sizeof(RecordHead)) + length + 1));
  if (rec == nullptr) return nullptr;
  rec->kind = kind;
  rec->toScreen = toScreen ? 1 : 0;
  rec->toFile = toFile ? 1 : 0;
  rec->length = length;
  if (length != 0) std::memcpy(TextOf(rec), text, length);
  TextOf(rec)[length] = '\0';
  return rec;
}

// ---- time texts (fixed English names: the log format must not follow the user's locale) ----
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool LocalNow(tm* out) {
  const time_t now = time(nullptr);
  if (now == time_t(-1)) {
    std::fputs("[LOG_WARNING]mox time() return -1\n", stdout);
    return false;
  }
  if (localtime_r(&now, out) == nullptr) {
    std::fputs("[LOG_WARNING]mox ctime() return NULL\n", stdout);
    return false;
  }
  return true;
}

// The C time text, e.g. "Wed Jan 02 02:03:55 1980\n".
void CTimeText(char* out, size_t size) {
  tm t{};
  if (!LocalNow(&t)) {
    std::snprintf(out, size, "\n");
    return;
  }
  std::snprintf(out, size, "%s %s %02d %02d:%02d:%02d %d\n", kDays[t.tm_wday % 7],
                kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                t.tm_year + 1900);
}

// "[Jan 02 02:03:55] "; 0 when the clock failed.
int TimePrefix(char* out, size_t size) {
  tm t{};
  if (!LocalNow(&t)) return 0;
  const int n = std::snprintf(out, size, "[%s %02d %02d:%02d:%02d] ", kMonths[t.tm_mon % 12],
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (n <= 0 || size_t(n) >= size) {
    std::printf("[LOG_WARNING]mox snprintf() return %d\n", n);
    return 0;
  }
  return n;
}

void ReportFileError(const char* what) {
  std::printf("%s: %s\n", what, std::strerror(errno));
}

// ---- working file (callers hold fileLock) ---------------------------------------------------
void WriteHeader(CMoxLog& log) {
  char now[40];
  CTimeText(now, sizeof now);
  std::fprintf(log.file, "%u\n", log.curFileNo);
  std::fputs("************* file log begin ************\n", log.file);
  std::fprintf(log.file, "Current time: %s\n", now);
  std::fflush(log.file);
}

void Rotate(CMoxLog& log) {
  std::fputs("\n---------------------------------------------------------------------\n",
             log.file);
  std::fprintf(log.file, "Mox: log file's size is %u by ftell().\n", u32(std::ftell(log.file)));
  std::fprintf(log.file,
               "Mox: log file's size is %u bytes and exceeds the maximum size %u bytes, save to "
               "file %u%s\n",
               log.curFileSize, log.maxFileSize, log.curFileNo, log.fileName);
  std::snprintf(log.backupPath, sizeof log.backupPath, "log/%d%s", int(log.curFileNo),
                log.fileName);
  std::fclose(log.file);
  log.file = nullptr;

  std::error_code ec;
  if (std::filesystem::exists(log.backupPath, ec) && std::remove(log.backupPath) != 0) {
    std::fputs("Mox: could not remove old log file.\n", stdout);
  }
  const char* mode = "a";
  if (std::rename(log.filePath, log.backupPath) != 0) {
    std::fputs("Mox: could not rename log file, remove it.\n", stdout);
    if (std::remove(log.filePath) != 0) {
      std::fputs("Mox: both rename and remove log file fail.\n", stdout);
    }
    mode = "w";
  }
  log.file = std::fopen(log.filePath, mode);
  if (log.file == nullptr) {
    std::fputs("Mox: open working log file failed, log system cannot continue!\n", stdout);
    ReportFileError(log.filePath);
    return;
  }
  log.curFileNo = (log.curFileNo + 1) % log.maxFileNum;
  WriteHeader(log);
  log.curFileSize = 0;
}

void WriteToFile(CMoxLog& log, const char* text, u32 length) {
  char prefix[40];
  const int prefixLen = TimePrefix(prefix, sizeof prefix);
  if (std::fwrite(prefix, 1, size_t(prefixLen), log.file) != size_t(prefixLen) ||
      std::fwrite(text, 1, length, log.file) != length || std::fflush(log.file) != 0) {
    ReportFileError("Mox: write working log file");
    std::fclose(log.file);
    log.file = nullptr;
    return;
  }
  log.curFileSize += u32(prefixLen) + length;
  if (log.curFileSize > log.maxFileSize) Rotate(log);
}

void WriteToScreen(CMoxLog& log, const char* text, u32 length, bool shellEcho) {
  {
    std::lock_guard lock(log.sinkLock);
    if (log.sink != nullptr) log.sink(text, length, log.sinkCtx);
  }
  TelnetScreenWrite(text, length, shellEcho);
  if (log.mirrorStderr.load(std::memory_order_relaxed)) std::fwrite(text, 1, length, stderr);
}

// ---- the log task ---------------------------------------------------------------------------
void LogTask(uintptr_t) {
  t_inLogTask = true;
  CMoxLog& log = TheLog();
  MAILBOXID box = log.readEnd;
  for (;;) {
    RecordHead* rec = nullptr;
    u32 got = 0;
    if (!MoxRcvMsg(box, -1, &rec, u32(sizeof rec), &got) || got != sizeof rec) {
      MoxLog(1, "Mox: LogQueOut MoxRcvMsg fail, error:%u\n", u32(errno));
      MoxTaskDelay(10);
      continue;
    }
    if (rec == nullptr) continue;
    if (rec->kind == kKindFlush) {
      std::binary_semaphore* done;
      std::memcpy(&done, TextOf(rec), sizeof done);
      MoxFreeMem(rec);
      done->release();
      continue;
    }
    if (rec->kind == kLogOrdinary && rec->length == 0) {  // the stop record
      MoxFreeMem(rec);
      break;
    }
    {
      std::lock_guard lock(log.counterLock);
      ++log.msgProcessed;
    }
    const bool shellEcho = rec->kind == kKindShellEcho;
    if (shellEcho) rec->kind = kLogAlwaysScreen;
    if (rec->kind != kLogOrdinary && rec->kind != kLogAlwaysScreen) {
      MoxLog(1, "Mox: LogQueOut logType illegal.\n");
      MoxFreeMem(rec);
      continue;
    }
    if (rec->length > kRecordTextMax) {
      MoxLog(1, "Mox: LogQueOut logLen too long.\n");
      MoxFreeMem(rec);
      continue;
    }
    if (rec->toScreen) {
      log.scrnLogNum.fetch_add(1, std::memory_order_relaxed);
      if (log.scrnLogEnable.load(std::memory_order_relaxed) != 0 ||
          rec->kind == kLogAlwaysScreen) {
        WriteToScreen(log, TextOf(rec), rec->length, shellEcho);
      }
    }
    if (rec->toFile) {
      std::lock_guard lock(log.fileLock);
      log.fileLogNum.fetch_add(1, std::memory_order_relaxed);
      if (log.file != nullptr) WriteToFile(log, TextOf(rec), rec->length);
    }
    MoxFreeMem(rec);
  }
  {
    std::lock_guard lock(log.fileLock);
    if (log.file != nullptr) std::fclose(log.file);
    log.file = nullptr;
  }
  // Closed here only when LogSysExit ran on this task. Otherwise LogSysExit closes it once the
  // task has ended: its write of the stop record may still be finishing.
  if (t_closeBoxAtEnd) MoxCloseMailbox(box, box);
  t_closeBoxAtEnd = false;
  MoxTaskRegDel(MoxTaskSelfID());
}

}  // namespace

void LogQuePrintV(LogKind kind, BOOL toScreen, BOOL toFile, const char* format, va_list args) {
  if (!toScreen && !toFile) return;
  if (!TheLog().running.load(std::memory_order_relaxed)) return;
  char text[kFormatBuffer];
  const int n = format != nullptr ? std::vsnprintf(text, sizeof text, format, args) : -1;
  if (n <= 0) {
    std::fputs("Mox: vsprintf() failed in CMoxLog::LogQuePrint().\n", stdout);
    return;
  }
  LogQueWrite(kind, toScreen, toFile, text, std::min<u32>(u32(n), kMoxLogTextMax));
}

void LogQueWrite(LogKind kind, BOOL toScreen, BOOL toFile, const char* text, u32 length) {
  // A record of length 0 is the stop record; nobody else may queue one.
  if ((!toScreen && !toFile) || text == nullptr || length == 0) return;
  CMoxLog& log = TheLog();
  WriterGuard guard(log);
  if (!guard) return;
  if (length > kRecordTextMax) {
    guard.Release();
    std::fputs("Mox: log message too long to output.\n", stdout);
    MoxPrintf(TRUE, TRUE, "Mox: log message too long to output.\n");
    return;
  }
  RecordHead* rec = NewRecord(kind, toScreen, toFile, text, length);
  if (rec == nullptr) {
    guard.Release();
    if (!t_reportingNoBlock) {  // the report needs a block as well
      t_reportingNoBlock = true;
      MoxLog(1, "MoxPrintf: can't get a memory block for message!\n");
      t_reportingNoBlock = false;
    }
    return;
  }
  bool admitted;
  {
    std::lock_guard lock(log.counterLock);
    ++log.msgIncome;
    admitted = log.msgIncome - log.msgProcessed < log.maxMsgWaiting;
    if (!admitted) {
      --log.msgIncome;
      ++log.msgDropped;
    }
  }
  if (!admitted) {
    MoxFreeMem(rec);
    return;
  }
  // The count rule keeps the mailbox from filling up, so the write never waits; should it be full
  // anyway the record is dropped rather than blocking the caller (or the log task itself).
  if (!MoxSndMsg(log.writeEnd, &rec, u32(sizeof rec), 0)) {
    const int err = errno;
    MoxFreeMem(rec);
    {
      std::lock_guard lock(log.counterLock);
      ++log.msgDropped;
      --log.msgIncome;
    }
    std::printf("Mox: send message to mailbox failed in CMoxLog::LogQueWrite(). %d\n", err);
  }
}

BOOL LongDumpEnabled() { return TheLog().longMsgTrcEnable.load(std::memory_order_relaxed); }

LogCounters LogCountersGet() {
  CMoxLog& log = TheLog();
  std::lock_guard lock(log.counterLock);
  return {log.msgIncome, log.msgProcessed, log.msgDropped};
}

}  // namespace mox

using mox::TheLog;

// ---- printing -------------------------------------------------------------------------------
MOX_API void MoxLog(u8 level, const char* format, ...) {
  auto& log = TheLog();
  const BOOL toScreen = level <= log.globScrnLogLevel.load(std::memory_order_relaxed);
  const BOOL toFile = level <= log.globFileLogLevel.load(std::memory_order_relaxed);
  if (!toScreen && !toFile) return;
  va_list args;
  va_start(args, format);
  mox::LogQuePrintV(mox::kLogOrdinary, toScreen, toFile, format, args);
  va_end(args);
}

MOX_API void MoxPrintf(BOOL toScreen, BOOL toFile, const char* format, ...) {
  va_list args;
  va_start(args, format);
  mox::LogQuePrintV(mox::kLogAlwaysScreen, toScreen, toFile, format, args);
  va_end(args);
}

MOX_API void MoxTrcPrintf(BOOL toScreen, BOOL toFile, const char* format, ...) {
  va_list args;
  va_start(args, format);
  mox::LogQuePrintV(mox::kLogOrdinary, toScreen, toFile, format, args);
  va_end(args);
}

MOX_API void MoxDumpPrintf(BOOL toScreen, BOOL toFile, const char* format, ...) {
  va_list args;
  va_start(args, format);
  mox::LogQuePrintV(mox::kLogOrdinary, toScreen, toFile, format, args);
  va_end(args);
}

MOX_API void MoxMsgTrace(BOOL toScreen, BOOL toFile, const char* text, u32 length) {
  mox::LogQueWrite(mox::kLogOrdinary, toScreen, toFile, text, length);
}

MOX_API void TeleCmdEcho(const char* text, u32 length) {
  mox::LogQueWrite(mox::LogKind(mox::kKindShellEcho), TRUE, FALSE, text, length);
}

// ---- thresholds and trace flags -------------------------------------------------------------
MOX_API void MoxSetScrnLogLevel(u16 app, u8 level) {
  if (app == 0) {
    TheLog().globScrnLogLevel = level;
  } else if (CApp* a = mox::AppLookup(app)) {
    a->LogLevelSet(a->FileLogLevel(), level);
  }
}

MOX_API void MoxSetFileLogLevel(u16 app, u8 level) {
  if (app == 0) {
    TheLog().globFileLogLevel = level;
  } else if (CApp* a = mox::AppLookup(app)) {
    a->LogLevelSet(level, a->ScrnLogLevel());
  }
}

MOX_API void MoxSetLogLevel(u16 app, u8 fileLevel, u8 scrnLevel) {
  if (app == 0) {
    TheLog().globFileLogLevel = fileLevel;
    TheLog().globScrnLogLevel = scrnLevel;
  } else if (CApp* a = mox::AppLookup(app)) {
    a->LogLevelSet(fileLevel, scrnLevel);
  }
}

MOX_API void MoxSetScrnTrcFlag(u16 app, u16 flags) {
  if (app == 0) {
    TheLog().globScrnTrcFlag = flags;
  } else if (CApp* a = mox::AppLookup(app)) {
    a->TrcFlagSet(a->FileTrcFlag(), flags);
  }
}

MOX_API void MoxSetFileTrcFlag(u16 app, u16 flags) {
  if (app == 0) {
    TheLog().globFileTrcFlag = flags;
  } else if (CApp* a = mox::AppLookup(app)) {
    a->TrcFlagSet(flags, a->ScrnTrcFlag());
  }
}

MOX_API void MoxSetTrcFlag(u16 app, u16 fileFlags, u16 scrnFlags) {
  if (app == 0) {
    TheLog().globFileTrcFlag = fileFlags;
    TheLog().globScrnTrcFlag = scrnFlags;
  } else if (CApp* a = mox::AppLookup(app)) {
    a->TrcFlagSet(fileFlags, scrnFlags);
  }
}

namespace {
int SetAllTrcFlags(u16 flags) {
  MoxSetTrcFlag(0, flags, flags);
  for (u32 app = 1; app <= MOX_MAX_APP_ID; ++app) {
    if (CApp* a = mox::AppLookup(u16(app))) a->TrcFlagSet(flags, flags);
  }
  return MOX_MAX_APP_ID;
}
}  // namespace

MOX_API int MoxTrcAllOn(void) { return SetAllTrcFlags(TRC_STATE | TRC_MSG | TRC_TIMER); }
MOX_API int MoxTrcAllOff(void) { return SetAllTrcFlags(0); }
MOX_API void MoxSendTrcOn(void) { TheLog().sendTrc = true; }
MOX_API void MoxSendTrcOff(void) { TheLog().sendTrc = false; }
MOX_API void MoxRcvTrcOn(void) { TheLog().rcvTrc = true; }
MOX_API void MoxRcvTrcOff(void) { TheLog().rcvTrc = false; }
MOX_API BOOL MoxSendTrcIsOn(void) { return TheLog().sendTrc.load() ? TRUE : FALSE; }
MOX_API BOOL MoxRcvTrcIsOn(void) { return TheLog().rcvTrc.load() ? TRUE : FALSE; }
MOX_API void MoxStopScrnLog(void) { TheLog().scrnLogEnable = 0; }
MOX_API void MoxResumeScrnLog(void) { TheLog().scrnLogEnable = 1; }
MOX_API u8 MoxGlobScrnLogLevel(void) { return TheLog().globScrnLogLevel.load(); }
MOX_API u8 MoxGlobFileLogLevel(void) { return TheLog().globFileLogLevel.load(); }
MOX_API u16 MoxGlobScrnTrcFlag(void) { return TheLog().globScrnTrcFlag.load(); }
MOX_API u16 MoxGlobFileTrcFlag(void) { return TheLog().globFileTrcFlag.load(); }
MOX_API void MoxMsgDumpSet(BOOL longDump) { TheLog().longMsgTrcEnable = longDump ? 1 : 0; }

// ---- working log file -----------------------------------------------------------------------
MOX_API BOOL MoxOpenLogFile(const char* name, u32 maxSizeKB, u32 maxFiles) {
  if (name == nullptr) return FALSE;
  const size_t len = std::strlen(name);
  if (len == 0 || len > mox::kMaxNameLen) return FALSE;
  auto& log = TheLog();
  std::lock_guard lock(log.fileLock);
  if (log.file != nullptr) return FALSE;
  std::error_code ec;
  std::filesystem::create_directory("log", ec);
  std::memcpy(log.fileName, name, len + 1);
  std::snprintf(log.filePath, sizeof log.filePath, "log/%s", name);
  log.maxFileSize = std::min(maxSizeKB, mox::kMaxFileKB) * 1024;
  log.maxFileNum = std::max<u32>(maxFiles, 1);
  log.curFileNo = 0;
  // An existing working file names the backup it will be saved to on its first line.
  if (FILE* old = std::fopen(log.filePath, "r")) {
    unsigned long number = 0;
    if (std::fscanf(old, "%lu", &number) == 1 && number < log.maxFileNum) {
      log.curFileNo = u32(number);
    }
    std::fclose(old);
  }
  log.file = std::fopen(log.filePath, "a");
  if (log.file == nullptr) {
    mox::ReportFileError(log.filePath);
    return FALSE;
  }
  mox::WriteHeader(log);
  const long pos = std::ftell(log.file);
  log.curFileSize = pos > 0 ? u32(pos) : 0;
  return TRUE;
}

MOX_API BOOL MoxCloseLogFile(void) {
  auto& log = TheLog();
  std::lock_guard lock(log.fileLock);
  if (log.file == nullptr) return FALSE;
  std::fclose(log.file);
  log.file = nullptr;
  return TRUE;
}

MOX_API u32 MoxFileLogNum(void) { return TheLog().fileLogNum.load(); }
MOX_API u32 MoxScrnLogNum(void) { return TheLog().scrnLogNum.load(); }

MOX_API u32 MoxLogFileNo(void) {
  auto& log = TheLog();
  std::lock_guard lock(log.fileLock);
  return log.curFileNo;
}

MOX_API void MoxLogShow(void) {
  auto& log = TheLog();
  char text[1024];
  int n = 0;
  auto add = [&](const char* format, auto... args) {
    if (n < int(sizeof text)) n += std::snprintf(text + n, sizeof text - size_t(n), format, args...);
  };
  {
    std::lock_guard lock(log.fileLock);
    add("logFileOpen=%d, ", log.file != nullptr ? 1 : 0);
    if (log.file != nullptr) {
      add("logFileName=\"%s\", maxFileSize=%d, maxFileNum=%d, curFileNo=%d, ", log.fileName,
          int(log.maxFileSize), int(log.maxFileNum), int(log.curFileNo));
    }
  }
  add("scrnLogEnable=%d, longMsgTrcEnable=%d, ", int(log.scrnLogEnable.load()),
      int(log.longMsgTrcEnable.load()));
  add("globScrnLogLevel=%d, globFileLogLevel=%d, ", int(log.globScrnLogLevel.load()),
      int(log.globFileLogLevel.load()));
  {
    std::lock_guard lock(log.counterLock);
    add("msgIncome=%d, msgProcessed=%d, msgDropped=%d, maxMsgWaiting=%d, ", int(log.msgIncome),
        int(log.msgProcessed), int(log.msgDropped), int(log.maxMsgWaiting));
  }
  add("scrnLogNum=%d, fileLogNum=%d\n", int(log.scrnLogNum.load()), int(log.fileLogNum.load()));
  mox::LogQueWrite(mox::kLogAlwaysScreen, TRUE, FALSE, text,
                   u32(std::min<int>(n, int(sizeof text) - 1)));
}

// ---- life cycle -----------------------------------------------------------------------------
MOX_API BOOL LogSysInit(void) {
  auto& log = TheLog();
  std::lock_guard life(log.lifeLock);
  if (log.running.load()) return FALSE;
  {
    std::lock_guard lock(log.counterLock);
    log.msgIncome = log.msgProcessed = log.msgDropped = 0;
    log.maxMsgWaiting = mox::kQueueDepth;
  }
  log.fileLogNum = 0;
  log.scrnLogNum = 0;
  log.globScrnLogLevel = mox::kDefaultLevel;
  log.globFileLogLevel = mox::kDefaultLevel;
  log.scrnLogEnable = 1;
  log.longMsgTrcEnable = 0;
  const char* mirror = std::getenv("MOX_SCREEN_STDERR");
  log.mirrorStderr = mirror != nullptr && std::strcmp(mirror, "1") == 0;

  if (!MoxCreateMailbox("log", mox::kQueueDepth, u32(sizeof(void*)), &log.readEnd,
                        &log.writeEnd)) {
    return FALSE;
  }
  log.running = true;
  log.task = MoxTaskCreate(mox::LogTask, "MoxLogTask", 250, 409600, 0, 0, &log.taskId);
  if (log.task == nullptr) {
    log.running = false;
    while (log.writers.load() != 0) MoxTaskDelay(1);
    MoxCloseMailbox(log.readEnd, log.writeEnd);
    log.readEnd = log.writeEnd = nullptr;
    return FALSE;
  }
  MoxTaskRegAdd(log.task, log.taskId, "MoxLogTask");
  return TRUE;
}

MOX_API void LogSysExit(void) {
  auto& log = TheLog();
  std::lock_guard life(log.lifeLock);
  if (!log.running.load()) return;
  log.running = false;
  while (log.writers.load() != 0) MoxTaskDelay(1);
  // Everything queued so far is still written; the stop record comes last.
  mox::RecordHead* stop = nullptr;
  while ((stop = mox::NewRecord(mox::kLogOrdinary, FALSE, FALSE, nullptr, 0)) == nullptr) {
    MoxTaskDelay(10);
  }
  if (MoxSndMsg(log.writeEnd, &stop, u32(sizeof stop), -1)) {
    if (mox::t_inLogTask) {
      // Called from a screen sink the task would wait for itself; it ends after this record.
      mox::t_closeBoxAtEnd = true;
    } else {
      while (!MoxTaskWait(log.task, 1000)) {
      }
      MoxCloseMailbox(log.readEnd, log.writeEnd);
    }
  } else {
    MoxFreeMem(stop);
  }
  MoxTaskHandleClose(log.task);
  log.task = nullptr;
  log.taskId = 0;
  log.readEnd = log.writeEnd = nullptr;
}

MOX_API void MoxSetScreenSink(MOXSCREENSINK sink, void* ctx) {
  auto& log = TheLog();
  std::lock_guard lock(log.sinkLock);
  log.sink = sink;
  log.sinkCtx = ctx;
}

MOX_API void MoxLogFlush(void) {
  if (mox::t_inLogTask) return;  // the task cannot wait for itself
  auto& log = TheLog();
  std::binary_semaphore done{0};
  {
    mox::WriterGuard guard(log);
    if (!guard) return;
    std::binary_semaphore* waiter = &done;
    mox::RecordHead* rec =
        mox::NewRecord(mox::kKindFlush, FALSE, FALSE, &waiter, u32(sizeof waiter));
    if (rec == nullptr) return;
    if (!MoxSndMsg(log.writeEnd, &rec, u32(sizeof rec), -1)) {
      MoxFreeMem(rec);
      return;
    }
  }
  done.acquire();
}
