// What the debug shell knows about the arguments of the functions it calls: the shell cannot see
// a C signature, so the exported functions that take pointers are listed here with what each
// pointer must be. A call whose pointer would fault or scribble is refused before it is made.
#include <fcntl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "mox/app.h"
#include "mox/node.h"
#include "mox/os.h"
#include "mox/socks5.h"
#include "mox/telnet.h"
#include "mox/timer.h"
#include "mox/wire.h"

namespace {

enum class Kind : u8 {
  kText,     // NUL-terminated text
  kIn,       // memory the function reads
  kOut,      // memory the function writes
  kObject,   // a platform object or code: the shell has no way to check one, only 0 passes
  kFormat,   // printf format: a text, and the arguments after it as its conversions ask
};

// Width of an argument that gives a byte count, as the function reads it.
enum class Width : u8 { kNone, kU8, kU16, kU32, kInt };

struct PointerArg {
  const char* function;
  u8 arg;           // 1-based
  Kind kind;
  bool nullOk;      // 0 is passed on (the function takes null)
  u32 size = 0;     // bytes, for kIn / kOut without a size argument
  u8 sizeArg = 0;   // 1-based argument that holds the count
  Width width = Width::kNone;
  u8 unit = 1;      // bytes per counted element
};

constexpr PointerArg TextOrNull(const char* f, u8 arg) { return {f, arg, Kind::kText, true}; }
constexpr PointerArg Format(const char* f, u8 arg) { return {f, arg, Kind::kFormat, false}; }
constexpr PointerArg In(const char* f, u8 arg, u32 size, bool nullOk) {
  return {f, arg, Kind::kIn, nullOk, size};
}
constexpr PointerArg Out(const char* f, u8 arg, u32 size, bool nullOk) {
  return {f, arg, Kind::kOut, nullOk, size};
}
// A count of 0 reads or writes nothing, so any pointer passes then.
constexpr PointerArg InCount(const char* f, u8 arg, u8 sizeArg, Width w, u8 unit = 1) {
  return {f, arg, Kind::kIn, false, 0, sizeArg, w, unit};
}
constexpr PointerArg OutCount(const char* f, u8 arg, u8 sizeArg, Width w, u8 unit = 1) {
  return {f, arg, Kind::kOut, false, 0, sizeArg, w, unit};
}
constexpr PointerArg Object(const char* f, u8 arg, bool nullOk) {
  return {f, arg, Kind::kObject, nullOk};
}

constexpr u32 kPtr = sizeof(void*);
constexpr u32 kDevSearchInfo = 384;  // TDevSearchInfo of the search library
constexpr u32 kNetParam = 98;        // the network record the search functions send

// Every exported function of the platform, the search library and the tool's console commands
// that takes a pointer (the console commands take numbers only). Arguments not listed are numbers.
constexpr PointerArg kPointerArgs[] = {
    // log.h
    Format("MoxLog", 2),
    Format("MoxPrintf", 3),
    Format("MoxTrcPrintf", 3),
    Format("MoxDumpPrintf", 3),
    InCount("MoxMsgTrace", 3, 4, Width::kU32),
    InCount("TeleCmdEcho", 1, 2, Width::kU32),
    TextOrNull("MoxOpenLogFile", 1),
    TextOrNull("MoxAddEventDesc", 1),
    TextOrNull("MoxAppDescAdd", 2),
    TextOrNull("MoxCat", 1),
    OutCount("MsgDump2Buf", 1, 2, Width::kInt),
    Object("MsgDump2Buf", 3, true),  // a message carries pointers of its own
    Object("MoxSetScreenSink", 1, true),
    // mem.h
    Object("MoxFreeMem", 1, true),
    // app.h
    InCount("MoxAliasHash", 1, 2, Width::kU8),
    TextOrNull("MoxInit", 3),
    InCount("MoxPost", 3, 4, Width::kU16),
    InCount("MoxPostMsg", 3, 4, Width::kU16),
    InCount("MoxPostAlias", 1, 2, Width::kU8),
    InCount("MoxPostAlias", 6, 7, Width::kU16),
    InCount("MoxPostMsgAlias", 1, 2, Width::kU8),
    InCount("MoxPostMsgAlias", 6, 7, Width::kU16),
    InCount("MoxSend", 3, 4, Width::kU16),
    OutCount("MoxSend", 8, 9, Width::kU16),
    Out("MoxSend", 10, sizeof(u16), true),
    InCount("MoxSendAlias", 1, 2, Width::kU8),
    InCount("MoxSendAlias", 6, 7, Width::kU16),
    OutCount("MoxSendAlias", 10, 11, Width::kU16),
    Out("MoxSendAlias", 12, sizeof(u16), true),
    Out("MoxGetAppPriority", 2, 1, true),
    // agent.h
    Out("MoxAgentResult", 1, sizeof(u32), true),
    Out("MoxAgentResult", 2, sizeof(u32), true),
    // node.h
    Object("MoxCreateTcpNode", 4, true),
    Out("MoxConnectTcpNode", 6, sizeof(u32), true),
    Out("MoxConnectTcpNodeEx", 6, sizeof(u32), true),
    Out("MoxGetNodeAddr", 2, sizeof(TMoxNodeAddr), true),
    InCount("MoxPostRaw", 2, 3, Width::kU32),
    InCount("MoxSockSend", 2, 3, Width::kU32),
    OutCount("MoxSockRecv", 2, 3, Width::kU32),
    Out("MoxSockRecv", 4, sizeof(u32), true),
    Out("MoxNodeStats", 1, sizeof(TMoxNodeStats), true),
    // os.h: tasks, semaphores, mailboxes
    Object("MoxTaskCreate", 1, true),
    TextOrNull("MoxTaskCreate", 2),
    Out("MoxTaskCreate", 7, sizeof(u32), true),
    Object("MoxTaskTerminate", 1, true),
    Object("MoxTaskSetPriority", 1, true),
    Object("MoxTaskGetPriority", 1, true),
    Out("MoxTaskGetPriority", 2, 1, true),
    Object("MoxTaskSetAffinity", 1, true),
    Object("MoxTaskSuspend", 1, false),  // null is the calling task: the shell would stop for good
    Object("MoxTaskResume", 1, true),
    Object("MoxTaskHandleVerify", 1, true),
    Object("MoxTaskWait", 1, true),
    Object("MoxTaskHandleClose", 1, true),
    Object("MoxTaskRegAdd", 1, true),
    TextOrNull("MoxTaskRegAdd", 3),
    Object("MoxTaskRegWalk", 1, true),
    Out("MoxSemBCreate", 1, kPtr, true),
    Out("MoxSemCCreate", 1, kPtr, true),
    Object("MoxSemTake", 1, true),
    Object("MoxSemTakeByTime", 1, true),
    Object("MoxSemGive", 1, true),
    Object("MoxSemDelete", 1, true),
    TextOrNull("MoxCreateMailbox", 1),
    Out("MoxCreateMailbox", 4, kPtr, true),
    Out("MoxCreateMailbox", 5, kPtr, true),
    Object("MoxCloseMailbox", 1, true),
    Object("MoxCloseMailbox", 2, true),
    Object("MoxSndMsg", 1, true),
    InCount("MoxSndMsg", 2, 3, Width::kU32),
    Object("MoxRcvMsg", 1, true),
    OutCount("MoxRcvMsg", 3, 4, Width::kU32),
    Out("MoxRcvMsg", 5, sizeof(u32), true),
    Object("MoxMBAvailMsgs", 1, true),
    // os.h: time, sockets, serial ports, system information
    Out("MoxGetTimeInfo", 1, sizeof(TMoxTimeInfo), true),
    In("MoxSetTimeInfo", 1, sizeof(TMoxTimeInfo), true),
    InCount("SockSend", 2, 3, Width::kU32),
    OutCount("SockRecv", 2, 3, Width::kU32),
    Out("SockRecv", 4, sizeof(u32), true),
    OutCount("MoxAddrListGet", 1, 2, Width::kU16, sizeof(u32)),
    TextOrNull("MoxPton", 2),
    Out("MoxPton", 3, 16, true),  // room for either family
    In("MoxNtop", 2, 16, true),
    OutCount("MoxNtop", 3, 4, Width::kU32),
    Object("MoxGetEthernetAdapterInfo", 2, true),  // no size is defined for the record
    Object("MoxGetEthernetAdapterInfoAll", 1, true),
    OutCount("MoxSerialRead", 2, 3, Width::kU32),
    Out("MoxSerialRead", 4, sizeof(u32), true),
    InCount("MoxSerialWrite", 2, 3, Width::kU32),
    Out("MoxSerialWrite", 4, sizeof(u32), true),
    Out("MoxGetCommState", 2, sizeof(termios), true),
    In("MoxSetCommState", 2, sizeof(termios), true),
    Out("MoxGetCommTimeouts", 2, sizeof(TMoxCommTimeouts), true),
    In("MoxSetCommTimeouts", 2, sizeof(TMoxCommTimeouts), true),
    Out("MoxClearCommError", 2, sizeof(u32), true),
    Out("MoxClearCommError", 3, sizeof(u32), true),
    Out("MoxGetCpuInfo", 1, 1, true),
    Out("MoxGetMemInfo", 1, sizeof(TMoxMemInfo), true),
    TextOrNull("MoxGetDiskInfo", 1),
    Out("MoxGetDiskInfo", 2, sizeof(TMoxDiskInfo), true),
    // socks5.h
    In("MoxConnectToSock5Proxy", 1, sizeof(TMoxSock5Proxy), true),
    In("MoxConnectTcpNodeThroughSock5Proxy", 1, sizeof(TMoxSock5Proxy), true),
    Out("MoxConnectTcpNodeThroughSock5Proxy", 7, sizeof(u32), true),
    Out("MoxUdpAssociateThroughSock5Proxy", 4, sizeof(u32), true),
    Out("MoxUdpAssociateThroughSock5Proxy", 5, sizeof(u16), true),
    // telnet.h
    TextOrNull("MoxTelAuthor", 1),
    TextOrNull("MoxTelAuthor", 2),
    {"CheckAuthorization", 1, Kind::kIn, true, 0, 2, Width::kU32},
    {"CmdParse", 1, Kind::kIn, true, 0, 2, Width::kU32},
    TextOrNull("RunCmd", 1),
    TextOrNull("WordParse", 1),
    TextOrNull("TelePrint", 1),
    TextOrNull("MoxSetPrompt", 1),
    TextOrNull("MoxRegistModule", 1),
    // timer.h
    Out("MoxTimerStats", 1, sizeof(TMoxTimerStats), true),
    // wire.h
    Object("MsgHton", 1, true),
    Object("MsgNtoh", 1, true),
    Object("MsgIdChange", 1, true),
    In("MoxWireEncodeHeader", 1, sizeof(CMessage), false),  // the header fields only
    Out("MoxWireEncodeHeader", 2, kMoxWireHeader, false),
    In("MoxWireDecodeHeader", 1, kMoxWireHeader, false),
    Out("MoxWireDecodeHeader", 2, sizeof(CMessage), false),
    Out("MoxWireEncodeRawHeader", 2, kMoxRawHeader, false),
    // the search library
    Object("SetMsgAckCB", 1, true),
    In("SendNetPrmMsg", 2, 6, true),
    In("SendNetPrmMsg", 3, 32, true),
    TextOrNull("SendNetPrmMsg", 4),
    TextOrNull("SendNetPrmMsg", 5),
    Out("SendNetPrmMsg", 6, kNetParam, true),
    In("SendNetPrmMsgS", 1, kDevSearchInfo, true),
    TextOrNull("SendNetPrmMsgS", 2),
    TextOrNull("SendNetPrmMsgS", 3),
    Out("SendNetPrmMsgS", 4, kNetParam, true),
    In("SendRebootMsg", 2, 6, true),
    In("SendRebootMsg", 3, 32, true),
    TextOrNull("SendRebootMsg", 4),
    TextOrNull("SendRebootMsg", 5),
};

constexpr size_t kTextMax = 4096;         // a text given by address ends within this
constexpr size_t kCheckMax = 1u << 20;    // larger memory is not vouched for
constexpr uintptr_t kPage = 4096;

// Memory of this process read through a pipe: the kernel answers EFAULT where a plain read
// would crash. Raw system calls, so that sanitizers do not check what only the kernel touches.
class Probe {
 public:
  Probe() = default;
  ~Probe() {
    if (m_fd[0] >= 0) close(m_fd[0]);
    if (m_fd[1] >= 0) close(m_fd[1]);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Copies n bytes at addr (n <= kPage) into out; false when any of them cannot be read.
  bool Copy(uintptr_t addr, size_t n, char* out) {
    if (m_fd[0] < 0 && pipe2(m_fd, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const long wrote = syscall(SYS_write, m_fd[1], reinterpret_cast<const void*>(addr), n);
    const size_t got = wrote > 0 ? size_t(wrote) : 0;
    size_t read = 0;
    while (read < got) {
      const long r = syscall(SYS_read, m_fd[0], out + read, got - read);
      if (r <= 0) return false;
      read += size_t(r);
    }
    return got == n;
  }

  bool Readable(uintptr_t addr, size_t n) {
    if (addr + n < addr || n > kCheckMax) return false;
    char scratch[kPage];
    for (size_t done = 0; done < n;) {
      const uintptr_t at = addr + done;
      const size_t chunk = std::min<size_t>(n - done, kPage - at % kPage);
      if (!Copy(at, chunk, scratch)) return false;
      done += chunk;
    }
    return true;
  }

  // The text at addr when it ends within kTextMax bytes.
  bool Text(uintptr_t addr, std::string* text) {
    text->clear();
    char chunkText[kPage];
    while (text->size() < kTextMax) {
      const uintptr_t at = addr + text->size();
      if (at < addr) return false;
      const size_t chunk = std::min<size_t>(kTextMax - text->size(), kPage - at % kPage);
      if (!Copy(at, chunk, chunkText)) return false;
      if (const void* nul = std::memchr(chunkText, 0, chunk)) {
        text->append(chunkText, size_t(static_cast<const char*>(nul) - chunkText));
        return true;
      }
      text->append(chunkText, chunk);
    }
    return false;
  }

 private:
  int m_fd[2] = {-1, -1};
};

// Writable memory according to the process's own map; nothing is written to find out.
bool Writable(uintptr_t addr, size_t n) {
  if (addr + n < addr || n > kCheckMax) return false;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  uintptr_t covered = addr;
  const uintptr_t end = addr + n;
  char line[512];
  while (covered < end && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (to <= covered) continue;
    if (from > covered || perms[0] != 'r' || perms[1] != 'w') break;
    covered = to;
  }
  std::fclose(maps);
  return covered >= end;
}

u64 CountOf(const PointerArg& p, const intptr_t* slots) {
  const intptr_t v = slots[p.sizeArg - 1];
  switch (p.width) {
    case Width::kU8: return u8(v);
    case Width::kU16: return u16(v);
    case Width::kU32: return u32(v);
    case Width::kInt: return int(v) > 0 ? u64(int(v)) : 0;
    case Width::kNone: break;
  }
  return 0;
}

std::string Refusal(int arg, const std::string& name, const char* what) {
  char text[200];
  std::snprintf(text, sizeof text, "argument %d of '%s' %s\n", arg, name.c_str(), what);
  return text;
}

// The word of the command line that a value points at, if any: its text lives in the command,
// and as memory it is only as large as the word.
const std::string* WordAt(const mox::ShellCommand& cmd, intptr_t value) {
  for (int i = 1; i <= cmd.argc; ++i) {
    if (value == reinterpret_cast<intptr_t>(cmd.words[i].c_str())) return &cmd.words[i];
  }
  return nullptr;
}

bool TextOk(const mox::ShellCommand& cmd, Probe& probe, intptr_t value, std::string* text) {
  if (const std::string* word = WordAt(cmd, value)) {
    *text = *word;
    return true;
  }
  return probe.Text(uintptr_t(value), text);
}

// The conversions of a printf format, checked against the values that follow it (first at
// slot `next`, 0-based). "" when fine.
std::string CheckFormat(const mox::ShellCommand& cmd, Probe& probe, const intptr_t* slots,
                        std::string_view format, int formatArg) {
  const std::string& name = cmd.name();
  const std::string bad = Refusal(formatArg, name, "is not a format the shell can pass");
  int next = formatArg;  // 0-based slot of the next value
  const auto take = [&]() -> int { return next < mox::kShellCallSlots ? next++ : -1; };
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i < format.size() && format[i] == '%') continue;
    // Flags, width, precision and length; a value that '*' asks for is a number.
    while (i < format.size() && std::strchr("-+ #0'I", format[i]) != nullptr) ++i;
    if (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
      if (i < format.size() && format[i] == '$') return bad;  // positions: not followed here
    } else if (i < format.size() && format[i] == '*') {
      if (take() < 0) return bad;
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        if (take() < 0) return bad;
        ++i;
      }
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
    }
    bool wide = false;
    while (i < format.size() && std::strchr("hlLqjzZt", format[i]) != nullptr) {
      wide = wide || format[i] == 'l';
      ++i;
    }
    if (i >= format.size()) return bad;
    const char conversion = format[i];
    if (conversion == 'm') continue;  // the error text, no value
    if (std::strchr("diouxXcpeEfFgGaA", conversion) != nullptr) {
      if (take() < 0) return bad;
      continue;
    }
    // %n writes, wide texts end in four zero bytes, the unknown is unknown.
    if (conversion != 's' || wide) return bad;
    const int slot = take();
    if (slot < 0) return bad;
    std::string ignored;
    if (!TextOk(cmd, probe, slots[slot], &ignored)) {
      return Refusal(slot + 1, name, "must be a text");
    }
  }
  return "";
}

}  // namespace

