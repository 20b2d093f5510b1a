// One 32 MB file fetched over 127.0.0.1 by the same client from our tftp program and from
// tftpd-hpa's in.tftpd, each running as its own process: equal options side by side, and ours
// with a negotiated window against plain 512-byte transfers. Reports times and ratios.
//
//   tftp_bench [--tftp PATH] [--in-tftpd PATH] [--runs N] [--mb N]
//
// Without --in-tftpd only our server is measured. Every transfer is bounded by the client's
// time-outs and the whole run by an alarm.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tftp/client.h"
#include "tftp/command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A server process; standard input and error on pipes when asked for.
class Child {
 public:
  Child(std::vector<std::string> args, bool pipes) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2] = {-1, -1}, err[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes && pipe2(in, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) close(in[0]);
    if (err[1] >= 0) close(err[1]);
    m_in = in[1];
    m_err = err[0];
  }
  ~Child() {
    if (m_in >= 0) close(m_in);  // our tftp ends with its input
    if (m_pid > 0) {
      for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) {
        if (i == 10) kill(m_pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    if (m_err >= 0) close(m_err);
  }
  bool Started() const { return m_pid > 0; }

  // Our tftp's "port N" line on standard error.
  uint16_t ReadPort() {
    std::string text;
    char buf[256];
    pollfd p{m_err, POLLIN, 0};
    while (text.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0) {
      const ssize_t n = read(m_err, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    unsigned port = 0;
    return std::sscanf(text.c_str(), "port %u", &port) == 1 ? uint16_t(port) : 0;
  }
  bool Write(std::span<const uint8_t> bytes) {
    return write(m_in, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_err = -1;
};

uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Config {
  const char* server;
  uint16_t port;
  std::optional<uint16_t> blksize, windowsize;
};

struct Measured {
  std::vector<double> ms;
  bool ok = true;
  double Median() const { return ms.empty() ? 0 : ms[ms.size() / 2]; }
};

// One fetch, checked for content and agreed options; its time goes to `m`.
void FetchOnce(const Config& c, const std::string& name, const std::vector<uint8_t>& expected,
               Measured& m) {
  if (!m.ok) return;
  tftp::FetchOptions fo;
  fo.options.blksize = c.blksize;
  fo.options.windowsize = c.windowsize;
  std::vector<uint8_t> got;
  got.reserve(expected.size());
  const auto start = Clock::now();
  const auto r = tftp::Client("127.0.0.1", c.port).Fetch(name, got, fo);
  m.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  if (!r.ok || got != expected) {
    std::fprintf(stderr, "%s: fetch failed: %s\n", c.server,
                 r.ok ? "content differs" : r.error.c_str());
    m.ok = false;
  } else if ((c.windowsize && r.options.windowsize != *c.windowsize) ||
             (c.blksize && r.options.blksize != *c.blksize)) {
    std::fprintf(stderr, "%s: options not agreed as asked\n", c.server);
    m.ok = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string ours = TFTP_PATH, hpa;
  int runs = 5;
  size_t mb = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--tftp")
      ours = argv[i + 1];
    else if (arg == "--in-tftpd")
      hpa = argv[i + 1];
    else if (arg == "--runs")
      runs = std::clamp(std::atoi(argv[i + 1]), 1, 20);
    else if (arg == "--mb")
      mb = size_t(std::clamp(std::atoi(argv[i + 1]), 1, 256));
    else {
      std::fprintf(stderr,
                   "usage: tftp_bench [--tftp PATH] [--in-tftpd PATH] [--runs N] [--mb N]\n");
      return 2;
    }
  }
  alarm(900);  // whatever happens, the run ends by itself

  // The folder must be readable by the unprivileged user in.tftpd switches to.
  std::string dirName = (fs::temp_directory_path() / "tftp-bench-XXXXXX").string();
  if (!mkdtemp(dirName.data())) return 1;
  const fs::path dir = dirName;
  chmod(dir.c_str(), 0755);
  std::vector<uint8_t> content(mb << 20);
  std::mt19937 gen(7);
  for (size_t i = 0; i < content.size(); i += 4) {
    const uint32_t word = gen();
    std::memcpy(content.data() + i, &word, 4);
  }
  const std::string name = "bench.bin";
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  chmod((dir / name).c_str(), 0644);

  int status = 1;
  {
    Child server({ours, "-producetest", "--address", "127.0.0.1", "--port", "0", "--print-port"},
                 true);
    const uint16_t ourPort = server.Started() ? server.ReadPort() : 0;
    if (ourPort == 0 || !server.Write(tftp::EncodeCommand(tftp::kServeFolder, dir.string()))) {
      std::fprintf(stderr, "cannot start %s\n", ours.c_str());
    } else {
      std::optional<Child> baseline;
      uint16_t hpaPort = 0;
      if (!hpa.empty()) {
        hpaPort = FreeUdpPort();
        baseline.emplace(std::vector<std::string>{hpa, "--foreground", "--address",
                                                  "127.0.0.1:" + std::to_string(hpaPort),
                                                  "--secure", dir.string()},
                         false);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both servers bound

      std::vector<Config> configs = {
          {"tftp", ourPort, {}, {}},
          {"tftp", ourPort, 1468, {}},
          {"tftp", ourPort, 1468, 16},
          {"tftp", ourPort, {}, 16},
      };
      if (hpaPort) {
        configs.insert(configs.begin() + 1, {"in.tftpd", hpaPort, {}, {}});
        configs.insert(configs.begin() + 3, {"in.tftpd", hpaPort, 1468, {}});
      }
      std::printf("%zu MiB over 127.0.0.1, same client, median of %d runs\n", mb, runs);
      std::printf("%-10s %8s %7s %10s %9s\n", "server", "blksize", "window", "time ms", "MB/s");
      // Round by round, so that a change in the machine's load hits every configuration alike.
      std::vector<Measured> results(configs.size());
      for (int run = 0; run < runs; ++run)
        for (size_t i = 0; i < configs.size(); ++i)
          FetchOnce(configs[i], name, content, results[i]);
      bool all = true;
      for (size_t i = 0; i < configs.size(); ++i) {
        auto& m = results[i];
        std::sort(m.ms.begin(), m.ms.end());
        all = all && m.ok;
        std::printf("%-10s %8u %7u %10.1f %9.1f\n", configs[i].server,
                    unsigned(configs[i].blksize.value_or(512)),
                    unsigned(configs[i].windowsize.value_or(1)), m.Median(),
                    m.ok ? double(content.size()) / 1e3 / m.Median() : 0.0);
      }
      auto time = [&](const char* server, uint16_t blksize, uint16_t window) {
        for (size_t i = 0; i < configs.size(); ++i)
          if (!std::strcmp(configs[i].server, server) &&
              configs[i].blksize.value_or(512) == blksize &&
              configs[i].windowsize.value_or(1) == window)
            return results[i].Median();
        return 0.0;
      };
      if (all) {
        std::printf(
            "ratios (time of the first / time of the second; above 1 = the second is faster):\n");
        if (hpaPort) {
          std::printf("  in.tftpd / tftp, blksize 512:          %.2f  (target >= 1)\n",
                      time("in.tftpd", 512, 1) / time("tftp", 512, 1));
          std::printf("  in.tftpd / tftp, blksize 1468:         %.2f  (target >= 1)\n",
                      time("in.tftpd", 1468, 1) / time("tftp", 1468, 1));
        }
        std::printf("  tftp 512 / tftp 1468 + windowsize 16:  %.2f  (target >= 3)\n",
                    time("tftp", 512, 1) / time("tftp", 1468, 16));
        std::printf("  tftp 512 / tftp 512 + windowsize 16:   %.2f\n",
                    time("tftp", 512, 1) / time("tftp", 512, 16));
        status = 0;
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
