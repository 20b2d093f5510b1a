// The debug shell task "MoxTeleDaemon": one telnet client, login, command calls by name.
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

#include <atomic>
#include <cctype>
#include <cerrno>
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
constexpr int kConnectPauseMs = 1000;
constexpr int kByePauseMs = 500;
constexpr int kWriteWaitMs = 200;  // a client that does not read loses output after this

const char kVersion[] = "MOX.1.8.0.20140303";

struct Shell {
  // Guards `client` against the log task, which writes screen output to it.
  std::mutex clientLock;
  int client = -1;
  int server = -1;
  std::atomic<int> port{-1};
  std::atomic<int> loginState{1};
  bool userMatched = false;

  std::mutex configLock;  // credentials, prompt, modules, listen address
  char user[kMaxCredential + 1] = {};
  char password[kMaxCredential + 1] = {};
  bool credentialsSet = false;  // by MoxTelAuthor; the environment is not consulted then
  bool listenAll = false;
  char prompt[kMaxPrompt + 1] = {};
  void* modules[kMaxModules] = {};
  int moduleCount = 0;

  int wakeFd = -1;
  std::atomic<bool> stop{false};
  TASKHANDLE task = nullptr;
  u32 taskId = 0;
  mox::TelnetInput input;
  pid_t window = -1;
};

Shell& TheShell() {
  static Shell* shell = new Shell;
  return *shell;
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
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 5) != 0) {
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

// Writes to the client; gives up on a client that stops reading. Call with clientLock held.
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

// Screen text goes out with every "\n" as "\n\r".
bool WriteText(Shell& s, const char* text, size_t length) {
  std::string out;
  out.reserve(length + 16);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(text[i]);
    if (text[i] == '\n') out.push_back('\r');
  }
  std::lock_guard lock(s.clientLock);
  if (s.client < 0) return false;
  return WriteClient(s, out.data(), out.size());
}

void CloseClient(Shell& s) {
  std::lock_guard lock(s.clientLock);
  // Logged out before the peer can see the close.
  s.loginState = 1;
  s.userMatched = false;
  if (s.client >= 0) close(s.client);
  s.client = -1;
}

bool ConstantTimeEqual(const char* a, size_t aLen, const char* b, size_t bLen) {
  unsigned diff = unsigned(aLen ^ bLen);
  for (size_t i = 0; i < aLen; ++i) diff |= unsigned(u8(a[i]) ^ u8(b[i % (bLen ? bLen : 1)]));
  return diff == 0;
}

// Waits up to ms unless the shell is told to stop; false when it is.
bool Pause(Shell& s, int ms) {
  pollfd p{s.wakeFd, POLLIN, 0};
  poll(&p, 1, ms);
  return !s.stop.load();
}

class ShellOutput : public mox::TelnetInput::Output {
 public:
  void Echo(const char* text, u32 length) override { TeleCmdEcho(text, length); }
  void Line(const char* line, u32 length) override {
    CmdParse(line, length);
    PromptShow();
  }
  void ScreenLog(bool on) override {
    if (on) {
      MoxResumeScrnLog();
    } else {
      MoxStopScrnLog();
    }
  }
  void Illegal(const char* text) override { std::fputs(text, stdout); }
};

void OnConnect(Shell& s, int fd) {
  {
    std::lock_guard lock(s.clientLock);
    if (s.client >= 0) close(s.client);
    s.client = fd;
    s.loginState = 1;
    s.userMatched = false;
    static const u8 options[] = {255, 253, 1, 255, 253, 34, 255, 253, 33,
                                 255, 251, 1, 255, 251, 3};
    WriteClient(s, reinterpret_cast<const char*>(options), sizeof options);
  }
  s.input.Reset();
  static const char banner[] =
      "*===============================================================\n"
      "欢迎使用岚墨 Telnet 服务器。\n"
      "*===============================================================\n";
  TeleCmdEcho(banner, sizeof banner - 1);
  MoxResumeScrnLog();
  if (!Pause(s, kConnectPauseMs)) return;
  PromptShow();
}

