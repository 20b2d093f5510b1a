// The telnet debug shell through real loopback connections, and its input parsing on its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pty.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "mox_env.h"
#include "support/net_support.h"
#include "node_peer.h"

// Functions the shell finds by name in this executable (linked with exports).
static std::atomic<u32> g_prtid{0};
static std::string g_text;
static intptr_t g_args[3];

extern "C" __attribute__((visibility("default"))) int prtid(u32 event) {
  g_prtid = event;
  return int(event);
}

extern "C" __attribute__((visibility("default"))) int moxtest_args(const char* text, intptr_t ch,
                                                                   intptr_t hex, intptr_t neg) {
  g_text = text;
  g_args[0] = ch;
  g_args[1] = hex;
  g_args[2] = neg;
  return int(g_text.size());
}

// Also exported, but data: the shell must not jump to it.
extern "C" {
__attribute__((visibility("default"))) int moxtest_counter = 0;
}

// A C library name that this executable defines as well: the shell calls this one.
extern "C" __attribute__((visibility("default"))) int toascii(int c) noexcept { return c + 1000; }

namespace {

using moxtest::Socket;

constexpr char kUser[] = "tester";
constexpr char kPassword[] = "s3cret";

class Client {
 public:
  explicit Client(u16 port) : m_sock(Socket::Connect(port)) {}
  bool ok() const { return m_sock.ok(); }
  // Sends a line and returns what came back up to (and including) `until`; "" when it did not.
  std::string Say(const std::string& line, const std::string& until) {
    m_sock.Send(line + "\r\n");
    return Expect(until);
  }
  std::string Expect(const std::string& until, int ms = 5000) {
    std::string seen;
    if (!m_sock.ReadUntil(until, &seen, ms)) return "";
    return seen;
  }
  bool Login(const char* user = kUser, const char* password = kPassword) {
    return !Expect("Username:").empty() && !Say(user, "Password:").empty() &&
           !Say(password, "->").empty();
  }
  bool Closed() { return m_sock.ClosedByPeer(); }

 private:
  Socket m_sock;
};

class TelnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MoxTelAuthor(kUser, kPassword);
    ASSERT_GT(MoxGetTelServerPort(), 0);
  }
  void TearDown() override {
    MoxTelAuthor(kUser, kPassword);
    MoxResumeScrnLog();
  }
  static u16 Port() { return u16(MoxGetTelServerPort()); }
};

TEST_F(TelnetTest, LoginCallsExportedFunctionsAndSaysBye) {
  Client c(Port());
  ASSERT_TRUE(c.ok());
  ASSERT_NE("", c.Expect("Username:"));
  ASSERT_NE("", c.Say(kUser, "Password:"));
  EXPECT_NE("", c.Say("wrong", "Username:"));  // a wrong password starts over
  EXPECT_EQ(1, MoxTelLoginState());

  // Platform output is not for a client that has not logged in.
  MoxPrintf(TRUE, FALSE, "BEFORE-LOGIN-MARK\n");
  MoxLogFlush();  // written (or not) now, not after the login below on a busy machine
  ASSERT_NE("", c.Say(kUser, "Password:"));
  const std::string afterPassword = c.Say(kPassword, "->");
  ASSERT_NE("", afterPassword);
  EXPECT_EQ(std::string::npos, afterPassword.find(kPassword));  // typed blind
  EXPECT_EQ(std::string::npos, afterPassword.find("BEFORE-LOGIN-MARK"));
  EXPECT_EQ(3, MoxTelLoginState());
  MoxPrintf(TRUE, FALSE, "AFTER-LOGIN-MARK\n");
  EXPECT_NE("", c.Expect("AFTER-LOGIN-MARK\n\r"));  // screen text, "\n" sent as "\n\r"

  EXPECT_NE("", c.Say("MoxAppShow", "MoxNodeMan"));
  EXPECT_NE("", c.Say("prtid(2501)", "Return value: 2501"));
  EXPECT_EQ(2501u, g_prtid.load());
  EXPECT_NE("", c.Say("moxtest_args \"hello world\", 'x', 0x1F, -7", "Return value: 11"));
  EXPECT_EQ("hello world", g_text);
  EXPECT_EQ('x', g_args[0]);
  EXPECT_EQ(0x1F, g_args[1]);
  EXPECT_EQ(-7, g_args[2]);
  EXPECT_NE("", c.Say("nosuchfn 1", "function 'nosuchfn' doesn't exist!"));
  EXPECT_NE("", c.Say("moxtest_args \"open", "input error."));
  EXPECT_EQ(3, MoxTelLoginState());
  EXPECT_NE("", c.Say("moxhelp", "set loglevel for App"));
  EXPECT_NE("", c.Say("bye", "bye......"));
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(1, MoxTelLoginState());
}

