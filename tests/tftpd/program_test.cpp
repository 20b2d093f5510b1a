// The tftp program as the tool runs it: commands on standard input, exit when it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "tftp/client.h"
#include "tftp/command.h"
#include "tftp_test_util.h"

extern char** environ;

namespace {

using namespace tftptest;
using namespace std::chrono_literals;
using tftp::ErrorCode;

// The program with its standard input on a pipe and standard error read for the port line.
// Tool-like: standard output is the write end of the command pipe, as the tool hands it over.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> args, bool toolLike = false) {
    args.insert(args.begin(), TFTP_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, toolLike ? in[1] : out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
  }
  ~ServerProcess() {
    CloseInput();
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    close(m_out);
    close(m_err);
  }

  // The port from the "port N" line on standard error; 0 when it does not come.
  uint16_t Port() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t at = m_stderr.find("port ");
      const size_t nl = at == std::string::npos ? at : m_stderr.find('\n', at);
      if (nl != std::string::npos) return uint16_t(std::stoi(m_stderr.substr(at + 5, nl - at - 5)));
      if (!Pump(m_err, m_stderr, 100)) break;
    }
    return 0;
  }

  void Write(std::span<const uint8_t> bytes) {
    ASSERT_EQ(write(m_in, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void CloseInput() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
  }

  // The exit status, or -1 when the program is still running after `timeoutMs`.
  int Wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    m_exited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Everything written to standard output (read after the exit).
  std::string Stdout() {
    std::string out;
    while (Pump(m_out, out, 0)) {
    }
    return out;
  }
  std::string Stderr() {
    while (Pump(m_err, m_stderr, 0)) {
    }
    return m_stderr;
  }

 private:
  static bool Pump(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, size_t(n));
    return true;
  }

  pid_t m_pid = -1;
  bool m_exited = false;
  int m_in = -1, m_out = -1, m_err = -1;
  std::string m_stderr;
};

const std::vector<std::string> kArgs = {"-producetest", "--address", "127.0.0.1",
                                        "--port",       "0",         "--print-port"};

// Commands take effect a little after the write returns: fetch until the answer changes.
tftp::FetchResult FetchUntil(uint16_t port, const std::string& name, Bytes& got,
                             const std::function<bool(const tftp::FetchResult&)>& done,
                             const tftp::FetchOptions& options = {}) {
  tftp::FetchResult r;
  for (int i = 0; i < 100; ++i) {
    got.clear();
    r = tftp::Client("127.0.0.1", port).Fetch(name, got, options);
    if (done(r)) break;
    std::this_thread::sleep_for(50ms);
  }
  return r;
}

// A client on `address` that gives up soon when nobody answers.
tftp::FetchOptions From(const std::string& address) {
  tftp::FetchOptions o;
  o.localAddress = address;
  o.retransmit = 100ms;
  o.retries = 1;
  return o;
}

bool Unanswered(const tftp::FetchResult& r) { return !r.ok && !r.serverError && r.timeouts > 0; }

TEST(TftpProgram, FollowsTheCommandRecords) {
  TempDir one, two;
  const Bytes a = RandomBytes(3000, 1), b = RandomBytes(5000, 2);
  WriteFile(one / "qh250.bin", a);
  WriteFile(two / "other.bin", b);
  ServerProcess server(kArgs);
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0);

  Bytes got;
  auto r = tftp::Client("127.0.0.1", port).Fetch("qh250.bin", got);
  EXPECT_EQ(r.serverError, ErrorCode::AccessViolation) << "before any folder: " << r.error;

  // A record in three writes, then command 3 and an unknown code, which change nothing.
  const auto record = tftp::EncodeCommand(tftp::kServeFolder, one.path().string());
  for (auto [from, to] : {std::pair{0, 1}, std::pair{1, 100}, std::pair{100, 264}}) {
    server.Write(std::span(record).subspan(size_t(from), size_t(to - from)));
    std::this_thread::sleep_for(20ms);
  }
  server.Write(tftp::EncodeCommand(tftp::kCommand3, two.path().string()));
  server.Write(tftp::EncodeCommand(9, two.path().string()));
  r = FetchUntil(port, "qh250.bin", got, [](const auto& r) { return r.ok; });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(got == a);
  r = tftp::Client("127.0.0.1", port).Fetch("other.bin", got);
  EXPECT_EQ(r.serverError, ErrorCode::FileNotFound) << r.error;

  // A second folder replaces the first.
  server.Write(tftp::EncodeCommand(tftp::kServeFolder, two.path().string()));
  r = FetchUntil(port, "other.bin", got, [](const auto& r) { return r.ok; });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(got == b);
  r = tftp::Client("127.0.0.1", port).Fetch("qh250.bin", got);
  EXPECT_EQ(r.serverError, ErrorCode::FileNotFound) << r.error;

  server.CloseInput();
  EXPECT_EQ(server.Wait(10000), 0);
  EXPECT_EQ(server.Stdout(), "");
}

