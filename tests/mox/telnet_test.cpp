// The telnet debug shell through real loopback connections, and its input parsing on its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pty.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "mox_env.h"
#include "support/net_support.h"
#include "node_peer.h"

// Functions the shell finds by name in this executable (linked with exports).
static std::atomic<u32> g_prtid{0};
static std::atomic<int> g_prtidCalls{0};
static std::string g_text;
static intptr_t g_args[3];

extern "C" __attribute__((visibility("default"))) int prtid(u32 event) {
  g_prtid = event;
  ++g_prtidCalls;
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

// Texts the shell is given by address.
static const char kAddressed[] = "text-at-an-address";
static char g_unterminated[1 << 16];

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
  void Send(const std::string& bytes) { m_sock.Send(bytes); }
  // Sends a line and returns what came back up to (and including) `until`; "" when it did not.
  std::string Say(const std::string& line, const std::string& until, int ms = 5000) {
    m_sock.Send(line + "\r\n");
    return Expect(until, ms);
  }
  // What arrived after the previous match up to and including `until`; "" after ms.
  std::string Expect(const std::string& until, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (const size_t at = m_seen.find(until, m_from); at != std::string::npos) {
        std::string part = m_seen.substr(m_from, at + until.size() - m_from);
        m_from = at + until.size();
        return part;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(int(left))) return "";
    }
  }
  // Everything that arrives within ms, appended to what is unmatched so far.
  std::string Drain(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(int(left))) break;
    }
    std::string rest = m_seen.substr(m_from);
    m_from = m_seen.size();
    return rest;
  }
  bool Login(const char* user = kUser, const char* password = kPassword) {
    // A login waits out the pause of failed logins before it (at most half a minute).
    return !Expect("Username:", 40000).empty() && !Say(user, "Password:").empty() &&
           !Say(password, "->").empty();
  }
  bool Closed(int ms = 5000) { return m_sock.ClosedByPeer(ms); }
  void Hangup() { m_sock.Close(); }

 private:
  bool ReadSome(int ms) {
    pollfd p{m_sock.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(m_sock.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    m_seen.append(buf, size_t(n));
    return true;
  }
  Socket m_sock;
  std::string m_seen;
  size_t m_from = 0;
};

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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

TEST_F(TelnetTest, SecondClientTakesOverOnlyByLoggingIn) {
  Client first(Port());
  ASSERT_TRUE(first.Login());
  // A stranger connects and fails to log in: the session stays and keeps working.
  Client stranger(Port());
  ASSERT_NE("", stranger.Expect("Username:", 40000));
  ASSERT_NE("", stranger.Say(kUser, "Password:"));
  EXPECT_NE("", stranger.Say("guess", "Username:", 40000));
  EXPECT_EQ(3, MoxTelLoginState());
  EXPECT_NE("", first.Say("prtid 2601", "Return value: 2601"));
  // Nor can it stop the session's screen log (^S).
  stranger.Send("\x13");
  EXPECT_EQ(std::string::npos, stranger.Drain(200).find("Screen log disabled"));
  MoxTrcPrintf(TRUE, FALSE, "TRACE-MARK\n");
  EXPECT_NE("", first.Expect("TRACE-MARK"));
  // A successful login takes over; the old session is told so and closed.
  Client second(Port());
  ASSERT_TRUE(second.Login());
  EXPECT_NE("", first.Expect("another session"));
  EXPECT_TRUE(first.Closed());
  EXPECT_NE("", second.Say("prtid 2602", "Return value: 2602"));
  // The session's screen output is for the session alone.
  MoxPrintf(TRUE, FALSE, "SESSION-ONLY-MARK\n");
  EXPECT_NE("", second.Expect("SESSION-ONLY-MARK"));
  EXPECT_EQ(std::string::npos, stranger.Drain(300).find("SESSION-ONLY-MARK"));
  EXPECT_NE("", second.Say("bye", "bye......"));
}

TEST_F(TelnetTest, NewConnectionIsServedWhileAnotherIsInItsPause) {
  Client first(Port());
  Client second(Port());
  ASSERT_NE("", second.Expect("Telnet 服务器", 40000));
  // The first has had its banner but is still in its pause before the prompt.
  EXPECT_EQ(std::string::npos, first.Drain(50).find("Username:"));
  EXPECT_NE("", first.Expect("Username:", 40000));
  EXPECT_NE("", second.Expect("Username:", 40000));
}

TEST_F(TelnetTest, OverlongLineIsRefusedWhole) {
  Client c(Port());
  ASSERT_TRUE(c.Login());
  const int calls = g_prtidCalls.load();
  // Neither command of a line that does not fit runs, and the next line is a line of its own.
  EXPECT_NE("", c.Say("prtid 2701" + std::string(90, ' ') + "prtid 2702", "input too long"));
  EXPECT_NE("", c.Say("prtid 2703", "Return value: 2703"));
  EXPECT_EQ(calls + 1, g_prtidCalls.load());
  // The longest line that fits.
  std::string longest = "prtid 2704";
  longest.resize(99, ' ');
  EXPECT_NE("", c.Say(longest, "Return value: 2704"));
  EXPECT_NE("", c.Say("bye", "bye......"));
  // A login answer that does not fit is refused the same way, and nothing is tried with it.
  Client other(Port());
  ASSERT_NE("", other.Expect("Username:", 40000));
  EXPECT_NE("", other.Say(std::string(150, 'u'), "input too long"));
  EXPECT_NE("", other.Expect("Username:"));
  EXPECT_EQ(1, MoxTelLoginState());
}

TEST_F(TelnetTest, CredentialsAreComparedExactlyAsTyped) {
  struct Case {
    const char* password;  // configured
    const char* user;      // typed
    const char* typed;
    bool in;
  };
  const Case cases[] = {
      {".s3cret", kUser, ".s3cret", true},  // punctuation is part of a password
      {kPassword, kUser, " s3cret", false},  // and so are blanks
      {"#1", kUser, "#1", true},
      {kPassword, " tester", kPassword, false},
      {kPassword, kUser, kPassword, true},
      {kPassword, kUser, "s3cret ", false},
      {kPassword, kUser, kPassword, true},  // ends the pause of the failures
  };
  for (const Case& k : cases) {
    MoxTelAuthor(kUser, k.password);
    Client c(Port());
    ASSERT_NE("", c.Expect("Username:", 40000)) << k.typed;
    ASSERT_NE("", c.Say(k.user, "Password:")) << k.typed;
    if (k.in) {
      EXPECT_NE("", c.Say(k.typed, "->")) << "'" << k.user << "' '" << k.typed << "'";
      EXPECT_NE("", c.Say("bye", "bye......"));
    } else {
      EXPECT_NE("", c.Say(k.typed, "Username:", 40000)) << "'" << k.user << "' '" << k.typed << "'";
      EXPECT_EQ(1, MoxTelLoginState()) << "'" << k.user << "' '" << k.typed << "'";
    }
  }
}

TEST_F(TelnetTest, TextGivenByAddressIsReadBeforeTheCall) {
  std::memset(g_unterminated, 'A', sizeof g_unterminated);
  Client c(Port());
  ASSERT_TRUE(c.Login());
  const auto address = [](const void* p) { return std::to_string(uintptr_t(p)); };
  EXPECT_NE("", c.Say("TelePrint " + address(kAddressed), "text-at-an-address"));
  EXPECT_NE("", c.Say("TelePrint " + address(g_unterminated),
                      "argument 1 of 'TelePrint' must be a text"));
  EXPECT_NE("", c.Say("bye", "bye......"));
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

TEST_F(TelnetTest, TelnetClientKeepsItsSessionAndItsLinesWhole) {
  const std::string program = FindInPath("telnet");
  if (program.empty()) GTEST_SKIP() << "no telnet client installed (scripts/setup installs it)";
  TelnetProgram telnet(program, Port());
  ASSERT_TRUE(telnet.running());
  ASSERT_TRUE(telnet.Expect("Username:", 40000)) << telnet.screen();
  telnet.Type(std::string(kUser) + "\r");
  ASSERT_TRUE(telnet.Expect("Password:")) << telnet.screen();
  telnet.Type(std::string(kPassword) + "\r");
  ASSERT_TRUE(telnet.Expect("->")) << telnet.screen();
  {
    Client stranger(Port());
    ASSERT_NE("", stranger.Expect("Username:", 40000));
    ASSERT_NE("", stranger.Say(kUser, "Password:"));
    EXPECT_NE("", stranger.Say("guess", "Username:", 40000));
  }
  const int calls = g_prtidCalls.load();
  telnet.Type("prtid 2801" + std::string(95, ' ') + "prtid 2802\r");
  EXPECT_TRUE(telnet.Expect("input too long")) << telnet.screen();
  telnet.Type("prtid 2803\r");
  EXPECT_TRUE(telnet.Expect("Return value: 2803")) << telnet.screen();
  EXPECT_EQ(calls + 1, g_prtidCalls.load());
  telnet.Type("bye\r");
  EXPECT_TRUE(telnet.Expect("bye......")) << telnet.screen();
  const int status = telnet.WaitExit();
  EXPECT_TRUE(status != -1 && WIFEXITED(status)) << telnet.screen();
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

// The shell of a second process: a call that would crash it must not take this test binary along.
TEST(TelnetPeer, PointerArgumentsAreCheckedBeforeTheCall) {
  moxtest::Peer peer({"MOX_TELNET_USER=envuser", "MOX_TELNET_PASSWORD=envpass"});
  ASSERT_NE(0, peer.shellPort);
  Client c(peer.shellPort);
  ASSERT_TRUE(c.Login("envuser", "envpass"));
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {"TelePrint 1", "argument 1 of 'TelePrint' must be a text"},
      {"MoxCat 1", "argument 1 of 'MoxCat' must be a text"},
      {"MoxSetPrompt 1", "argument 1 of 'MoxSetPrompt' must be a text"},
      {"MoxPrintf 1 0 \"<%s>\" 1", "argument 4 of 'MoxPrintf' must be a text"},
      {"MoxLog 1 \"%n\" 0", "argument 2 of 'MoxLog' is not a format the shell can pass"},
      {"MoxMsgTrace 1 0 8 5", "argument 3 of 'MoxMsgTrace' must be readable memory"},
      {"MoxGetCpuInfo 1", "argument 1 of 'MoxGetCpuInfo' must be writable memory"},
      // A word of the line is no 100-byte buffer.
      {"SockRecv 0 \"ab\" 100 0", "argument 2 of 'SockRecv' must be writable memory"},
      {"MoxSemGive 4096", "argument 1 of 'MoxSemGive' must be 0 in the shell"},
      {"MoxTaskSuspend 0", "argument 1 of 'MoxTaskSuspend' cannot be given in the shell"},
      // C++ functions have no signature the shell could know (a typed line loses its leading
      // "_", RunCmd is given it whole).
      {"RunCmd \"_ZN3mox10SharedSock8ShutdownEv 1\"",
       "function '_ZN3mox10SharedSock8ShutdownEv' doesn't exist!"},
      // Texts go through.
      {"TelePrint \"printed-text\"", "printed-text"},
      {"MoxPrintf 1 0 \"<%d|%s>\" 5 word", "<5|word>"},
      {"MoxCat \"/nonexistent/file\"", "Mox: open file /nonexistent/file failed."},
      {"MoxSetPrompt \"peer\"", "peer->"},
  };
  for (const Case& k : cases) EXPECT_NE("", c.Say(k.line, k.answer)) << k.line;
  EXPECT_NE("", c.Say("MoxAppShow", "PeerEcho"));  // still running
  EXPECT_NE("", c.Say("bye", "bye......"));
  EXPECT_EQ(0, peer.process.Stop());
}

TEST(TelnetPeer, WrongPasswordsAreSlowedDownAndLogged) {
  moxtest::Peer peer({"MOX_TELNET_USER=envuser", "MOX_TELNET_PASSWORD=envpass"});
  ASSERT_NE(0, peer.shellPort);
  Client session(peer.shellPort);
  ASSERT_TRUE(session.Login("envuser", "envpass"));
  Client guesser(peer.shellPort);
  ASSERT_NE("", guesser.Expect("Username:"));
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "envuser\r\nwrong-" + std::to_string(i) + "\r\n";
  const auto start = std::chrono::steady_clock::now();
  guesser.Send(burst);
  // After the second refusal a new connection has its banner at once, but its prompt only when
  // the pause of all logins (4 s by then) is over.
  std::string guessed = guesser.Expect("Username:", 10000);
  guessed += guesser.Expect("Username:", 10000);
  const auto joined = std::chrono::steady_clock::now();
  Client newcomer(peer.shellPort);
  EXPECT_NE("", newcomer.Expect("Telnet 服务器"));
  // What got through in 5 s of guessing as fast as the client can.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        start + std::chrono::seconds(5) - std::chrono::steady_clock::now()).count();
  guessed += guesser.Drain(int(std::max<long long>(left, 0)));
  EXPECT_GE(CountOf(guessed, "Password:"), 2u);
  EXPECT_LE(CountOf(guessed, "Password:"), 4u);
  guesser.Hangup();  // with the rest of its guesses unread
  ASSERT_NE("", newcomer.Expect("Username:", 40000));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - joined).count(), 2000);
  // The session read of every failure in the platform log, without what was typed.
  const std::string log = session.Drain(300);
  EXPECT_GE(CountOf(log, "login failed"), 2u) << log;
  EXPECT_EQ(std::string::npos, log.find("wrong-")) << log;
  // A successful login ends the pause: the next failure waits a second again, not 8.
  ASSERT_NE("", newcomer.Say("envuser", "Password:")) << newcomer.Drain(0) << session.Drain(0);
  ASSERT_NE("", newcomer.Say("envpass", "->"));
  Client again(peer.shellPort);
  ASSERT_NE("", again.Expect("Username:"));
  ASSERT_NE("", again.Say("envuser", "Password:"));
  EXPECT_NE("", again.Say("nope", "Username:", 5000));
  EXPECT_EQ(0, peer.process.Stop());
}

