// The debug shell task "MoxTeleDaemon": telnet connections, login, command calls by name.
//
// One logged-in session at a time, and beside it up to kMaxWaiting connections that are logging
// in. Only the shell task touches the connections; the log task writes screen output to the
// session's socket. Nothing here sleeps: pauses (after the banner, after a failed password,
// before closing on "bye") are deadlines of the poll loop, so one connection never holds up
// another.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log_internal.h"
#include "mox/log.h"
#include "mox/os.h"
#include "mox/telnet.h"

extern char** environ;

namespace {

constexpr u16 kFirstPort = 2500;
constexpr u16 kLastPort = 7999;
constexpr u32 kMaxCredential = 19;
constexpr u32 kMaxPrompt = 21;
constexpr int kMaxModules = 200;
constexpr u64 kConnectPauseMs = 1000;
constexpr u64 kByePauseMs = 500;
constexpr int kWriteWaitMs = 200;  // a session that does not read loses output after this
// After a failed password the next login answer is read only after a pause that doubles from
// the first to the longest, counted per connection and over all connections (so that opening
// new connections does not help a guesser). A successful login ends it; the count over all
// connections is also forgotten after a quiet spell twice the longest pause.
constexpr u64 kBackoffFirstMs = 1000;
constexpr u64 kBackoffMaxMs = 30000;
constexpr u64 kBackoffForgetMs = 2 * kBackoffMaxMs;
constexpr u64 kLoginTimeoutMs = 60000;
constexpr size_t kMaxWaiting = 8;  // connections logging in beside the session

const char kVersion[] = "MOX.1.8.0.20140303";

struct Conn {
  int fd = -1;
  char peer[INET_ADDRSTRLEN + 8] = "?";  // address:port, for the log
  int state = 1;                          // 1 user name, 2 password, 3 logged in
  bool userMatched = false;
  mox::TelnetInput input;
  std::string unread;      // read while the connection was put on hold; fed when it ends
  u64 loginDeadline = 0;
  u64 holdUntil = 0;       // no login input is taken before
  bool promptDue = true;   // the prompt is shown when the hold ends
  u32 failures = 0;
  u64 closeAt = 0;         // after "bye"
  bool broken = false;     // does not take what it is sent
  bool closed = false;
};

struct Shell {
  // Guards `client` against the log task, which writes screen output to it.
  std::mutex clientLock;
  int client = -1;  // the session's socket
  int server = -1;
  std::atomic<int> port{-1};
  std::atomic<int> loginState{1};

  std::mutex configLock;  // credentials, prompt, modules, listen address
  // NUL-padded to the whole field: the comparison reads all of it.
  char user[kMaxCredential + 1] = {};
  char password[kMaxCredential + 1] = {};
  size_t userLen = 0;
  size_t passwordLen = 0;
  bool credentialsSet = false;  // by MoxTelAuthor; the environment is not consulted then
  bool listenAll = false;
  char prompt[kMaxPrompt + 1] = {};
  void* modules[kMaxModules] = {};
  int moduleCount = 0;

  // The shell task's own.
  std::unique_ptr<Conn> session;
  std::vector<std::unique_ptr<Conn>> waiting;
  std::vector<std::unique_ptr<Conn>> retired;  // replaced sessions, freed at the end of a round
  u32 failures = 0;  // failed passwords over all connections since the last login
  u64 lastFailure = 0;
  u64 holdUntil = 0;  // no connection's login input is taken before
  u64 loginTimeoutMs = kLoginTimeoutMs;

  int wakeFd = -1;
  std::atomic<bool> stop{false};
  TASKHANDLE task = nullptr;
  u32 taskId = 0;
  pid_t window = -1;
};

Shell& TheShell() {
  static Shell* shell = new Shell;
  return *shell;
}

// The connection whose input the shell task is handling; null on every other thread.
thread_local Conn* t_current = nullptr;

u64 NowMs() {
  return u64(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count());
}

bool EnvFlag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Listening socket of the shell on the chosen address; -1 when the port is taken.
int ListenOn(u16 port, bool all) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(all ? INADDR_ANY : INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ListenFirstFree(bool all, u16* port) {
  for (u32 p = kFirstPort; p <= kLastPort; ++p) {
    const int fd = ListenOn(u16(p), all);
    if (fd >= 0) {
      *port = u16(p);
      return fd;
    }
  }
  return -1;
}

// Screen text goes out with every "\n" as "\n\r".
std::string ScreenText(const char* text, size_t length) {
  std::string out;
  out.reserve(length + 16);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(text[i]);
    if (text[i] == '\n') out.push_back('\r');
  }
  return out;
}

// Writes to the session; gives up on a session that stops reading. Call with clientLock held.
bool WriteClient(Shell& s, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(s.client, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      length -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{s.client, POLLOUT, 0};
      if (poll(&p, 1, kWriteWaitMs) > 0) continue;
    }
    return false;
  }
  return true;
}

