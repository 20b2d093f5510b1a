// qhc-soak: the library against a misbehaving simulated device on 127.0.0.1, for a long time.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qhccli/client.h"
#include "qhccli/soak.h"

namespace {

const char* const kUsage =
    "usage: qhc-soak [--requests N] [--seed S] [--fault-rate P] [--max-seconds T] [--quiet]\n"
    "  --requests N     requests to send (default 10000; the link sends one per 100 ms)\n"
    "  --seed S         seed of the fault choices (default 1)\n"
    "  --fault-rate P   share of requests that meet a fault, 0..1 (default 0.02)\n"
    "  --max-seconds T  stop after T seconds at the latest (default: from the request count)\n"
    "  --quiet          no progress lines\n"
    "Runs a simulated device on 127.0.0.1 with an ephemeral port; exits 0 when every request was\n"
    "sent and ended acknowledged, timed out with the link's time-out line, or lost to a dropped link.\n";

[[noreturn]] void Usage(const std::string& reason) {
  std::fprintf(stderr, "qhc-soak: %s\n", reason.c_str());
  std::exit(2);
}

template <class T>
T Number(const char* flag, const char* text) {
  T v{};
  const char* end = text + std::strlen(text);
  const auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || p == text) Usage(std::string(flag) + ": not a number: " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  qhc::cli::SoakOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--quiet") {
      options.progressEvery = 0;
      continue;
    }
    if (i + 1 >= argc) Usage("unknown option or missing value: " + arg);
    const char* value = argv[++i];
    if (arg == "--requests") options.requests = Number<u64>("--requests", value);
    else if (arg == "--seed") options.seed = Number<u64>("--seed", value);
    else if (arg == "--fault-rate") options.faultRate = Number<double>("--fault-rate", value);
    else if (arg == "--max-seconds") options.maxTime = std::chrono::seconds(Number<u32>("--max-seconds", value));
    else Usage("unknown option " + arg);
  }
  if (options.requests == 0 || options.requests > 10'000'000) Usage("--requests: 1..10000000");
  if (!(options.faultRate >= 0 && options.faultRate <= 1)) Usage("--fault-rate: 0..1");

  const qhc::cli::SoakReport report = qhc::cli::RunSoak(options);
  const std::string text = qhc::cli::FormatSoakReport(options, report);
  std::fputs(text.c_str(), stdout);
  // The run started the library; its threads stop before the static objects they use go.
  qhc::cli::Library::Get().Stop();
  return report.Ok() ? 0 : 1;
}
