// SOCKS5 connections: against the real microsocks server, against a scripted proxy for the
// refusals, and the answer decoders on their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mox_env.h"
#include "support/net_support.h"
#include "support/screen_capture.h"

namespace {

using moxtest::Loopback;
using moxtest::RecorderApp;
using moxtest::Socket;
using moxtest::WaitUntil;

// Tries the PATH entries in order and returns the first that holds an executable of that name, or
// an empty string when none does, which SetUp takes as the sign to skip.
std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    // For the last entry end is npos, and substr cuts the oversized count to what is left. The
    // break below must come before start is advanced, since npos + 1 wraps to 0 and the search
    // would begin again.
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Fills a zeroed proxy description. The methods are copied without a bound, so a caller must list
// no more than the array holds; snprintf cuts an overlong name or password to its field and keeps
// it terminated.
TMoxSock5Proxy Proxy(u16 port, std::initializer_list<u8> methods, const char* user = "",
                     const char* password = "") {
  TMoxSock5Proxy p{};
  p.proxyIp = Loopback();
  p.proxyPort = port;
  p.methodNum = u8(methods.size());
  std::copy(methods.begin(), methods.end(), p.methods);
  std::snprintf(p.userName, sizeof p.userName, "%s", user);
  std::snprintf(p.password, sizeof p.password, "%s", password);
  return p;
}

// microsocks on 127.0.0.1 at a free port, optionally with user name and password.
class Microsocks {
 public:
  // The port member stays 0 unless the child runs and accepts a connection, so tests check it
  // before they use the proxy.
  explicit Microsocks(const std::string& program, const char* user = nullptr,
                      const char* password = nullptr) {
    u16 free;
    {
      // Listening briefly finds a free port. The inner scope ends the probe before microsocks is
      // started, because the child has to bind that same port.
      Socket probe = Socket::Listen();
      free = probe.port();
    }
    std::vector<std::string> argv = {program, "-i", "127.0.0.1", "-p", std::to_string(free)};
    if (user != nullptr) argv.insert(argv.end(), {"-u", user, "-P", password});
    m_process = std::make_unique<moxtest::ChildProcess>(argv);
    if (m_process->running() && WaitUntil([&] { return Socket::Connect(free).ok(); })) {
      port = free;
    }
  }
  ~Microsocks() { m_process->Terminate(); }
  u16 port = 0;

 private:
  std::unique_ptr<moxtest::ChildProcess> m_process;
};

// Each test gets a recording application and a listening node in this same process, so a message
// sent through the proxy comes back to where it started. TearDown also runs after a skipped SetUp,
// hence the check of m_listen there.
class Socks5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_program = FindProgram("microsocks");
    if (m_program.empty()) {
      GTEST_SKIP() << "microsocks is not installed (Debian package \"microsocks\", see "
                      "scripts/setup)";
    }
    // ExpectCarries wants exactly one record, so whatever earlier tests left in the shared journal
    // has to go first.
    moxtest::Recorder::Journal().Clear();
    ASSERT_EQ(0, m_app.CreateApp("Socks5Test", kApp, 100, 100, 0));
    m_listen = MoxCreateTcpNode(Loopback(), 0, TRUE, nullptr);
    ASSERT_GE(m_listen, 0);
  }
  void TearDown() override {
    if (m_listen >= 0) MoxCloseTcpNode(m_listen);
  }

  // A message over the proxied node to this process's own application arrives.
  void ExpectCarries(s32 node) {
    ASSERT_GT(node, 0);
    // The length 9 covers "via proxy" without its terminating zero, which is why the received
    // bytes compare equal to the plain string. The node argument sends the message over the
    // proxied connection although the target application is local.
    ASSERT_EQ(0, MoxPost(MoxGlobalId(kApp, 1), 5, "via proxy", 9, u32(node), 0, 0, 2000));
    const auto got = moxtest::Recorder::Journal().WaitFor(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("via proxy", std::string(got[0].content.begin(), got[0].content.end()));
    MoxDisconnectTcpNode(u32(node));
  }

  static constexpr u16 kApp = 235;
  std::string m_program;
  RecorderApp<1> m_app;
  int m_listen = -1;
};