bool WriteText(Shell& s, const char* text, size_t length) {
  const std::string out = ScreenText(text, length);
  std::lock_guard lock(s.clientLock);
  if (s.client < 0) return false;
  return WriteClient(s, out.data(), out.size());
}

// Straight to a connection that is logging in: its dialogue is its own, not screen output. A
// connection that does not take the few bytes of a login is given up, never waited for.
void WriteRaw(Conn& c, const char* data, size_t length) {
  while (!c.closed && !c.broken && length > 0) {
    const ssize_t n = send(c.fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      length -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      c.broken = true;
    }
  }
}

void WriteDirect(Conn& c, const char* text, size_t length) {
  const std::string out = ScreenText(text, length);
  WriteRaw(c, out.data(), out.size());
}

bool IsSession(const Shell& s, const Conn& c) { return s.session.get() == &c; }

// Shell output for one connection: the session's goes through the log queue, in order with the
// output of the commands it runs; a login's straight to its socket.
void Say(Shell& s, Conn& c, const char* text, size_t length) {
  if (IsSession(s, c)) {
    TeleCmdEcho(text, u32(length));
  } else {
    WriteDirect(c, text, length);
  }
}

void Say(Shell& s, Conn& c, const char* text) { Say(s, c, text, std::strlen(text)); }

void Publish(Shell& s) {
  int state = 1;
  if (s.session != nullptr && !s.session->closed) {
    state = 3;
  } else {
    for (auto it = s.waiting.rbegin(); it != s.waiting.rend(); ++it) {
      if (!(*it)->closed) {
        state = (*it)->state;
        break;
      }
    }
  }
  s.loginState = state;
}

void Close(Shell& s, Conn& c) {
  if (c.closed) return;
  c.closed = true;
  c.unread.clear();
  if (IsSession(s, c)) {
    std::lock_guard lock(s.clientLock);
    s.client = -1;
  }
  // Logged out before the peer can see the close.
  Publish(s);
  close(c.fd);
}

void Reap(Shell& s) {
  std::erase_if(s.waiting, [](const std::unique_ptr<Conn>& c) { return c->closed; });
  if (s.session != nullptr && s.session->closed) s.session.reset();
  s.retired.clear();
}

// Compares the whole field whatever the texts, so that the time taken tells nothing of them.
// typedLen is at most kMaxCredential; stored is NUL-padded to the field.
bool SameCredential(const char* typed, size_t typedLen, const char* stored, size_t storedLen) {
  char given[kMaxCredential + 1] = {};
  if (typedLen > 0) std::memcpy(given, typed, typedLen);
  unsigned diff = unsigned(typedLen ^ storedLen);
  for (size_t i = 0; i <= kMaxCredential; ++i) diff |= unsigned(u8(given[i]) ^ u8(stored[i]));
  return diff == 0;
}

void StoreCredential(char* field, size_t* length, const char* text) {
  std::memset(field, 0, kMaxCredential + 1);
  *length = text != nullptr ? std::strlen(text) : 0;
  if (*length > 0) std::memcpy(field, text, *length);
}

u64 Backoff(u32 failures) {
  if (failures == 0) return 0;
  const u32 doublings = std::min<u32>(failures - 1, 15);
  return std::min(kBackoffMaxMs, kBackoffFirstMs << doublings);
}

// A failed password: the connection, and every other login, waits before its next answer is
// read. The log line names the peer, never what was typed (a password typed into the user name
// would be in it).
void LoginFailed(Shell& s, Conn& c) {
  const u64 now = NowMs();
  if (s.failures != 0 && now - s.lastFailure > kBackoffForgetMs) s.failures = 0;
  ++s.failures;
  ++c.failures;
  s.lastFailure = now;
  s.holdUntil = std::max(s.holdUntil, now + Backoff(s.failures));
  c.holdUntil = now + Backoff(c.failures);
  c.promptDue = true;
  const u64 wait = std::max(s.holdUntil, c.holdUntil) - now;
  MoxLog(1, "MoxTeleDaemon: login failed from %s (%u in a row), next answer in %u s\n", c.peer,
         s.failures, unsigned((wait + 999) / 1000));
}

