// The short soak run: the library against a misbehaving simulated device, with the link's timing
// shortened so that it ends well within a minute.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qhccli/soak.h"

namespace {

TEST(Soak, EveryRequestIsAcknowledgedTimedOutOrDropped) {
  qhc::cli::SoakOptions options;
  options.requests = 150;
  options.seed = 7;
  options.faultRate = 0.25;
  options.maxTime = std::chrono::seconds(50);
  options.progressEvery = 0;
  CQhcTcpLink::Timing timing;
  timing.recvTimeoutMs = 400;
  timing.connectTimeoutMs = 2000;
  timing.servicePeriodMs = 10;
  timing.heartbeatPeriodMs = 1000;
  options.timing = timing;

  const qhc::cli::SoakReport r = qhc::cli::RunSoak(options);
  const std::string report = qhc::cli::FormatSoakReport(options, r);
  std::fputs(report.c_str(), stdout);
  SCOPED_TRACE(report);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.sent, options.requests);
  EXPECT_EQ(r.unaccounted, 0u);
  EXPECT_EQ(r.acknowledged + r.timedOut + r.dropped, r.sent);
  // The run must have gone through every way a request can end, and back after each drop.
  for (size_t kind = 0; kind < qhc::cli::kSoakFaultKinds; ++kind) EXPECT_GT(r.faults[kind], 0u) << kind;
  EXPECT_GT(r.timedOut, 0u);
  EXPECT_GT(r.dropped, 0u);
  EXPECT_GE(r.reconnects, r.dropped);
  EXPECT_EQ(r.timeoutLines, r.timedOut);
  EXPECT_EQ(r.refused, 0u);
}

}  // namespace
