// The soak run: a simulated device on 127.0.0.1 misbehaves at random while the library sends it
// many requests; every request must end acknowledged, timed out with the link's own time-out log
// line, or lost to a dropped link.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "qhclib/tcplink.h"

namespace qhc::cli {

enum class SoakFault { Slow, Silent, Drop, GarbageFirst, GarbageInstead };
constexpr size_t kSoakFaultKinds = 5;
const char* SoakFaultName(SoakFault fault);

struct SoakOptions {
  u64 requests = 10000;
  u64 seed = 1;
  double faultRate = 0.02;             // share of requests sent with a fault armed
  std::chrono::seconds maxTime{0};     // 0: a bound derived from the request count and timing
  std::optional<CQhcTcpLink::Timing> timing;  // none: the link's own; the link keeps it afterwards
  u64 progressEvery = 1000;            // requests between progress lines; 0 = none
  FILE* progress = stdout;
};

struct SoakReport {
  u64 sent = 0;
  u64 acknowledged = 0;
  u64 refused = 0;        // acknowledged, but with a failure code
  u64 timedOut = 0;       // ended by the link's time-out line
  u64 dropped = 0;        // ended by the link closing
  u64 unaccounted = 0;    // none of these within the wait
  u64 reconnects = 0;
  u64 timeoutLines = 0;   // the link's time-out lines for the soak's request kinds
  u64 heartbeatTimeouts = 0;
  std::array<u64, kSoakFaultKinds> faults{};
  bool finished = false;  // every request was sent
  std::string failure;    // why the run stopped early

  bool Ok() const { return finished && failure.empty() && unaccounted == 0; }
};

SoakReport RunSoak(const SoakOptions& options);
std::string FormatSoakReport(const SoakOptions& options, const SoakReport& report);

}  // namespace qhc::cli