TEST(TftpProgram, ExitsWhenStandardInputEnds) {
  for (bool toolLike : {false, true}) {
    TempDir dir;
    WriteFile(dir / "f.bin", RandomBytes(100000, 3));
    auto args = kArgs;
    args.push_back("--verbose");
    ServerProcess server(args, toolLike);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0) << toolLike;
    server.Write(tftp::EncodeCommand(tftp::kServeFolder, dir.path().string()));
    Bytes got;
    ASSERT_TRUE(FetchUntil(port, "f.bin", got, [](const auto& r) { return r.ok; }).ok) << toolLike;
    // The tool ends or closes its end of the pipe: no server may stay behind.
    server.CloseInput();
    EXPECT_EQ(server.Wait(10000), 0) << "toolLike " << toolLike;
    EXPECT_NE(server.Stderr().find("f.bin"), std::string::npos) << "verbose log on stderr";
    if (!toolLike) {
      EXPECT_EQ(server.Stdout(), "");
    }
  }
}

// Only the firmware file itself: whatever else lies in or around the folder stays there.
TEST(TftpProgram, ServesOnlyPlainFilesOfItsFolder) {
  TempDir dir;
  const auto root = dir / "fw";
  fs::create_directories(root / ".ssh");
  fs::create_directories(root / "old");
  const Bytes image = RandomBytes(5000, 4);
  WriteFile(root / "qh250.bin", image);
  WriteFile(root / ".ssh" / "id_ed25519", RandomBytes(64, 5));
  WriteFile(root / ".qhc-login.key", RandomBytes(32, 6));
  WriteFile(root / "old" / "qh250.bin", RandomBytes(100, 7));
  WriteFile(dir / "secret.txt", RandomBytes(10, 8));
  fs::create_symlink("../secret.txt", root / "notes.txt");
  fs::create_symlink("qh250.bin", root / "latest.bin");
  ServerProcess server(kArgs);
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0);
  server.Write(tftp::EncodeCommand(tftp::kServeFolder, root.string()));
  Bytes got;
  ASSERT_TRUE(FetchUntil(port, "qh250.bin", got, [](const auto& r) { return r.ok; }).ok);
  EXPECT_TRUE(got == image);
  for (const char* name : {".ssh/id_ed25519", ".qhc-login.key", "old/qh250.bin", "../secret.txt",
                           "notes.txt", "latest.bin"}) {
    got.clear();
    const auto r = tftp::Client("127.0.0.1", port).Fetch(name, got);
    EXPECT_EQ(r.serverError, ErrorCode::AccessViolation) << name << ": " << r.error;
    EXPECT_TRUE(got.empty()) << name;
  }
}

// Command 4 and --allow name the peers; from then on no other address gets an answer of any
// kind. A text that is no address names nobody and still closes the server to everyone.
TEST(TftpProgram, AnswersOnlyThePeersItIsTold) {
  TempDir dir;
  const Bytes image = RandomBytes(3000, 9);
  WriteFile(dir / "qh250.bin", image);
  const std::string device = PeerAddress(1), other = PeerAddress(2);
  {
    auto args = kArgs;
    args.push_back("--verbose");
    ServerProcess server(args);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);
    server.Write(tftp::EncodeCommand(tftp::kServeFolder, dir.path().string()));
    Bytes got;
    // Started by hand and told no peer, it answers anyone.
    ASSERT_TRUE(FetchUntil(port, "qh250.bin", got, [](const auto& r) { return r.ok; },
                           From(other))
                    .ok);
    server.Write(tftp::EncodeCommand(tftp::kAllowPeer, device));
    const auto r = FetchUntil(port, "qh250.bin", got, Unanswered, From(other));
    EXPECT_TRUE(Unanswered(r)) << r.error;
    got.clear();
    EXPECT_TRUE(tftp::Client("127.0.0.1", port).Fetch("qh250.bin", got, From(device)).ok);
    EXPECT_TRUE(got == image);
    RawPeer stranger(other);
    stranger.Send(tftp::EncodeRequest(false, "missing", "octet", {}), port);
    stranger.Send(Bytes{0, 9}, port);
    EXPECT_FALSE(stranger.Receive(nullptr, 300)) << "not even an error packet";
    server.CloseInput();
    EXPECT_EQ(server.Wait(10000), 0);
    EXPECT_NE(server.Stderr().find(other + ":" + std::to_string(stranger.Port()) +
                                   ": not an allowed peer, ignored"),
              std::string::npos)
        << server.Stderr();
  }
  {
    auto args = kArgs;
    args.insert(args.end(), {"--allow", PeerAddress(3) + "," + PeerAddress(4), "--allow", device});
    ServerProcess server(args);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);
    server.Write(tftp::EncodeCommand(tftp::kServeFolder, dir.path().string()));
    Bytes got;
    for (int n : {1, 3, 4}) {
      EXPECT_TRUE(FetchUntil(port, "qh250.bin", got, [](const auto& r) { return r.ok; },
                             From(PeerAddress(n)))
                      .ok)
          << n;
    }
    got.clear();
    EXPECT_TRUE(Unanswered(tftp::Client("127.0.0.1", port).Fetch("qh250.bin", got, From(other))));
  }
  {
    ServerProcess server(kArgs);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);
    server.Write(tftp::EncodeCommand(tftp::kServeFolder, dir.path().string()));
    server.Write(tftp::EncodeCommand(tftp::kAllowPeer, "the device"));
    Bytes got;
    const auto r = FetchUntil(port, "qh250.bin", got, Unanswered, From(device));
    EXPECT_TRUE(Unanswered(r)) << r.error;
  }
}

