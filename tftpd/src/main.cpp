// tftp: the read-only TFTP server the configuration tool starts during firmware upgrades.
// The tool writes command records to standard input (code 2 = serve this folder); the server
// exits when standard input ends, so it never outlives the tool.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tftp/command.h"
#include "tftp/options.h"
#include "tftp/server.h"

namespace {

constexpr const char* kUsage =
    "usage: tftp [-producetest] [--address A] [--port P] [--print-port] [--verbose]\n"
    "            [--timeout-ms N] [--retries N] [--max-blksize N] [--max-window N]\n"
    "Serves files read-only from the folder named by command records on standard input\n"
    "and exits when standard input ends. Port 69 (the default) needs root or\n"
    "CAP_NET_BIND_SERVICE; --port 0 takes any free port (--print-port tells it on stderr).\n";

bool g_verbose = false;

void Log(const std::string& line) {
  if (g_verbose) std::fprintf(stderr, "tftp: %s\n", line.c_str());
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
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stderr);
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "tftp: bad argument \"%s\"%s%s\n%s", argv[i], value ? " " : "",
                   value ? value : "", kUsage);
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
