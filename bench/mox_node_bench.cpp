// Round trips between two processes over loopback: a Mox node (the posting thread writes the
// socket, the receive task runs the handler: both applications opt in with SetRunOnReader, as
// their handlers only post) against a bare TCP echo and a ZeroMQ REQ/REP echo of the same
// payload, measured in the same run. Usage: mox_node_bench [round trips (default
// 20000)] [payload bytes (default 64)]. Bounded: at most 200000 round trips and 60 s per
// measurement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <zmq.h>

#include "mox/mox.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u16 kEchoApp = 200;
constexpr u16 kClientApp = 201;
constexpr u16 kPing = 10;
constexpr int kMaxRounds = 200000;
constexpr auto kTimeLimit = std::chrono::seconds(60);

struct Result {
  double seconds = 0;
  int rounds = 0;
  std::vector<double> latencyUs;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void Print(const char* name, const Result& r) {
  std::printf("%-10s %7d round trips in %7.3f s: %9.0f round trips/s, latency median %7.1f us, "
              "p99 %7.1f us\n",
              name, r.rounds, r.seconds, r.rounds / r.seconds, Percentile(r.latencyUs, 0.5),
              Percentile(r.latencyUs, 0.99));
}

// ---- bare TCP echo ---------------------------------------------------------------------------

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

int ListenLoopback(u16* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

[[noreturn]] void EchoServer(int listenFd, size_t payload) {
  const int fd = accept(listenFd, nullptr, nullptr);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buf(payload);
  while (ReadFull(fd, buf.data(), payload)) {
    if (send(fd, buf.data(), payload, MSG_NOSIGNAL) != ssize_t(payload)) break;
  }
  _exit(0);
}

Result TcpRounds(u16 port, int rounds, size_t payload) {
  Result r;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return r;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buf(payload, 'p');
  r.latencyUs.reserve(size_t(rounds));
  const auto start = Clock::now();
  for (int i = 0; i < rounds && Clock::now() - start < kTimeLimit; ++i) {
    const auto t0 = Clock::now();
    if (send(fd, buf.data(), payload, MSG_NOSIGNAL) != ssize_t(payload)) break;
    if (!ReadFull(fd, buf.data(), payload)) break;
    r.latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++r.rounds;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return r;
}

// ---- ZeroMQ REQ/REP -------------------------------------------------------------------------

// An empty request ends the server.
[[noreturn]] void ZmqServer(int portPipe) {
  void* ctx = zmq_ctx_new();
  void* rep = zmq_socket(ctx, ZMQ_REP);
  char endpoint[256] = {};
  size_t len = sizeof endpoint;
  if (zmq_bind(rep, "tcp://127.0.0.1:*") != 0 ||
      zmq_getsockopt(rep, ZMQ_LAST_ENDPOINT, endpoint, &len) != 0) {
    _exit(2);
  }
  const char* colon = std::strrchr(endpoint, ':');
  const u16 port = u16(std::atoi(colon ? colon + 1 : "0"));
  if (write(portPipe, &port, sizeof port) != sizeof port) _exit(3);
  close(portPipe);
  zmq_msg_t msg;
  for (;;) {
    zmq_msg_init(&msg);
    const int n = zmq_msg_recv(&msg, rep, 0);
    if (n < 0) break;
    const bool last = n == 0;
    if (zmq_msg_send(&msg, rep, 0) < 0 || last) break;
  }
  zmq_close(rep);
  zmq_ctx_term(ctx);
  _exit(0);
}

Result ZmqRounds(u16 port, int rounds, size_t payload) {
  Result r;
  void* ctx = zmq_ctx_new();
  void* req = zmq_socket(ctx, ZMQ_REQ);
  const int lingerMs = 0;
  zmq_setsockopt(req, ZMQ_LINGER, &lingerMs, sizeof lingerMs);
  const int timeoutMs = 5000;
  zmq_setsockopt(req, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  if (zmq_connect(req, endpoint.c_str()) == 0) {
    std::vector<char> buf(payload, 'z');
    r.latencyUs.reserve(size_t(rounds));
    const auto start = Clock::now();
    for (int i = 0; i < rounds && Clock::now() - start < kTimeLimit; ++i) {
      const auto t0 = Clock::now();
      if (zmq_send(req, buf.data(), payload, 0) != int(payload)) break;
      if (zmq_recv(req, buf.data(), payload, 0) != int(payload)) break;
      r.latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      ++r.rounds;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (zmq_send(req, "", 0, 0) == 0) zmq_recv(req, buf.data(), payload, 0);
  }
  zmq_close(req);
  zmq_ctx_term(ctx);
  return r;
}

// ---- Mox node --------------------------------------------------------------------------------

class EchoIns : public CInstance {
 public:
  void InstanceEntry(CMessage* msg) override {
    post(msg->srcid, u16(msg->event + 1), msg->content, msg->length, msg->srcnode);
  }
};

[[noreturn]] void MoxServer(int portPipe, int stopPipe) {
  if (!MoxInit(FALSE, 0, "nodebench-srv", 16, 4096)) _exit(2);
  static zTemplate<EchoIns, 1> app;
  if (app.CreateApp("BenchEcho", kEchoApp, 80, 1024, 0) != 0) _exit(3);
  app.SetRunOnReader(TRUE);
  const int sock = MoxCreateTcpNode(htonl(INADDR_LOOPBACK), 0, TRUE, nullptr);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
  const u16 port = ntohs(a.sin_port);
  if (write(portPipe, &port, sizeof port) != sizeof port) _exit(4);
  char c;
  while (read(stopPipe, &c, 1) > 0) {
  }
  MoxQuit();
  _exit(0);
}

struct Pinger {
  u32 node = 0;
  int rounds = 0;
  size_t payload = 0;
  Clock::time_point start;
  Clock::time_point sent;
  Result result;
  std::promise<void> done;
};
Pinger g_ping;

class PingIns : public CInstance {
 public:
  void InstanceEntry(CMessage* msg) override {
    Pinger& p = g_ping;
    const auto now = Clock::now();
    if (msg->event == kPing + 1) {
      p.result.latencyUs.push_back(std::chrono::duration<double, std::micro>(now - p.sent).count());
      ++p.result.rounds;
    }
    if (p.result.rounds >= p.rounds || now - p.start > kTimeLimit) {
      p.result.seconds = std::chrono::duration<double>(now - p.start).count();
      p.done.set_value();
      return;
    }
    std::vector<u8> content(p.payload, 'm');
    p.sent = Clock::now();
    post(MoxGlobalId(kEchoApp, 1), kPing, content.data(), u16(content.size()), p.node);
  }
};

Result MoxRounds(u16 port, int rounds, size_t payload) {
  static zTemplate<PingIns, 1> app;
  if (app.CreateApp("BenchPing", kClientApp, 80, 1024, 0) != 0) return {};
  app.SetRunOnReader(TRUE);
  g_ping.node = MoxConnectTcpNode(htonl(INADDR_LOOPBACK), port, 10, 3, 3000, nullptr, 0);
  if (g_ping.node == 0) return {};
  g_ping.rounds = rounds;
  g_ping.payload = payload;
  g_ping.result.latencyUs.reserve(size_t(rounds));
  g_ping.start = Clock::now();
  auto done = g_ping.done.get_future();
  MoxPost(MoxGlobalId(kClientApp, 1), 0, nullptr, 0, 0, 0, 0, 2000);  // the first ping
  if (done.wait_for(kTimeLimit + std::chrono::seconds(5)) != std::future_status::ready) return {};
  return g_ping.result;
}

}  // namespace

int main(int argc, char** argv) {
  // --check (anywhere) makes a missed goal the exit code; the numbers are positional.
  bool check = false;
  std::vector<const char*> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else {
      numbers.push_back(argv[i]);
    }
  }
  const int rounds = std::clamp(numbers.size() > 0 ? std::atoi(numbers[0]) : 20000, 1, kMaxRounds);
  const size_t payload =
      size_t(std::clamp(numbers.size() > 1 ? std::atoi(numbers[1]) : 64, 1, 60000));
  std::printf("mox_node_bench: %d round trips of %zu bytes between two processes over loopback\n",
              rounds, payload);

  // Every server is forked before this process starts any thread.
  u16 echoPort = 0;
  const int echoListen = ListenLoopback(&echoPort);
  if (echoListen < 0) return 1;
  const pid_t echoPid = fork();
  if (echoPid == 0) EchoServer(echoListen, payload);
  close(echoListen);

  int zmqPipe[2];
  if (pipe(zmqPipe) != 0) return 1;
  const pid_t zmqPid = fork();
  if (zmqPid == 0) {
    close(zmqPipe[0]);
    ZmqServer(zmqPipe[1]);
  }
  close(zmqPipe[1]);
  u16 zmqPort = 0;
  if (read(zmqPipe[0], &zmqPort, sizeof zmqPort) != sizeof zmqPort) return 1;
  close(zmqPipe[0]);

  int portPipe[2], stopPipe[2];
  if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) return 1;
  const pid_t moxPid = fork();
  if (moxPid == 0) {
    close(portPipe[0]);
    close(stopPipe[1]);
    MoxServer(portPipe[1], stopPipe[0]);
  }
  close(portPipe[1]);
  close(stopPipe[0]);
  u16 moxPort = 0;
  if (read(portPipe[0], &moxPort, sizeof moxPort) != sizeof moxPort) return 1;

  const Result tcp = TcpRounds(echoPort, rounds, payload);
  waitpid(echoPid, nullptr, 0);
  const Result zmq = ZmqRounds(zmqPort, rounds, payload);
  waitpid(zmqPid, nullptr, 0);

  if (!MoxInit(FALSE, 0, "nodebench", 16, 4096)) return 1;
  const Result mox = MoxRounds(moxPort, rounds, payload);
  MoxQuit();
  close(stopPipe[1]);
  waitpid(moxPid, nullptr, 0);

  if (tcp.rounds == 0 || zmq.rounds == 0 || mox.rounds == 0) {
    std::printf("measurement failed (tcp %d, zeromq %d, mox %d round trips)\n", tcp.rounds,
                zmq.rounds, mox.rounds);
    return 1;
  }
  Print("tcp echo", tcp);
  Print("zeromq", zmq);
  Print("mox node", mox);
  // Every ratio reads "higher is better": speed as mox / baseline round trips per second,
  // latency as baseline / mox median. A Mox round trip crosses a dispatch and a receive task on
  // each side, so against a bare echo it may cost up to four times as much; against ZeroMQ's
  // REQ/REP, which also runs its own I/O threads, it should be at least as fast.
  bool allMet = true;
  auto ratios = [&](const char* baseline, const Result& base, double goal) {
    const double speed = (mox.rounds / mox.seconds) / (base.rounds / base.seconds);
    const double latency = Percentile(base.latencyUs, 0.5) / Percentile(mox.latencyUs, 0.5);
    const bool speedMet = speed >= goal;
    const bool latencyMet = latency >= goal;
    allMet = allMet && speedMet && latencyMet;
    std::printf(
        "speed:   mox node round trips/s / %s's = %5.2f x (higher is better; goal >= %.2f x) %s\n",
        baseline, speed, goal, speedMet ? "PASS" : "MISS");
    std::printf(
        "latency: %s median / mox node median = %5.2f x (higher is better; goal >= %.2f x) %s\n",
        baseline, latency, goal, latencyMet ? "PASS" : "MISS");
  };
  ratios("bare TCP", tcp, 0.8);
  ratios("ZeroMQ REQ/REP", zmq, 2.5);
  if (check && !allMet) return 1;
  return 0;
}