// Twenty requests from four addresses ask for the longest time-out there is and never answer.
// Each would hold a place for 255 s times the retries; a device still fetches at once.
TEST(TftpProgram, StalledPeersWithLongTimeOutsDoNotShutOutADevice) {
  TempDir dir;
  const Bytes image = RandomBytes(200000, 10);
  WriteFile(dir / "qh250.bin", image);
  ServerProcess server(kArgs);
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0);
  server.Write(tftp::EncodeCommand(tftp::kServeFolder, dir.path().string()));
  Bytes got;
  ASSERT_TRUE(FetchUntil(port, "qh250.bin", got, [](const auto& r) { return r.ok; }).ok);

  const Bytes stall = tftp::EncodeRequest(
      false, "qh250.bin", "octet",
      std::vector<tftp::OptionValue>{{"timeout", "255"}, {"blksize", "1428"}});
  std::vector<std::unique_ptr<RawPeer>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<RawPeer>(PeerAddress(10 + i % 4)));
    stalled.back()->Send(stall, port);
    const auto oack = stalled.back()->Receive();
    ASSERT_TRUE(oack) << i;
    const auto parsed = tftp::Parse(*oack);
    const auto* o = std::get_if<tftp::OptionAck>(&parsed);
    ASSERT_NE(o, nullptr) << i;
    ASSERT_EQ(o->options.size(), 1u) << "the time-out is not acknowledged";
    EXPECT_EQ(o->options[0].name, "blksize");
  }
  got.clear();
  tftp::FetchOptions device = From(PeerAddress(20));
  device.options.blksize = 1428;
  const auto r = tftp::Client("127.0.0.1", port).Fetch("qh250.bin", got, device);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(got == image);
}

// A fleet job's devices may all fetch at the same moment: --max-transfers makes room for them,
// while the default table refuses the ones past it (each transfer here answered and moving).
TEST(TftpProgram, MaxTransfersMakesRoomForAFleetFetchingAtOnce) {
  TempDir dir;
  WriteFile(dir / "qh250.bin", RandomBytes(20000, 11));
  constexpr int kDevices = 20;
  for (const bool raised : {false, true}) {
    SCOPED_TRACE(raised ? "--max-transfers 20" : "default table");
    std::vector<std::string> args = kArgs;
    if (raised) args.insert(args.end(), {"--max-transfers", std::to_string(kDevices)});
    ServerProcess server(args);
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);
    server.Write(tftp::EncodeCommand(tftp::kServeFolder, dir.path().string()));
    Bytes got;  // once the folder is served
    ASSERT_TRUE(FetchUntil(port, "qh250.bin", got, [](const auto& r) { return r.ok; }).ok);
    int refused = 0;
    std::vector<std::unique_ptr<RawPeer>> devices;
    for (int i = 0; i < kDevices; ++i) {
      devices.push_back(std::make_unique<RawPeer>(PeerAddress(30 + i)));
      devices.back()->Send(tftp::EncodeRequest(false, "qh250.bin", "octet", {}), port);
      uint16_t tid = 0;
      const auto first = devices.back()->Receive(&tid);
      ASSERT_TRUE(first) << i;
      if (ErrorCodeOf(*first)) {
        ++refused;
        continue;
      }
      devices.back()->Send(tftp::EncodeAck(1), tid);
      ASSERT_TRUE(devices.back()->Receive()) << i;  // block 2: the answer was taken
    }
    EXPECT_EQ(refused, raised ? 0 : kDevices - 16);
  }
}

TEST(TftpProgram, RejectsBadCommandLines) {
  const std::vector<std::string> bad[] = {
      {"--port", "70000"},
      {"--port"},
      {"--bogus"},
      {"--max-blksize", "4"},
      {"--allow"},
      {"--allow", "1.2.3"},
      {"--allow", "127.0.0.1,"},
      {"--allow", "127.0.0.1,device"},
      {"--max-transfers", "0"},
  };
  for (const auto& args : bad) {
    ServerProcess server(args);
    EXPECT_EQ(server.Wait(10000), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  ServerProcess server({"--address", "999.0.0.1", "--port", "0"});
  EXPECT_EQ(server.Wait(10000), 1);
}

}  // namespace
