// The telnet debug shell through real loopback connections, and its input parsing on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <string>

#include "mox_env.h"
#include "net_support.h"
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
