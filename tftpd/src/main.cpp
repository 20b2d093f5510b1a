// tftp: the read-only TFTP server the configuration tool starts during firmware upgrades.
// The tool writes command records to standard input (code 2 = serve this folder, code 4 =
// answer this peer address); the server exits when standard input ends, so it never outlives
// the tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tftp/command.h"
#include "tftp/options.h"
#include "tftp/server.h"

namespace {

// The numbers are the server's defaults.
std::string Usage() {
  const tftp::ServerConfig d;
  const auto n = [](auto v) { return std::to_string(v); };
  return "usage: tftp [-producetest] [--address A] [--port P] [--print-port] [--verbose]\n"
         "            [--allow A[,A...]]... [--timeout-ms N] [--retries N] [--max-blksize N]\n"
         "            [--max-window N] [--max-transfers N]\n"
         "Serves files read-only from the folder named by command records on standard input\n"
         "(code 2: serve this folder; code 4: answer this peer address) and exits when\n"
         "standard input ends. Only regular files directly inside the folder are served: no\n"
         "subfolders, no names starting with \".\", no symbolic links.\n"
         "--allow: answer requests from these IPv4 addresses only (repeatable, or a comma-\n"
         "separated list); other peers get no answer. Without --allow and command 4 every\n"
         "peer is answered.\n"
         "Bounds: a client's \"timeout\" above " + n(unsigned(d.limits.maxTimeout)) +
         " s is not acknowledged; a transfer\nends after " +
         n(std::chrono::duration_cast<std::chrono::seconds>(d.maxTransferTime).count()) +
         " s or once it has sent " + n(d.retransmitAllowance) +
         " blocks again beyond one per block of the\nfile; when " + n(d.maxTransfers) +
         " transfers run (" + n(d.maxTransfersPerPeer) +
         " for one peer address), a stalled one gives way to\na new request "
         "(--max-transfers: more for a job that serves many devices at once).\n"
         "Port 69 (the default) needs root or CAP_NET_BIND_SERVICE; --port 0 takes any free\n"
         "port (--print-port tells it on stderr). --verbose logs on stderr.\n";
}

bool g_verbose = false;

void Log(const std::string& line) {
  if (g_verbose) std::fprintf(stderr, "tftp: %s\n", line.c_str());
}

// Dotted IPv4 addresses separated by commas, each kept as written.
bool Addresses(const char* text, std::vector<std::string>& out) {
  if (text == nullptr) return false;
  std::string_view rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string one(rest.substr(0, comma));
    in_addr a{};
    if (inet_pton(AF_INET, one.c_str(), &a) != 1) return false;
    out.push_back(one);
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

bool Number(const char* text, uint64_t low, uint64_t high, uint64_t& out) {
  const auto n = tftp::ParseNumber(text ? text : "");
  if (!n || *n < low || *n > high) return false;
  out = *n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tftp::ServerConfig config;
  bool printPort = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    bool ok = true;
    if (arg == "-producetest") {
      // Always passed by the tool; it asks for nothing here.
    } else if (arg == "--verbose") {
      g_verbose = true;
    } else if (arg == "--print-port") {
      printPort = true;
    } else if (arg == "--allow" && (ok = Addresses(value, config.allowedPeers))) {
      ++i;
    } else if (arg == "--address" && value) {
      config.address = value;
      ++i;
    } else if (arg == "--port" && (ok = Number(value, 0, 65535, n))) {
      config.port = uint16_t(n);
      ++i;
    } else if (arg == "--timeout-ms" && (ok = Number(value, 1, 255'000, n))) {
      config.timeout = std::chrono::milliseconds(n);
      ++i;
    } else if (arg == "--retries" && (ok = Number(value, 0, 1000, n))) {
      config.retries = unsigned(n);
      ++i;
    } else if (arg == "--max-blksize" &&
               (ok = Number(value, tftp::kMinBlockSize, tftp::kMaxBlockSize, n))) {
      config.limits.maxBlockSize = uint16_t(n);
      ++i;
    } else if (arg == "--max-window" && (ok = Number(value, 1, 65535, n))) {
      config.limits.maxWindowSize = uint16_t(n);
      ++i;
    } else if (arg == "--max-transfers" && (ok = Number(value, 1, 1024, n))) {
      config.maxTransfers = size_t(n);
      ++i;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stderr);
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "tftp: bad argument \"%s\"%s%s\n%s", argv[i], value ? " " : "",
                   value ? value : "", Usage().c_str());
      return 2;
    }
  }

  std::signal(SIGPIPE, SIG_IGN);
  // Nothing is ever written to standard output. The tool hands over the write end of the
  // command pipe as standard output; holding it would keep standard input from ever ending.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }

  if (g_verbose) config.log = Log;
  tftp::Server server(config);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "tftp: %s\n", error.c_str());
    return 1;
  }
  if (printPort) std::fprintf(stderr, "port %u\n", unsigned(server.Port()));
  Log("listening on port " + std::to_string(server.Port()));

  tftp::CommandReader reader;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (const auto& command : reader.Feed(std::span(buf, size_t(n)))) {
      switch (command.code) {
        case tftp::kServeFolder:
          Log("serving \"" + command.path + "\"");
          server.SetRoot(command.path);
          break;
        case tftp::kAllowPeer:
          if (server.AllowPeer(command.path))
            Log("answering peer " + command.path);
          else
            Log("command 4 with \"" + command.path + "\", no IPv4 address: no peer added");
          break;
        case tftp::kCommand3:
          // The tool offers this command but never sends it; it changes nothing here.
          Log("command 3 ignored: \"" + command.path + "\"");
          break;
        default:
          Log("unknown command " + std::to_string(command.code) + " ignored");
          break;
      }
    }
  }
  if (reader.Pending()) Log("standard input ended inside a command record");
  Log("standard input ended, stopping");
  server.Stop();
  return 0;
}
