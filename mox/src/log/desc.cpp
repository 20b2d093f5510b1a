// Event and application descriptions, message dumps and the small printing commands.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/log_internal.h"
#include "mox/app.h"
#include "mox/log.h"
#include "mox/mem.h"

namespace mox {
namespace {

constexpr u32 kEventSlots = 65535;  // 0..65534; 0xFFFF names no event
constexpr u32 kDumpContent = 160;
constexpr u32 kLongDumpContent = 1136;
constexpr int kDumpBufferMax = 6000;
constexpr const char* kVersion = "MOX.1.8.0.20140303";

struct Descriptions {
  std::mutex lock;
  char* events[kEventSlots] = {};
  char* apps[MOX_MAX_APP_ID] = {};
};

// Never destroyed: lookups may race with process exit.
Descriptions& TheDescriptions() {
  static Descriptions* d = new Descriptions;
  return *d;
}

char* PoolCopy(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(MoxAllocMem(u32(n + 1)));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Replaces a slot under the lock; the old text is given back outside it.
void ReplaceSlot(char*& slot, const char* text) {
  char* copy = PoolCopy(text);
  char* old;
  {
    std::lock_guard lock(TheDescriptions().lock);
    old = slot;
    slot = copy;
  }
  MoxFreeMem(old);
}

// Appends to a bounded buffer; output that does not fit is cut, the buffer stays terminated.
class BoundedText {
 public:
  BoundedText(char* buf, int size) : m_buf(buf), m_size(size) { m_buf[0] = '\0'; }
  void Put(const char* text) { Format("%s", text); }
  __attribute__((format(printf, 2, 3))) void Format(const char* format, ...) {
    if (m_len >= m_size - 1) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(m_buf + m_len, size_t(m_size - m_len), format, args);
    va_end(args);
    if (n > 0) m_len = std::min(m_len + n, m_size - 1);
  }
  int Length() const { return m_len; }

 private:
  char* m_buf;
  int m_size;
  int m_len = 0;
};

char Printable(u8 b) { return b <= 32 || b >= 127 ? '.' : char(b); }

std::atomic<u32> g_dumpSeq{0};

}  // namespace

void RegisterSystemEvents() {
  static const struct {
    u16 event;
    const char* name;
  } kSystemEvents[] = {
      {MOX_CONFIRM, "MOX_CONFIRM"},
      {MOX_POWERON, "MOX_POWERON"},
      {MOX_SWITCHMASTER, "MOX_SWITCHMASTER"},
      {MOX_SWITCHSLAVE, "MOX_SWITCHSLAVE"},
      {MOX_OVERFLOW, "MOX_OVERFLOW"},
      {MOX_EXCEPTION_IND, "MOX_EXCEPTION_IND"},
      {MOX_INSNOTEXIST, "MOX_INSNOTEXIST"},
      {MOX_DISCONNECT, "MOX_DISCONNECT"},
      {MOX_BROADCASTACK, "MOX_BROADCASTACK"},
      {MOX_NODECLOSE, "MOX_NODECLOSE"},
      {MOX_NETBRAECHO, "MOX_NETBRAECHO"},
      {MOX_NETBRAECHOACK, "MOX_NETBRAECHOACK"},
      {MOX_QUIT, "MOX_QUIT"},
      {MOX_NETSTATEST, "MOX_NETSTATEST"},
      {MOX_NETSTATESTACK, "MOX_NETSTATESTACK"},
      {MOX_APPCONN_ACK, "MOX_APPCONN_ACK"},
  };
  for (const auto& e : kSystemEvents) MoxAddEventDesc(e.name, e.event);
}

void FreeDescriptions() {
  Descriptions& d = TheDescriptions();
  std::lock_guard lock(d.lock);
  for (char*& slot : d.events) {
    MoxFreeMem(slot);
    slot = nullptr;
  }
  for (char*& slot : d.apps) {
    MoxFreeMem(slot);
    slot = nullptr;
  }
}

void TraceMessage(BOOL toScreen, BOOL toFile, const char* text, const ::CMessage* msg) {
  if (!toScreen && !toFile) return;
  char buf[kDumpBufferMax];
  u32 n = text != nullptr ? u32(std::min<size_t>(std::strlen(text), kMoxLogTextMax)) : 0;
  if (n != 0) std::memcpy(buf, text, n);
  if (msg != nullptr && n < sizeof buf - 1) n += u32(MsgDump2Buf(buf + n, int(sizeof buf - n), msg));
  MoxMsgTrace(toScreen, toFile, buf, n);
}

}  // namespace mox

// ---- descriptions ---------------------------------------------------------------------------
MOX_API void MoxAddEventDesc(const char* name, u16 event) {
  if (event >= mox::kEventSlots) return;
  mox::ReplaceSlot(mox::TheDescriptions().events[event], name);
}

MOX_API const char* MoxEventDesc(u16 event) {
  if (event >= mox::kEventSlots) return nullptr;
  auto& d = mox::TheDescriptions();
  std::lock_guard lock(d.lock);
  return d.events[event];
}

MOX_API void MoxEventDescShow(u16 event) {
  auto& d = mox::TheDescriptions();
  std::unique_lock lock(d.lock);
  const char* name = event < mox::kEventSlots ? d.events[event] : nullptr;
  if (name == nullptr) {
    lock.unlock();
    MoxPrintf(TRUE, FALSE, "Event %4d not exist\n", event);
    return;
  }
  // Formatted under the lock so a concurrent replacement cannot free the name meanwhile.
  MoxPrintf(TRUE, FALSE, "Event %4d: %s\n", event, name);
}

MOX_API void MoxAppDescAdd(u16 app, const char* text) {
  if (app == 0 || app > MOX_MAX_APP_ID) return;
  mox::ReplaceSlot(mox::TheDescriptions().apps[app - 1], text);
}

MOX_API const char* MoxAppDesc(u16 app) {
  if (app == 0 || app > MOX_MAX_APP_ID) return nullptr;
  auto& d = mox::TheDescriptions();
  std::lock_guard lock(d.lock);
  return d.apps[app - 1];
}

// ---- message dump ---------------------------------------------------------------------------
MOX_API int MsgDump2Buf(char* buffer, int size, const CMessage* msg) {
  if (size > mox::kDumpBufferMax) {
    MoxLog(1, "Mox: MsgDump2Buf bufLen too long.\n");
    return 0;
  }
  if (buffer == nullptr || size <= 0 || msg == nullptr) return 0;
  const int seq = int(mox::g_dumpSeq.fetch_add(1, std::memory_order_relaxed) + 1);
  mox::BoundedText out(buffer, size);

  if (msg->dstAlias != nullptr && msg->dstAliasLen != 0) {
    out.Format("Message Seq=%d dst: Node=%d App=%d InstAlias=0x", seq, int(msg->dstnode),
               MoxAppOf(msg->dstid));
    for (u8 i = 0; i < msg->dstAliasLen; ++i) out.Format("%02x", msg->dstAlias[i]);
    out.Put("\n");
  } else {
    out.Format("Message Seq=%d dst: Node=%d App=%d Ins=%d\n", seq, int(msg->dstnode),
               MoxAppOf(msg->dstid), MoxInsOf(msg->dstid));
  }
  {
    auto& d = mox::TheDescriptions();
    std::lock_guard lock(d.lock);
    const char* name = msg->event < mox::kEventSlots ? d.events[msg->event] : nullptr;
    out.Format("event: %s eventid=%d length=%d\n", name != nullptr ? name : "(null)", msg->event,
               msg->length);
  }
  out.Format("source: Node=%d App=%d Ins=%d\n", int(msg->srcnode), MoxAppOf(msg->srcid),
             MoxInsOf(msg->srcid));

  const u32 limit = mox::LongDumpEnabled() ? mox::kLongDumpContent : mox::kDumpContent;
  const u32 shown = msg->content != nullptr ? std::min<u32>(msg->length, limit) : 0;
  const u8* bytes = msg->content;
  auto chars = [&](u32 from, u32 to) {
    char row[17];
    for (u32 i = from; i < to; ++i) row[i - from] = mox::Printable(bytes[i]);
    row[to - from] = '\0';
    out.Put(";   ");
    out.Put(row);
  };
  for (u32 i = 0; i < shown; ++i) {
    if (i % 16 == 0) out.Format("%4xh: ", i);
    out.Format("%.2X ", bytes[i]);
    if (i % 16 == 15) {
      chars(i - 15, i + 1);
      out.Put("\n");
    }
  }
  if (const u32 rest = shown % 16; rest != 0) {
    for (u32 i = rest; i < 16; ++i) out.Put("   ");
    chars(shown - rest, shown);
  }
  out.Put(shown != 0 ? "\n\n" : "\n");
  return out.Length();
}

// ---- small commands -------------------------------------------------------------------------
MOX_API void MoxCat(const char* path) {
  FILE* f = (path != nullptr && std::strlen(path) < 200) ? std::fopen(path, "r") : nullptr;
  if (f == nullptr) {
    MoxPrintf(TRUE, FALSE, "Mox: open file %s failed.\n", path != nullptr ? path : "(null)");
    return;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) MoxPrintf(TRUE, FALSE, "%s", line);
  std::fclose(f);
}

MOX_API void moxver(void) {
  MoxPrintf(TRUE, FALSE, "Mox version: %s  compile time: %s %s\n", mox::kVersion, __DATE__,
            __TIME__);
}