// A successful login takes the session over; the one before is told and closed.
void LoggedIn(Shell& s, Conn& c) {
  s.failures = 0;
  s.holdUntil = 0;
  c.failures = 0;
  MoxLog(1, "MoxTeleDaemon: login from %s\n", c.peer);
  auto it = std::find_if(s.waiting.begin(), s.waiting.end(),
                         [&](const std::unique_ptr<Conn>& w) { return w.get() == &c; });
  if (it == s.waiting.end()) return;
  std::unique_ptr<Conn> previous = std::move(s.session);
  s.session = std::move(*it);
  s.waiting.erase(it);
  {
    std::lock_guard lock(s.clientLock);
    s.client = c.fd;
  }
  if (previous != nullptr && !previous->closed) {
    static const char kTaken[] = "\nanother session logged in, this one is closed.\n";
    WriteDirect(*previous, kTaken, sizeof kTaken - 1);
    Close(s, *previous);
  }
  if (previous != nullptr) s.retired.push_back(std::move(previous));
  MoxResumeScrnLog();
  Publish(s);
}

class ShellOutput : public mox::TelnetInput::Output {
 public:
  ShellOutput(Shell& s, Conn& c) : m_shell(s), m_conn(c) {}
  void Echo(const char* text, u32 length) override { Say(m_shell, m_conn, text, length); }
  void Line(const char* line, u32 length) override {
    if (IsSession(m_shell, m_conn)) {
      CmdParse(line, length);
    } else {
      // A login answer is exactly what was typed: blanks and punctuation are part of it.
      CheckAuthorization(line, length);
    }
    PromptAfterLine();
  }
  void LineTooLong() override {
    char text[64];
    std::snprintf(text, sizeof text, "input too long, at most %u characters.\n",
                  mox::TelnetInput::kLineMax - 1);
    Say(m_shell, m_conn, text);
    PromptAfterLine();
  }
  bool ScreenLog(bool on) override {
    // A connection that is logging in has no screen log, and must not change the session's.
    if (!IsSession(m_shell, m_conn)) return false;
    if (on) {
      MoxResumeScrnLog();
    } else {
      MoxStopScrnLog();
    }
    return true;
  }
  void Illegal(const char* text) override { std::fputs(text, stdout); }

 private:
  void PromptAfterLine() {
    if (!m_conn.closed && !m_conn.broken && m_conn.closeAt == 0 && !m_conn.promptDue) PromptShow();
  }
  Shell& m_shell;
  Conn& m_conn;
};

bool TakesInput(const Shell& s, const Conn& c, u64 now) {
  if (c.closed || c.broken || c.closeAt != 0) return false;
  return IsSession(s, c) || now >= std::max(c.holdUntil, s.holdUntil);
}

// Feeds bytes while the connection takes them; what is left waits for the end of its hold.
void Feed(Shell& s, Conn& c, const std::string& bytes) {
  const u64 now = NowMs();
  ShellOutput out(s, c);
  t_current = &c;
  size_t i = 0;
  for (; i < bytes.size() && TakesInput(s, c, now); ++i) {
    c.input.Feed(u8(bytes[i]), c.state == 2, out);
  }
  t_current = nullptr;
  c.unread.assign(bytes, i);
  if (c.closed || c.closeAt != 0) c.unread.clear();
}

