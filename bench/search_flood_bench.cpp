// 'qhc search' under a flood of forged detect replies on loopback: qhc searches on "lo" on a port
// of its own, this program answers its detect request with as many replies as it can send for a
// given time (each from another MAC and address, or cycling over a few MACs with changing
// addresses), and reports what qhc listed, its peak resident set and the CPU it used meanwhile.
//
//   search_flood_bench [--seconds S (10)] [--macs N (0 = a new MAC per reply)] [--qhc PATH]
//
// Bounded: at most S seconds (at most 60) and 20 million replies, to 127.0.0.1 only; qhc is
// killed when it has not ended 30 s after the flood.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qhcsearch/search.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kMaxReplies = 20'000'000;
constexpr int kMaxSeconds = 60;
constexpr u32 kLoopback = 0x7F000001;  // 127.0.0.1

int UdpSocket(u32 addr, u16 port, bool reuse) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

u16 PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < all.size() && f.size() < 13) {
    const size_t end = all.find(' ', at);
    f.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  if (f.size() < 13) return 0;
  return double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TDevSearchInfo Forged(u64 n, u64 macs) {
  TDevSearchInfo d{};
  const u64 id = macs == 0 ? n : n % macs;
  d.Mac[0] = 0x02;  // locally administered: no maker's address
  for (int i = 0; i < 5; ++i) d.Mac[1 + i] = u8(id >> (32 - 8 * i));
  d.dwIP = 0x0A000000u | u32(n & 0xFFFFFF);  // 10.x.y.z, a new one every reply
  d.HasName = 1;
  d.HasModel = 1;
  std::snprintf(d.DevName, sizeof d.DevName, "forged");
  std::snprintf(d.SerialNo, sizeof d.SerialNo, "F%09llu", static_cast<unsigned long long>(id));
  std::snprintf(d.ModelName, sizeof d.ModelName, "QH250");
  d.ExtKind = qhcsearch::kExtVersion;
  std::snprintf(d.SoftVersion, sizeof d.SoftVersion, "V5.3.0");
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  u64 macs = 0;
  std::string qhc = QHC_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (flag == "--macs")
      macs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--qhc")
      qhc = argv[i + 1];
  }
  if (seconds <= 0 || seconds > kMaxSeconds) {
    std::fprintf(stderr, "--seconds: 1..%d\n", kMaxSeconds);
    return 2;
  }

  // The detect request arrives at the loopback broadcast address of the port qhc uses.
  const int probe = UdpSocket(0, 0, false);
  const u16 port = PortOf(probe);
  close(probe);
  const int requests = UdpSocket(0x7FFFFFFF, port, true);
  const int sender = UdpSocket(kLoopback, 0, false);
  if (requests < 0 || sender < 0) {
    std::fprintf(stderr, "no sockets on loopback\n");
    return 1;
  }

  const std::string out = "/tmp/search-flood-" + std::to_string(getpid()) + ".out";
  const std::string err = out + ".err";
  std::vector<std::string> args{qhc,
                                "search",
                                "--adapters",
                                "lo",
                                "--search-port",
                                std::to_string(port),
                                "--seconds",
                                std::to_string(seconds + 1)};
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const bool spawned =
      posix_spawn(&pid, qhc.c_str(), &actions, nullptr, cargv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) {
    std::fprintf(stderr, "cannot start %s\n", qhc.c_str());
    return 1;
  }

  pollfd p{requests, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) {
    std::fprintf(stderr, "qhc sent no detect request within 10 s\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(kLoopback);

  const double cpuBefore = CpuSeconds(pid);
  long peakRss = 0;
  u64 sent = 0, refused = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto nextSample = start;
  while (sent + refused < kMaxReplies) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (now >= nextSample) {
      peakRss = std::max(peakRss, RssKb(pid));
      nextSample = now + std::chrono::milliseconds(100);
    }
    for (int burst = 0; burst < 64; ++burst) {
      const std::vector<u8> reply = qhcsearch::EncodeDetectReply(Forged(sent + refused, macs));
      if (sendto(sender, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == ssize_t(reply.size())) {
        ++sent;
      } else {
        ++refused;
      }
    }
  }
  const double floodSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuFlood = CpuSeconds(pid) - cpuBefore;
  const long rssAfterFlood = RssKb(pid);
  peakRss = std::max(peakRss, rssAfterFlood);

  int status = 0;
  rusage usage{};
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      std::fprintf(stderr, "qhc did not end 30 s after the flood: killed\n");
      break;
    }
    usleep(20000);
  }
  close(requests);
  close(sender);

  size_t listed = 0;
  {
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) ++listed;
  }
  std::string notes;
  {
    std::ifstream in(err);
    std::string line;
    while (std::getline(in, line)) notes += "  qhc: " + line + "\n";
  }
  std::remove(out.c_str());
  std::remove(err.c_str());

  std::printf("flood of forged replies on loopback, %s, %.1f s\n",
              macs == 0 ? "a new MAC per reply" : (std::to_string(macs) + " MACs").c_str(),
              floodSeconds);
  std::printf("  replies sent                 %llu (%.0f/s; %llu refused by the socket)\n",
              static_cast<unsigned long long>(sent), double(sent) / floodSeconds,
              static_cast<unsigned long long>(refused));
  std::printf("  devices listed by qhc        %zu\n", listed);
  std::printf(
      "  qhc resident set             %.1f MB at the flood's end, %.1f MB peak (%.1f MB "
      "max RSS)\n",
      double(rssAfterFlood) / 1024, double(peakRss) / 1024, double(usage.ru_maxrss) / 1024);
  std::printf("  qhc CPU during the flood     %.2f s = %.0f %% of one core\n", cpuFlood,
              100.0 * cpuFlood / floodSeconds);
  std::printf("  qhc exit                     %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::fputs(notes.c_str(), stdout);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