namespace mox {

std::string ShellCallRefusal(const ShellCommand& cmd, const intptr_t* slots) {
  const std::string& name = cmd.name();
  Probe probe;
  for (const PointerArg& p : kPointerArgs) {
    if (name != p.function) continue;
    const intptr_t value = slots[p.arg - 1];
    if (value == 0 && p.nullOk) continue;
    switch (p.kind) {
      case Kind::kObject:
        return Refusal(p.arg, name,
                       p.nullOk ? "must be 0 in the shell" : "cannot be given in the shell");
      case Kind::kText: {
        std::string text;
        if (!TextOk(cmd, probe, value, &text)) return Refusal(p.arg, name, "must be a text");
        break;
      }
      case Kind::kFormat: {
        std::string format;
        if (!TextOk(cmd, probe, value, &format)) return Refusal(p.arg, name, "must be a text");
        if (std::string refusal = CheckFormat(cmd, probe, slots, format, p.arg); !refusal.empty()) {
          return refusal;
        }
        break;
      }
      case Kind::kIn:
      case Kind::kOut: {
        const u64 bytes = p.sizeArg != 0 ? CountOf(p, slots) * p.unit : p.size;
        if (bytes == 0) break;
        const bool in = p.kind == Kind::kIn;
        const char* what = in ? "must be readable memory" : "must be writable memory";
        if (const std::string* word = WordAt(cmd, value)) {
          // A word's text and its terminating NUL, nothing beyond.
          if (bytes > word->size() + 1) return Refusal(p.arg, name, what);
          break;
        }
        const bool ok = bytes <= kCheckMax &&
                        (in ? probe.Readable(uintptr_t(value), size_t(bytes))
                            : Writable(uintptr_t(value), size_t(bytes)));
        if (!ok) return Refusal(p.arg, name, what);
        break;
      }
    }
  }
  return "";
}

}  // namespace mox