void ReadConn(Shell& s, Conn& c) {
  char buf[256];
  ssize_t n;
  do {
    n = recv(c.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    MoxLog(1, "MoxTeleDaemon: peer closed\n");
    Close(s, c);
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    MoxLog(1, "MoxTeleDaemon: recv error %d\n", errno);
    Close(s, c);
    return;
  }
  Feed(s, c, std::string(buf, size_t(n)));
}

void OnConnect(Shell& s, int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char name[sizeof Conn{}.peer] = "?";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::snprintf(name, sizeof name, "%s:%d", ip, ntohs(peer.sin_port));
  }
  if (s.waiting.size() >= kMaxWaiting) {
    // Turned away, not queued: a crowd of idle logins cannot pile up sockets.
    static const char kFull[] = "too many connections waiting to log in, try again later.\n\r";
    (void)!send(fd, kFull, sizeof kFull - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
    MoxLog(1, "MoxTeleDaemon: %s turned away, %u connections are logging in\n", name,
           unsigned(s.waiting.size()));
    return;
  }
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  std::memcpy(c->peer, name, sizeof name);
  const u64 now = NowMs();
  c->loginDeadline = now + s.loginTimeoutMs;
  c->holdUntil = now + kConnectPauseMs;
  static const u8 options[] = {255, 253, 1, 255, 253, 34, 255, 253, 33, 255, 251, 1, 255, 251, 3};
  WriteRaw(*c, reinterpret_cast<const char*>(options), sizeof options);
  static const char banner[] =
      "*===============================================================\n"
      "欢迎使用岚墨 Telnet 服务器。\n"
      "*===============================================================\n";
  WriteDirect(*c, banner, sizeof banner - 1);
  s.waiting.push_back(std::move(c));
  Publish(s);
}

void Accept(Shell& s) {
  const int fd = accept4(s.server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    OnConnect(s, fd);
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
  const int err = errno;
  close(s.server);
  u16 port = 0;
  bool all;
  {
    std::lock_guard lock(s.configLock);
    all = s.listenAll;
  }
  s.server = ListenFirstFree(all, &port);
  s.port = s.server >= 0 ? port : -1;
  std::printf("TeleDaemon : Telnet Server Accept Error %d %d!!! \r\n", err, port);
}

bool PeerGone(const Conn& c) {
  pollfd p{c.fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Runs what is due at `now`: closes, login time-outs, prompts and held input whose pause is
// over. Returns the next deadline, 0 when there is none.
u64 RunDue(Shell& s, u64 now) {
  u64 next = 0;
  const auto want = [&](u64 t) {
    if (next == 0 || t < next) next = t;
  };
  std::vector<Conn*> all;
  if (s.session != nullptr) all.push_back(s.session.get());
  for (auto& w : s.waiting) all.push_back(w.get());
  for (Conn* c : all) {
    if (c->closed) continue;
    if (c->broken) {
      Close(s, *c);
      continue;
    }
    if (c->closeAt != 0) {
      if (now < c->closeAt) {
        want(c->closeAt);
        continue;
      }
      MoxLogFlush();  // what the session was sent last ("bye......") is out first
      Close(s, *c);
      continue;
    }
    if (IsSession(s, *c)) continue;
    if (now >= c->loginDeadline) {
      static const char kTimedOut[] = "\nlogin timed out.\n";
      WriteDirect(*c, kTimedOut, sizeof kTimedOut - 1);
      MoxLog(1, "MoxTeleDaemon: login of %s timed out\n", c->peer);
      Close(s, *c);
      continue;
    }
    want(c->loginDeadline);
    if (!TakesInput(s, *c, now)) {
      want(std::max(c->holdUntil, s.holdUntil));
      continue;
    }
    if (c->promptDue) {
      c->promptDue = false;
      t_current = c;
      PromptShow();
      t_current = nullptr;
    }
    if (!c->unread.empty() && PeerGone(*c)) {
      // What a peer sent before it hung up is not tried on its behalf.
      MoxLog(1, "MoxTeleDaemon: peer closed\n");
      Close(s, *c);
      continue;
    }
    if (!c->unread.empty()) {
      const std::string held = std::move(c->unread);
      c->unread.clear();
      Feed(s, *c, held);
      // Its input may have put it (and the others) on hold again.
      if (!c->closed && !IsSession(s, *c)) want(std::max(c->holdUntil, s.holdUntil));
    }
  }
  return next;
}

void CloseAll(Shell& s) {
  if (s.session != nullptr) Close(s, *s.session);
  for (auto& w : s.waiting) Close(s, *w);
  Reap(s);
  Publish(s);
}

void TeleDaemonTask(uintptr_t) {
  Shell& s = TheShell();
  std::vector<pollfd> fds;
  std::vector<Conn*> owners;
  while (!s.stop.load() && s.server >= 0) {
    const u64 now = NowMs();
    const u64 next = RunDue(s, now);
    Reap(s);
    fds.assign({{s.wakeFd, POLLIN, 0}, {s.server, POLLIN, 0}});
    owners.assign(2, nullptr);
    std::vector<Conn*> conns;
    if (s.session != nullptr) conns.push_back(s.session.get());
    for (auto& w : s.waiting) conns.push_back(w.get());
    for (Conn* c : conns) {
      if (c->closed) continue;
      // Input on hold stays in the socket; a peer that hangs up meanwhile is still noticed.
      const bool reading = TakesInput(s, *c, now) && c->unread.empty();
      fds.push_back({c->fd, short(reading ? POLLIN : POLLRDHUP), 0});
      owners.push_back(c);
    }
    int timeout = -1;
    if (next != 0) timeout = next > now ? int(std::min<u64>(next - now, INT_MAX)) : 0;
    const int ready = poll(fds.data(), nfds_t(fds.size()), timeout);
    if (ready < 0 && errno != EINTR) MoxTaskDelay(100);
    if (ready <= 0) continue;
    if (s.stop.load()) break;
    if (fds[1].revents != 0) Accept(s);
    for (size_t i = 2; i < fds.size(); ++i) {
      Conn* c = owners[i];
      if (fds[i].revents == 0 || c->closed) continue;
      if (fds[i].events & POLLIN) {
        ReadConn(s, *c);
      } else {
        MoxLog(1, "MoxTeleDaemon: peer closed\n");
        Close(s, *c);
      }
    }
    Reap(s);
  }
  MoxTaskRegDel(s.taskId);
}

// Base name of the executable without its extension.
std::string ProgramName() {
  char path[512];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "mox";
  path[n] = '\0';
  std::string name = path;
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

using ShellFunction = intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                   intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                   intptr_t, intptr_t, intptr_t, intptr_t);

// The shell calls only this program's own functions: those of the executable (with whatever is
// linked into it), of the shared objects built on this platform (the platform library is among
// their dependencies) and of the modules the program registered. A name that the C library or
// another third-party library exports is not found, whatever the program links or imports.

struct HandleCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The loaded object that holds addr; null when none does.
const link_map* ObjectOf(const void* addr) {
  Dl_info info;
  void* object = nullptr;
  if (dladdr1(addr, &info, &object, RTLD_DL_LINKMAP) == 0) return nullptr;
  return static_cast<const link_map*>(object);
}

const link_map* ObjectOfHandle(void* handle) {
  link_map* object = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &object) == 0 ? object : nullptr;
}

// The function `name` that the object behind `handle` defines itself. dlsym also answers from the
// object's dependencies (or, for the executable, from everything loaded), and for an executable
// that takes a library function's address with the address of its PLT slot: only a function
// symbol that starts at the address and lies in this very object counts.
void* OwnFunction(void* handle, const char* name) {
  void* addr = dlsym(handle, name);
  if (addr == nullptr) return nullptr;
  Dl_info info;
  void* entry = nullptr;
  if (dladdr1(addr, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr ||
      info.dli_saddr != addr) {
    return nullptr;
  }
  // ELF32 and ELF64 keep the type in the same bits.
  if (ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(entry)->st_info) != STT_FUNC) return nullptr;
  return ObjectOf(addr) == ObjectOfHandle(handle) ? addr : nullptr;
}

// Paths of the loaded objects in load order; "" is the executable.
std::vector<std::string> LoadedObjects() {
  std::vector<std::string> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        return 0;
      },
      &paths);
  return paths;
}

// A shared object built on the platform finds the platform's functions among its dependencies.
bool BuiltOnPlatform(void* handle) {
  const void* anchor = dlsym(handle, "MoxRegistModule");
  return anchor != nullptr && ObjectOf(anchor) == ObjectOf(kVersion);
}

void* FindFunction(const char* name) {
  // Handles are opened outside dl_iterate_phdr, which holds a loader lock that dlopen may need.
  for (const std::string& path : LoadedObjects()) {
    const bool executable = path.empty();
    Handle handle(executable ? dlopen(nullptr, RTLD_LAZY)
                             : dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD));
    if (handle == nullptr || (!executable && !BuiltOnPlatform(handle.get()))) continue;
    if (void* f = OwnFunction(handle.get(), name)) return f;
  }
  Shell& s = TheShell();
  std::lock_guard lock(s.configLock);
  for (int i = 0; i < s.moduleCount; ++i) {
    if (void* f = OwnFunction(s.modules[i], name)) return f;
  }
  return nullptr;
}

}  // namespace