void ReadClient(Shell& s) {
  u8 buf[256];
  ssize_t n;
  do {
    n = recv(s.client, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    MoxLog(1, "MoxTeleDaemon: peer closed\n");
    CloseClient(s);
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    MoxLog(1, "MoxTeleDaemon: recv error %d\n", errno);
    CloseClient(s);
    return;
  }
  ShellOutput out;
  const int fd = s.client;
  for (ssize_t i = 0; i < n && s.client == fd; ++i) {
    s.input.Feed(buf[i], s.loginState.load() == 2, out);
  }
}

void TeleDaemonTask(uintptr_t) {
  Shell& s = TheShell();
  while (!s.stop.load() && s.server >= 0) {
    pollfd fds[3] = {{s.wakeFd, POLLIN, 0}, {s.server, POLLIN, 0}, {s.client, POLLIN, 0}};
    const nfds_t count = s.client >= 0 ? 3 : 2;
    const int ready = poll(fds, count, -1);
    if (ready < 0 && errno != EINTR) MoxTaskDelay(100);
    if (ready <= 0) continue;
    if (s.stop.load()) break;
    if (fds[1].revents != 0) {
      const int fd = accept4(s.server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        OnConnect(s, fd);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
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
    }
    if (count == 3 && fds[2].revents != 0) ReadClient(s);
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

void mox::TelnetScreenWrite(const char* text, u32 length, bool shellEcho) {
  Shell& s = TheShell();
  // Platform output is for a logged-in user only; the shell's own prompts and echo go to anyone.
  if (!shellEcho && s.loginState.load() != 3) return;
  WriteText(s, text, length);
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
  std::snprintf(s.user, sizeof s.user, "%s", user ? user : "");
  std::snprintf(s.password, sizeof s.password, "%s", password ? password : "");
  s.credentialsSet = true;
}

MOX_API int MoxTelLoginState(void) { return TheShell().loginState.load(); }

MOX_API int CheckAuthorization(const char* text, u32 length) {
  Shell& s = TheShell();
  const int state = s.loginState.load();
  if (state == 3) return state;
  if (length > kMaxCredential) {
    MoxPrintf(TRUE, FALSE, "Mox:CMD NAME is too long! dwCmdlen=%d\n", length);
    return state;
  }
  if (text == nullptr) length = 0;
  std::lock_guard lock(s.configLock);
  if (state == 1) {
    s.userMatched = ConstantTimeEqual(text, length, s.user, std::strlen(s.user));
    s.loginState = 2;
  } else {
    // An empty password is no credential: without one configured nobody gets in.
    const size_t passLen = std::strlen(s.password);
    const bool ok = ConstantTimeEqual(text, length, s.password, passLen);
    s.loginState = ok && s.userMatched && passLen != 0 ? 3 : 1;
    s.userMatched = false;
  }
  return s.loginState.load();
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
  if (s.loginState.load() != 3) return CheckAuthorization(line, u32(std::strlen(line)));
  mox::ShellCommand cmd;
  if (!mox::ParseShellCommand(line, std::strlen(line), &cmd)) {
    MoxPrintf(TRUE, FALSE, "input error.\n");
    return 1;
  }
  if (cmd.name() == "bye") {
    MoxPrintf(TRUE, FALSE, "\n  bye......\n");
    MoxLogFlush();
    MoxTaskDelay(kByePauseMs);
    CloseClient(s);
    return 0;
  }
  if (cmd.name() == "moxhelp") {
    moxhelp();
    return 0;
  }
  void* f = FindFunction(cmd.name().c_str());
  if (f == nullptr) {
    MoxPrintf(TRUE, FALSE, "function '%s' doesn't exist!\n", cmd.name().c_str());
    return 1;
  }
  const auto& a = cmd.args;
  const auto call = reinterpret_cast<ShellFunction>(f);
  const intptr_t result = call(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
  MoxPrintf(TRUE, FALSE, "Return value: %d\n", int(result));
  return 0;
}

MOX_API void PromptShow(void) {
  Shell& s = TheShell();
  char text[128];
  switch (s.loginState.load()) {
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
  TeleCmdEcho(text, u32(std::strlen(text)));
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
        std::snprintf(s.user, sizeof s.user, "%s", user ? user : "");
        std::snprintf(s.password, sizeof s.password, "%s", password ? password : "");
      }
    }
  }
  s.stop = false;
  s.loginState = 1;
  s.input.Reset();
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
  CloseClient(s);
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