TEST_F(Socks5Test, NoAuthenticationConnectCarriesMessages) {
  Microsocks proxy(m_program);
  ASSERT_NE(0, proxy.port) << "microsocks did not start";
  u32 localIp = 0;
  const auto p = Proxy(proxy.port, {MOX_SOCK5_NO_AUTH});
  const s32 node = MoxConnectTcpNodeThroughSock5Proxy(&p, Loopback(), moxtest::LocalPort(m_listen),
                                                      10, 3, 3000, &localIp, 0);
  EXPECT_EQ(Loopback(), localIp);
  ExpectCarries(node);
}

TEST_F(Socks5Test, UserPasswordAuthentication) {
  Microsocks proxy(m_program, "moxuser", "moxpass");
  ASSERT_NE(0, proxy.port) << "microsocks did not start";
  const u16 target = moxtest::LocalPort(m_listen);

  // Both methods are offered here, so the server makes the choice; the later attempts offer a
  // single method or none to force each refusal.
  const auto good = Proxy(proxy.port, {MOX_SOCK5_NO_AUTH, MOX_SOCK5_USER_PASS}, "moxuser",
                          "moxpass");
  ExpectCarries(MoxConnectTcpNodeThroughSock5Proxy(&good, Loopback(), target, 10, 3, 3000,
                                                   nullptr, 0));

  moxtest::ScreenCapture screen;
  // Wrong credentials make the node call return 0, while the bare proxy connection below reports
  // its failures as -1.
  const auto wrong = Proxy(proxy.port, {MOX_SOCK5_USER_PASS}, "moxuser", "nope");
  EXPECT_EQ(0, MoxConnectTcpNodeThroughSock5Proxy(&wrong, Loopback(), target, 10, 3, 3000,
                                                  nullptr, 0));
  EXPECT_EQ(1u, screen.Count("detailed authenticate UserName or Password incorrect"));
  const auto noAuth = Proxy(proxy.port, {MOX_SOCK5_NO_AUTH});
  EXPECT_EQ(-1, MoxConnectToSock5Proxy(&noAuth, 3000));
  EXPECT_EQ(1u, screen.Count("authenticate be denied"));
  // The temporary string lives until the end of this statement, long enough because Proxy copies
  // the characters.
  const auto tooLong = Proxy(proxy.port, {MOX_SOCK5_USER_PASS}, std::string(65, 'u').c_str());
  EXPECT_EQ(-1, MoxConnectToSock5Proxy(&tooLong, 3000));
  const auto none = Proxy(proxy.port, {});
  EXPECT_EQ(-1, MoxConnectToSock5Proxy(&none, 3000));
}

// ---- a scripted proxy for the refusals ------------------------------------------------------

// Answers each request that arrives with the next scripted reply, then holds the connection.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<std::vector<u8>> replies)
      : m_listen(Socket::Listen()), m_replies(std::move(replies)) {
    // The thread uses the listener and the replies, so it starts only after both are initialised,
    // and the destructor joins it before they are destroyed. One instance serves one connection.
    m_thread = std::thread([this] {
      Socket conn = m_listen.Accept();
      for (const auto& reply : m_replies) {
        if (conn.Read(1, 3000).empty()) return;
        // The first byte only shows that a request has begun. Without the pause and the draining
        // read, its remaining bytes would count as the next request and trigger the following
        // reply too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the rest of the request
        conn.Read(4096, 50);
        conn.Send(reply);
      }
      conn.Read(1, 3000);  // until the client closes
    });
  }
  ~ScriptedProxy() { m_thread.join(); }
  u16 port() const { return m_listen.port(); }

 private:
  Socket m_listen;
  std::vector<std::vector<u8>> m_replies;
  std::thread m_thread;
};