TEST(TelnetPeer, IdleLoginsTimeOutAndTheirNumberIsBounded) {
  moxtest::Peer peer({"MOX_TELNET_USER=envuser", "MOX_TELNET_PASSWORD=envpass",
                      "MOX_TELNET_LOGIN_TIMEOUT=2"});
  ASSERT_NE(0, peer.shellPort);
  Client session(peer.shellPort);
  ASSERT_TRUE(session.Login("envuser", "envpass"));
  // Eight connections may wait at the login beside the session; the ninth is turned away.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(peer.shellPort));
    ASSERT_NE("", idle.back()->Expect("Telnet 服务器")) << i;
  }
  Client extra(peer.shellPort);
  EXPECT_NE("", extra.Expect("too many connections"));
  EXPECT_TRUE(extra.Closed());
  // Who does not log in is closed at the login time-out; the session stays.
  for (auto& c : idle) {
    EXPECT_NE("", c->Expect("login timed out", 10000));
    EXPECT_TRUE(c->Closed());
  }
  EXPECT_NE("", session.Say("MoxAppShow", "PeerEcho"));
  Client later(peer.shellPort);
  EXPECT_NE("", later.Expect("Username:"));
  EXPECT_NE("", session.Say("bye", "bye......"));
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
  void LineTooLong() override { lines.emplace_back("<too long>"); }
  bool ScreenLog(bool on) override {
    screen += on ? 'R' : 'S';
    return true;
  }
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

  // Hidden input is not echoed.
  Recording hidden;
  for (char c : std::string("secret\r")) in.Feed(u8(c), true, hidden);
  EXPECT_EQ("\r\n", hidden.echo);

  // 99 characters fit; one more and the whole line is refused at its carriage return, with
  // nothing past the limit echoed, and the next line is a line of its own again.
  Recording full;
  const std::string fits(99, 'z');
  for (char c : fits + "\r" + fits + "yy\b\b\r" + "ok\r") in.Feed(u8(c), false, full);
  EXPECT_EQ((std::vector<std::string>{fits, "<too long>", "ok"}), full.lines);
  EXPECT_EQ(fits + "\r\n" + fits + "\r\nok\r\n", full.echo);
}

}  // namespace