void mox::TelnetScreenWrite(const char* text, u32 length, bool /*shellEcho*/) {
  // Only a logged-in session has a socket here: platform output and the shell's own echo and
  // prompts alike are its. A login's dialogue is written to its connection directly.
  WriteText(TheShell(), text, length);
}

MOX_API BOOL SetTeleSvrPort(u16 port) {
  Shell& s = TheShell();
  bool all;
  {
    std::lock_guard lock(s.configLock);
    all = s.listenAll || EnvFlag("MOX_TELNET_LISTEN_ALL");
  }
  if (s.server >= 0) close(s.server);
  s.server = -1;
  s.port = -1;
  if (port != 0) {
    std::printf("[g_sockTelSer] wPort:%d\n", port);
    s.server = ListenOn(port, all);
    if (s.server >= 0) s.port = port;
  }
  if (s.server < 0) {
    u16 chosen = 0;
    s.server = ListenFirstFree(all, &chosen);
    if (s.server >= 0) s.port = chosen;
  }
  return s.server >= 0 ? TRUE : FALSE;
}

MOX_API int MoxGetTelServerPort(void) { return TheShell().port.load(); }

MOX_API void MoxTelListenAll(BOOL all) {
  Shell& s = TheShell();
  std::lock_guard lock(s.configLock);
  s.listenAll = all != FALSE;
}

