#include "qhclib/eventlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "mox/log.h"
#include "qhclib/protocol.h"

namespace {

// The filter; all zero at start, so nothing is printed until a console switch asks for it.
std::atomic<u32> g_printLevel{0};
std::atomic<u32> g_singleEvent{0};
std::atomic<u32> g_rangeMax{0};
std::atomic<u32> g_rangeMin{0};

const char* NameOf(u32 event) {
  const qhc::EventInfo* info = qhc::FindEvent(event);
  return info ? info->name : "";
}

}  // namespace

bool QhcEventLogWanted(u32 event) {
  if (event == g_singleEvent.load()) return true;
  if (g_rangeMin.load() <= event && event <= g_rangeMax.load()) return true;
  const qhc::EventInfo* info = qhc::FindEvent(event);
  return info != nullptr && info->level <= g_printLevel.load();
}

void QhcEventLog(u32 event, QhcDir dir, const char* format, ...) {
  if (!QhcEventLogWanted(event)) return;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char when[64];
  std::snprintf(when, sizeof when, "%4d/%.2d/%.2d %.2d:%.2d:%.2d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  const char* tag = dir == QhcDir::Send ? "[scoket send]" : dir == QhcDir::Recv ? "[scoket recv]" : " ";
  char text[300];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  MoxPrintf(TRUE, FALSE, "\n%s%s: %s.  %s\n", when, tag, NameOf(event), text);
}

void QhcEventMsg(u32 event, const char* format, ...) {
  if (!QhcEventLogWanted(event)) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  MoxPrintf(TRUE, FALSE, "\n%s\n", text);
}

void QhcPlainLog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  MoxPrintf(TRUE, FALSE, "%s", text);
}

MOX_API void prt(void) { g_printLevel = 2; }
MOX_API void prtlevel(u32 level) { g_printLevel = level; }
MOX_API void prtid(u32 event) { g_singleEvent = event; }
MOX_API void prtrange(u32 maxEvent, u32 minEvent) {
  g_rangeMax = maxEvent;
  g_rangeMin = minEvent;
}
MOX_API void stopprt(void) {
  g_printLevel = 0;
  g_singleEvent = 0;
  g_rangeMax = 0;
  g_rangeMin = 0;
}