TEST_F(TelnetTest, SecondClientTakesOver) {
  Client first(Port());
  ASSERT_TRUE(first.Login());
  Client second(Port());
  EXPECT_TRUE(first.Closed());
  ASSERT_NE("", second.Expect("Username:"));
  EXPECT_EQ(1, MoxTelLoginState());
  EXPECT_NE("", second.Say(kUser, "Password:"));
  EXPECT_NE("", second.Say(kPassword, "->"));
  EXPECT_NE("", second.Say("bye", "bye......"));
}

TEST_F(TelnetTest, WithoutCredentialsNobodyGetsIn) {
  MoxTelAuthor(nullptr, nullptr);
  Client c(Port());
  ASSERT_NE("", c.Expect("Username:"));
  EXPECT_NE("", c.Say("", "Password:"));
  EXPECT_NE("", c.Say("", "Username:"));
  EXPECT_NE("", c.Say("anyone", "Password:"));
  EXPECT_NE("", c.Say("anything", "Username:"));
  EXPECT_EQ(1, MoxTelLoginState());
}

// A file that a refused command would have created.
std::string Untouched(const char* what) {
  return ::testing::TempDir() + "moxtest-shell-" + std::to_string(getpid()) + "-" + what;
}

TEST_F(TelnetTest, OnlyTheProgramsOwnFunctionsAreCalled) {
  const std::string marker = Untouched("socket");
  std::filesystem::remove(marker);
  Client c(Port());
  ASSERT_TRUE(c.Login());
  struct Case {
    std::string line, answer;
  };
  const Case cases[] = {
      // Exported by the C library, or data of the program: refused like an unknown name.
      {"system \"touch " + marker + "\"", "function 'system' doesn't exist!"},
      {"getpid", "function 'getpid' doesn't exist!"},
      {"moxtest_counter", "function 'moxtest_counter' doesn't exist!"},
      // The executable's own, also where the C library has the same name, and the platform's.
      {"prtid 2502", "Return value: 2502"},
      {"toascii 65", "Return value: 1065"},
      {"MoxGetTelServerPort", "Return value: " + std::to_string(Port())},
  };
  for (const Case& k : cases) EXPECT_NE("", c.Say(k.line, k.answer)) << k.line;
  EXPECT_EQ(2502u, g_prtid.load());
  EXPECT_FALSE(std::filesystem::remove(marker));
  EXPECT_EQ(3, MoxTelLoginState());
}

TEST_F(TelnetTest, RegisteredModuleIsCalledButNotWhatItImports) {
  // zlib stands in for a plugin the program loads; loaded globally, its names are visible to all.
  // A module cannot be unregistered, so the first check holds once per process.
  void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(nullptr, zlib) << dlerror();
  const auto compileFlags = reinterpret_cast<unsigned long (*)()>(dlsym(zlib, "zlibCompileFlags"));
  ASSERT_NE(nullptr, compileFlags);
  Client c(Port());
  ASSERT_TRUE(c.Login());
  EXPECT_NE("", c.Say("zlibCompileFlags", "function 'zlibCompileFlags' doesn't exist!"));
  ASSERT_TRUE(MoxRegistModule("libz.so.1"));
  EXPECT_NE("", c.Say("zlibCompileFlags", "Return value: " + std::to_string(int(compileFlags()))));
  // The module's dependencies answer its lookups, but they are not the module.
  EXPECT_NE("", c.Say("getpid", "function 'getpid' doesn't exist!"));
  dlclose(zlib);
}