MOX_API void MoxTelAuthor(const char* user, const char* password) {
  if (user != nullptr && std::strlen(user) > kMaxCredential) {
    MoxPrintf(TRUE, FALSE, "Mox: telnet username is too long!\n");
    return;
  }
  if (password != nullptr && std::strlen(password) > kMaxCredential) {
    MoxPrintf(TRUE, FALSE, "Mox: telnet password is too long!\n");
    return;
  }
  Shell& s = TheShell();
  std::lock_guard lock(s.configLock);
  StoreCredential(s.user, &s.userLen, user);
  StoreCredential(s.password, &s.passwordLen, password);
  s.credentialsSet = true;
}

MOX_API int MoxTelLoginState(void) { return TheShell().loginState.load(); }

// One step of the login of the connection the shell task is serving; elsewhere there is none.
MOX_API int CheckAuthorization(const char* text, u32 length) {
  Shell& s = TheShell();
  Conn* c = t_current;
  if (c == nullptr) return s.loginState.load();
  if (c->state == 3) return 3;
  if (length > kMaxCredential) {
    char line[64];
    std::snprintf(line, sizeof line, "Mox:CMD NAME is too long! dwCmdlen=%u\n", length);
    Say(s, *c, line);
    return c->state;
  }
  if (text == nullptr) length = 0;
  const int before = c->state;
  {
    std::lock_guard lock(s.configLock);
    if (before == 1) {
      c->userMatched = SameCredential(text, length, s.user, s.userLen);
      c->state = 2;
    } else {
      // An empty password is no credential: without one configured nobody gets in.
      const bool passOk = SameCredential(text, length, s.password, s.passwordLen);
      c->state = passOk && c->userMatched && s.passwordLen != 0 ? 3 : 1;
      c->userMatched = false;
    }
  }
  if (c->state == 3) {
    LoggedIn(s, *c);
  } else if (before == 2) {
    LoginFailed(s, *c);
  }
  Publish(s);
  return c->state;
}

MOX_API void CmdParse(const char* line, u32 length) {
  if (line == nullptr) return;
  u32 start = 0;
  while (start < length && !std::isalnum(static_cast<unsigned char>(line[start]))) ++start;
  if (start == length) {
    CheckAuthorization("", 0);
    return;
  }
  if (length - start > mox::TelnetInput::kLineMax) {
    MoxPrintf(TRUE, FALSE, "mox bug in cmdparse\n");
    return;
  }
  char copy[mox::TelnetInput::kLineMax + 1];
  std::memcpy(copy, line + start, length - start);
  copy[length - start] = '\0';
  RunCmd(copy);
}