TEST(Socks5Scripted, RefusedAnswersFailAndARelayIsReported) {
  moxtest::ScreenCapture screen;
  const std::vector<u8> ok = {5, 0};
  const std::vector<u8> bound = {5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0xE1};
  struct Case {
    const char* name;
    std::vector<std::vector<u8>> replies;
    // Expected result: 0 when the greeting or the authentication fails, -1 when the CONNECT step
    // fails.
    s32 node;
    const char* said;
  };
  const Case cases[] = {
      {"method 0xFF", {{5, 0xFF}}, 0, "authenticate be denied"},
      {"greeting of three bytes", {{5, 0, 0}}, 0, "authenticate reply message unknown"},
      {"CONNECT answer of 11 bytes", {ok, {5, 0, 0, 1, 127, 0, 0, 1, 0, 1, 9}}, -1,
       "connect failed"},
      {"CONNECT answer of 9 bytes", {ok, {5, 0, 0, 1, 127, 0, 0, 1, 0}}, -1, "connect failed"},
      {"CONNECT refused", {ok, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}}, -1, "connect failed"},
      {"bad credentials", {{5, 2}, {1, 1}}, 0, "UserName or Password incorrect"},
  };
  for (const auto& c : cases) {
    screen.Clear();
    ScriptedProxy proxy(c.replies);
    // Offering both methods lets a script select either 0 or 2. The target port 1 is never
    // contacted, as the scripted proxy only sends its replies.
    const auto p = Proxy(proxy.port(), {MOX_SOCK5_NO_AUTH, MOX_SOCK5_USER_PASS}, "u", "p");
    EXPECT_EQ(c.node, MoxConnectTcpNodeThroughSock5Proxy(&p, Loopback(), 1, 10, 3, 1000, nullptr,
                                                         0))
        << c.name;
    EXPECT_EQ(1u, screen.Count(c.said)) << c.name;
  }

  ScriptedProxy relay({ok, bound});
  const auto p = Proxy(relay.port(), {MOX_SOCK5_NO_AUTH});
  const int sock = MoxConnectToSock5Proxy(&p, 1000);
  ASSERT_GE(sock, 0);
  u32 ip = 0;
  u16 port = 0;
  EXPECT_TRUE(MoxUdpAssociateThroughSock5Proxy(sock, Loopback(), 5000, &ip, &port, 1000));
  EXPECT_EQ(Loopback(), ip);
  EXPECT_EQ(0x10E1, port);
  // Closing the socket ends the proxy thread's last read; otherwise the join in relay's destructor
  // would wait for that read to time out.
  MoxDisConnectFromSock5Proxy(sock);
}

TEST(Socks5Decode, AnswersMustHaveTheirExactForm) {
  // Ten bytes form a complete IPv4 answer; the eleventh lets the same buffer serve for the
  // overlong case. The port is high byte first: 0x1F * 256 + 0x90 = 8080.
  const u8 reply[] = {5, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90, 7};
  u32 ip = 0;
  u16 port = 0;
  EXPECT_TRUE(mox::Sock5CommandReply(reply, 10, &ip, &port));
  EXPECT_EQ(0x0302010Au, ip);  // network order as stored in memory
  EXPECT_EQ(8080, port);
  EXPECT_FALSE(mox::Sock5CommandReply(reply, 11, nullptr, nullptr));
  EXPECT_FALSE(mox::Sock5CommandReply(reply, 9, nullptr, nullptr));
  // Length and status are right here, so only the address type 4 in the fourth byte can cause the
  // refusal.
  const u8 ipv6[] = {5, 0, 0, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(mox::Sock5CommandReply(ipv6, 10, nullptr, nullptr));
  const u8 method[] = {5, 2, 0};
  EXPECT_EQ(2, mox::Sock5MethodReply(method, 2));
  EXPECT_EQ(-1, mox::Sock5MethodReply(method, 3));
  const u8 socks4[] = {4, 0};
  EXPECT_EQ(-1, mox::Sock5MethodReply(socks4, 2));
  const u8 authOk[] = {1, 0}, authBad[] = {1, 1};
  EXPECT_TRUE(mox::Sock5AuthReply(authOk, 2));
  EXPECT_FALSE(mox::Sock5AuthReply(authBad, 2));
}

}  // namespace