std::string FindInPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The telnet program on a pseudo-terminal, typed at like a user.
class TelnetProgram {
 public:
  TelnetProgram(const std::string& program, u16 port) {
    const std::string portText = std::to_string(port);
    m_pid = forkpty(&m_terminal, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      execl(program.c_str(), "telnet", "127.0.0.1", portText.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (m_terminal >= 0) fcntl(m_terminal, F_SETFD, FD_CLOEXEC);
  }
  ~TelnetProgram() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_terminal >= 0) close(m_terminal);
  }
  bool running() const { return m_pid > 0 && m_terminal >= 0; }
  void Type(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(m_terminal, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  // Waits for text on the screen after the previous match.
  bool Expect(const std::string& text, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (const size_t at = m_screen.find(text, m_from); at != std::string::npos) {
        m_from = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadScreen(int(left))) return false;
    }
  }
  // Exit status once the program ended by itself; -1 when it is still running after ms.
  int WaitExit(int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      if (!ReadScreen(50)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_pid = -1;
    return status;
  }
  const std::string& screen() const { return m_screen; }

 private:
  bool ReadScreen(int ms) {
    pollfd p{m_terminal, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[1024];
    const ssize_t n = read(m_terminal, buf, sizeof buf);
    if (n <= 0) return false;  // the program closed the terminal
    m_screen.append(buf, size_t(n));
    return true;
  }
  pid_t m_pid = -1;
  int m_terminal = -1;
  std::string m_screen;
  size_t m_from = 0;
};

TEST_F(TelnetTest, TelnetClientCannotRunShellCommands) {
  const std::string program = FindInPath("telnet");
  if (program.empty()) GTEST_SKIP() << "no telnet client installed (scripts/setup installs it)";
  const std::string marker = Untouched("telnet");
  std::filesystem::remove(marker);
  TelnetProgram telnet(program, Port());
  ASSERT_TRUE(telnet.running());
  ASSERT_TRUE(telnet.Expect("Username:")) << telnet.screen();
  telnet.Type(std::string(kUser) + "\r");
  ASSERT_TRUE(telnet.Expect("Password:")) << telnet.screen();
  telnet.Type(std::string(kPassword) + "\r");
  ASSERT_TRUE(telnet.Expect("->")) << telnet.screen();
  telnet.Type("system \"touch " + marker + "\"\r");
  EXPECT_TRUE(telnet.Expect("function 'system' doesn't exist!")) << telnet.screen();
  telnet.Type("prtid 2503\r");
  EXPECT_TRUE(telnet.Expect("Return value: 2503")) << telnet.screen();
  EXPECT_EQ(2503u, g_prtid.load());
  telnet.Type("bye\r");
  EXPECT_TRUE(telnet.Expect("bye......")) << telnet.screen();
  const int status = telnet.WaitExit();
  EXPECT_TRUE(status != -1 && WIFEXITED(status)) << telnet.screen();
  EXPECT_FALSE(std::filesystem::remove(marker));
}

TEST(TelnetEnvironment, CredentialsFromTheEnvironmentOfAnotherProcess) {
  moxtest::Peer peer({"MOX_TELNET_USER=envuser", "MOX_TELNET_PASSWORD=envpass"});
  ASSERT_NE(0, peer.shellPort);
  Client c(peer.shellPort);
  ASSERT_TRUE(c.Login("envuser", "envpass"));
  EXPECT_NE("", c.Say("MoxAppShow", "PeerEcho"));
  EXPECT_NE("", c.Say("bye", "bye......"));
  EXPECT_EQ(0, peer.process.Stop());
}

TEST(TelnetPort, FirstFreePortFrom2500) {
  // The shell of this process sits on one of these ports; start without it. Other test
  // processes hold these ports for a few seconds at a time: wait for a moment when all three
  // are free, and try again when one is taken in between (the result then says nothing).
  MoxQuit();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int lastExplicitPort = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    Socket p2500 = Socket::Listen(2500), p2501 = Socket::Listen(2501);
    if (p2500.ok() && p2501.ok() && Socket::Listen(2502).ok()) {
      ASSERT_TRUE(MoxInit(FALSE, 0, "moxtest", 512, 1024));
      if (MoxGetTelServerPort() == 2502) {
        Client c(2502);
        EXPECT_NE("", c.Expect("Username:"));
        // An explicit port that is taken falls back to the search as well.
        MoxQuit();
        if (Socket::Listen(2502).ok()) {
          ASSERT_TRUE(MoxInit(FALSE, 2501, "moxtest", 512, 1024));
          lastExplicitPort = MoxGetTelServerPort();
          if (lastExplicitPort == 2502) return;
        }
      }
      MoxQuit();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(MoxInit(FALSE, 0, "moxtest", 512, 1024));
  ASSERT_EQ(-1, lastExplicitPort) << "an explicit port that was taken never fell back to 2502";
  GTEST_SKIP() << "ports 2500..2502 stayed in use by other programs for a minute";
}

// ---- parsing without sockets ------------------------------------------------------------------

TEST(ShellParse, CommandsSplitLikeTheBlankForm) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    int argc;
  };
  const Case cases[] = {
      {"MoxInstShow(100)", true, "MoxInstShow", 1},
      {"MoxInstShow 100", true, "MoxInstShow", 1},
      {"f(1, 2,3)\t4\n", true, "f", 4},
      {"f \"a b\"", true, "f", 1},
      {"f \"open", false, "", 0},
      {"f 'ab'", false, "", 0},
      {"f ''", false, "", 0},
      {"f 1 2 3 4 5 6 7 8 9 10", true, "f", 10},
      {"f 1 2 3 4 5 6 7 8 9 10 11", false, "", 0},
      {"  ,() ", false, "", 0},
  };
  for (const auto& c : cases) {
    mox::ShellCommand cmd;
    EXPECT_EQ(c.ok, mox::ParseShellCommand(c.line, strlen(c.line), &cmd)) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(c.name, cmd.name()) << c.line;
    EXPECT_EQ(c.argc, cmd.argc) << c.line;
  }
  mox::ShellCommand cmd;
  const std::string line = "f \"x y\", 'q', 017, 0x10, -3, word";
  ASSERT_TRUE(mox::ParseShellCommand(line.data(), line.size(), &cmd));
  EXPECT_STREQ("x y", reinterpret_cast<const char*>(cmd.args[0]));
  EXPECT_EQ('q', cmd.args[1]);
  EXPECT_EQ(017, cmd.args[2]);
  EXPECT_EQ(0x10, cmd.args[3]);
  EXPECT_EQ(-3, cmd.args[4]);
  EXPECT_STREQ("word", reinterpret_cast<const char*>(cmd.args[5]));
}

class Recording : public mox::TelnetInput::Output {
 public:
  void Echo(const char* text, u32 length) override { echo.append(text, length); }
  void Line(const char* text, u32 length) override { lines.emplace_back(text, length); }
  void ScreenLog(bool on) override { screen += on ? 'R' : 'S'; }
  void Illegal(const char* text) override { illegal += text; }
  std::string echo, screen, illegal;
  std::vector<std::string> lines;
};

TEST(ShellParse, TelnetInputConsumesNegotiationAndEditsLines) {
  mox::TelnetInput in;
  Recording out;
  const std::string bytes =
      "\xFF\xFB\x01"                   // IAC WILL ECHO
      "ab\xFF\xFA\x18\x01\xFF\xF0"     // subnegotiation in the middle of a word
      "x\b\x7F"                        // typed, then two backspaces
      "c\r\n"                          // carriage return ends the line, line feed ignored
      "\x12\x13"                       // ^R, ^S
      "\xFF\xFF\r"                     // an escaped 255 is data
      "\xFF\x05";                      // not a telnet command
  for (char c : bytes) in.Feed(u8(c), false, out);
  ASSERT_EQ(2u, out.lines.size());
  EXPECT_EQ("ac", out.lines[0]);
  EXPECT_EQ("\xFF", out.lines[1]);
  EXPECT_EQ("RS", out.screen);
  EXPECT_EQ("illegal command.\n", out.illegal);
  EXPECT_EQ(0u, out.echo.find("abx\b \b\b \bc\r\n"));

  // Hidden input is not echoed; a full line runs by itself.
  Recording hidden;
  for (char c : std::string("secret\r")) in.Feed(u8(c), true, hidden);
  EXPECT_EQ("\r\n", hidden.echo);
  Recording full;
  for (int i = 0; i < 100; ++i) in.Feed('z', false, full);
  ASSERT_EQ(1u, full.lines.size());
  EXPECT_EQ(std::string(100, 'z'), full.lines[0]);
}

}  // namespace