MOX_API int RunCmd(char* line) {
  if (line == nullptr) return 1;
  Shell& s = TheShell();
  Conn* c = t_current;
  if (c != nullptr && c->state != 3) return CheckAuthorization(line, u32(std::strlen(line)));
  mox::ShellCommand cmd;
  if (!mox::ParseShellCommand(line, std::strlen(line), &cmd)) {
    MoxPrintf(TRUE, FALSE, "input error.\n");
    return 1;
  }
  if (cmd.name() == "bye") {
    MoxPrintf(TRUE, FALSE, "\n  bye......\n");
    // Closed by the shell task when the pause is over; its input is no longer read.
    if (c != nullptr && IsSession(s, *c)) c->closeAt = NowMs() + kByePauseMs;
    return 0;
  }
  if (cmd.name() == "moxhelp") {
    moxhelp();
    return 0;
  }
  // A C++ name has no C signature that the shell could pass arguments to.
  void* f = cmd.name().starts_with("_Z") ? nullptr : FindFunction(cmd.name().c_str());
  if (f == nullptr) {
    MoxPrintf(TRUE, FALSE, "function '%s' doesn't exist!\n", cmd.name().c_str());
    return 1;
  }
  intptr_t a[mox::kShellCallSlots] = {};
  std::copy(cmd.args.begin(), cmd.args.end(), a);
  if (const std::string refusal = mox::ShellCallRefusal(cmd, a); !refusal.empty()) {
    MoxPrintf(TRUE, FALSE, "%s", refusal.c_str());
    return 1;
  }
  static_assert(mox::kShellCallSlots == 16);
  const auto call = reinterpret_cast<ShellFunction>(f);
  const intptr_t result = call(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                               a[11], a[12], a[13], a[14], a[15]);
  MoxPrintf(TRUE, FALSE, "Return value: %d\n", int(result));
  return 0;
}

MOX_API void PromptShow(void) {
  Shell& s = TheShell();
  Conn* c = t_current;
  char text[128];
  switch (c != nullptr ? c->state : s.loginState.load()) {
    case 1:
      std::snprintf(text, sizeof text, "Username:");
      break;
    case 2:
      std::snprintf(text, sizeof text, "Password:");
      break;
    case 3: {
      std::lock_guard lock(s.configLock);
      if (s.prompt[0] != '\0') {
        std::snprintf(text, sizeof text, "%s->", s.prompt);
      } else {
        std::snprintf(text, sizeof text, "%s->", ProgramName().c_str());
      }
      break;
    }
    default:
      MoxLog(1, "Mox Telnet Prompt State error!\n");
      return;
  }
  if (c != nullptr) {
    Say(s, *c, text);
  } else {
    TeleCmdEcho(text, u32(std::strlen(text)));
  }
}

MOX_API BOOL TelePrint(const char* text) {
  if (text == nullptr) return FALSE;
  return WriteText(TheShell(), text, std::strlen(text)) ? TRUE : FALSE;
}

MOX_API BOOL MoxSetPrompt(const char* text) {
  if (text == nullptr || std::strlen(text) > kMaxPrompt) return FALSE;
  Shell& s = TheShell();
  std::lock_guard lock(s.configLock);
  std::snprintf(s.prompt, sizeof s.prompt, "%s", text);
  return TRUE;
}

MOX_API BOOL MoxRegistModule(const char* moduleName) {
  Shell& s = TheShell();
  void* handle = moduleName ? dlopen(moduleName, RTLD_NOW | RTLD_NOLOAD) : nullptr;
  std::lock_guard lock(s.configLock);
  if (handle == nullptr || s.moduleCount >= kMaxModules) {
    if (handle != nullptr) dlclose(handle);
    MoxPrintf(TRUE, FALSE, "\nMoxRegistModule fail:%d\n", s.moduleCount);
    return FALSE;
  }
  s.modules[s.moduleCount++] = handle;
  return TRUE;
}

MOX_API void moxhelp(void) {
  MoxPrintf(TRUE, FALSE, "Mox_Linux Version: %s. ", kVersion);
  MoxPrintf(TRUE, FALSE, "Compile Time: %s  %s\n", __DATE__, __TIME__);
  struct Entry {
    const char* name;
    const char* parameter;
    const char* function;
  };
  static const Entry entries[] = {
      {"MoxNodeShow", nullptr, "show information about all extern nodes"},
      {"MoxAppShow", nullptr, "show information about all apps on this node"},
      {"MoxInstShow", "uAppId -- the app number to show",
       "show information about all instances in specified app"},
      {"MoxInstShowAll", nullptr, "show information about all instances on this node"},
      {"MoxTrcAllOn", nullptr, "enable all trace flags of all apps on this node"},
      {"MoxTrcAllOff", nullptr, "disable all trace flags of all apps on this node"},
      {"MoxSendTrcOn", nullptr, "enable trace for all outgoing messages of this node"},
      {"MoxSendTrcOff", nullptr, "disable trace for all outgoing messages of this node"},
      {"MoxRcvTrcOn", nullptr, "enable trace for all incoming messages of this node"},
      {"MoxRcvTrcOff", nullptr, "disable trace for all incoming messages of this node"},
      {"MoxSetLogLevel", nullptr, "set loglevel for App"},
  };
  for (const Entry& e : entries) {
    MoxPrintf(TRUE, FALSE, "\n%s:\n", e.name);
    if (e.parameter != nullptr) MoxPrintf(TRUE, FALSE, "Parameter: %s\n", e.parameter);
    MoxPrintf(TRUE, FALSE, "Function: %s\n", e.function);
  }
}

MOX_API BOOL TeleDaemonStart(void) {
  Shell& s = TheShell();
  if (s.task != nullptr) return FALSE;
  {
    std::lock_guard lock(s.configLock);
    if (!s.credentialsSet) {
      const char* user = std::getenv("MOX_TELNET_USER");
      const char* password = std::getenv("MOX_TELNET_PASSWORD");
      if (user != nullptr && std::strlen(user) > kMaxCredential) {
        MoxPrintf(TRUE, FALSE, "Mox: telnet username is too long!\n");
      } else if (password != nullptr && std::strlen(password) > kMaxCredential) {
        MoxPrintf(TRUE, FALSE, "Mox: telnet password is too long!\n");
      } else {
        StoreCredential(s.user, &s.userLen, user);
        StoreCredential(s.password, &s.passwordLen, password);
      }
    }
  }
  const char* timeout = std::getenv("MOX_TELNET_LOGIN_TIMEOUT");
  const unsigned long seconds = timeout != nullptr ? std::strtoul(timeout, nullptr, 10) : 0;
  s.loginTimeoutMs = seconds > 0 && seconds <= 86400 ? u64(seconds) * 1000 : kLoginTimeoutMs;
  s.failures = 0;
  s.lastFailure = 0;
  s.holdUntil = 0;
  s.stop = false;
  s.loginState = 1;
  if (s.wakeFd < 0) s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wakeFd < 0) return FALSE;
  s.task = MoxTaskCreate(TeleDaemonTask, "MoxTeleDaemon", 70, 204800, 0, 0, &s.taskId);
  if (s.task == nullptr) return FALSE;
  MoxTaskRegAdd(s.task, s.taskId, "MoxTeleDeamon");
  return TRUE;
}

MOX_API void TeleDaemonStop(void) {
  Shell& s = TheShell();
  if (s.task != nullptr) {
    s.stop = true;
    const u64 one = 1;
    (void)!write(s.wakeFd, &one, sizeof one);
    MoxTaskWait(s.task, 5000);
    MoxTaskHandleClose(s.task);
    s.task = nullptr;
    s.taskId = 0;
  }
  CloseAll(s);
  if (s.server >= 0) close(s.server);
  s.server = -1;
  s.port = -1;
  if (s.wakeFd >= 0) close(s.wakeFd);
  s.wakeFd = -1;
  MoxShellExit();
}

// A terminal window with a telnet client on the shell port, where a desktop offers one.
MOX_API void MoxShellStart(void) {
  Shell& s = TheShell();
  const int port = s.port.load();
  if (port < 0) return;
  MoxLog(1, "Mox: debug shell on 127.0.0.1 port %d\n", port);
  if (std::getenv("DISPLAY") == nullptr || s.window > 0) return;
  const std::string portText = std::to_string(port);
  char* argv[] = {const_cast<char*>("x-terminal-emulator"), const_cast<char*>("-e"),
                  const_cast<char*>("telnet"), const_cast<char*>("127.0.0.1"),
                  const_cast<char*>(portText.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    MoxLog(1, "Mox: create process for shell failed.\n");
    return;
  }
  s.window = pid;
}

MOX_API void MoxShellExit(void) {
  Shell& s = TheShell();
  if (s.window <= 0) return;
  if (waitpid(s.window, nullptr, WNOHANG) == 0) {
    kill(s.window, SIGTERM);
    waitpid(s.window, nullptr, 0);
  }
  s.window = -1;
}
