#include "qhccli/soak.h"

#include <functional>
#include <random>
#include <thread>

#include "mox/log.h"
#include "qhccli/client.h"
#include "sim/device.h"

namespace qhc::cli {

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "soak.Run1";
constexpr int kReconnectAttempts = 10;

struct Kind {
  const char* name;
  u32 ack;
  u32 notification;
  std::function<void(CQhcConfigCtrl&)> send;
};

// Queries, and one write that keeps the value the device already has.
const Kind kKinds[] = {
    {"net", QH250_EVT_GET_NETPARAM_ACK, QHC_NTF_NET_PARAM, [](CQhcConfigCtrl& c) { c.QueryNetParam(); }},
    {"debug", QH250_EVT_GET_DEBUG_MODE_ACK, QHC_NTF_DEBUG_MODE, [](CQhcConfigCtrl& c) { c.QueryDebugMode(); }},
    {"board", QH250_EVT_GET_BRD_INFO_ACK, QHC_NTF_BOARD_INFO, [](CQhcConfigCtrl& c) { c.QueryBoardInfo(); }},
    {"uart", QH250_EVT_GET_UART_ACK, QHC_NTF_UART, [](CQhcConfigCtrl& c) { c.QueryUartSet(); }},
    {"power", QH250_EVT_GET_POWER_ACK, QHC_NTF_POWER, [](CQhcConfigCtrl& c) { c.QueryPower(); }},
    {"radio", QH250_EVT_GET_RADIO_ACK, QHC_NTF_RADIO, [](CQhcConfigCtrl& c) { c.QueryRadioSet(); }},
    {"ir", QH250_EVT_GET_INFRARED_ACK, QHC_NTF_INFRARED, [](CQhcConfigCtrl& c) { c.QueryIrInstruct(); }},
    {"set debug", QH250_EVT_SET_DEBUG_MODE_ACK, QHC_NTF_SET_DEBUG_MODE, [](CQhcConfigCtrl& c) { c.SetDebugMode(0); }},
};

// Wait bound of one request: behind an unanswered heartbeat, then its own receive time-out, with
// room for the pacing and the library task.
std::chrono::milliseconds RequestWait(const CQhcTcpLink::Timing& t) {
  return std::chrono::milliseconds(2 * t.recvTimeoutMs + 10 * t.servicePeriodMs + 2000);
}

class Soak {
 public:
  Soak(const SoakOptions& options, const CQhcTcpLink::Timing& timing)
      : m_opt(options), m_timing(timing), m_client(RequestWait(timing)), m_rng(options.seed) {}

  SoakReport Run() {
    qh250sim::Config config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.user = kUser;
    config.password = kPassword;
    qh250sim::Device device(config);
    std::string why;
    if (!device.Start(&why)) return Failed("the simulated device did not start: " + why);
    m_device = &device;
    m_port = device.Port();

    const auto start = Clock::now();
    const auto deadline = start + MaxTime();
    u64 baseLines = 0;
    for (const Kind& k : kKinds) baseLines += m_client.Lib().LinkTimeouts(k.ack);
    const u64 baseHeartbeat = m_client.Lib().LinkTimeouts(QH250_EVT_SET_HEART_BEAT_ACK);

    if (!Reconnect(false)) return Stop(device, "no login to the simulated device");
    for (u64 i = 0; i < m_opt.requests; ++i) {
      if (Clock::now() >= deadline) {
        m_report.failure = "time limit reached after " + std::to_string(i) + " requests";
        break;
      }
      if (!m_client.Connected() && !Reconnect(true)) {
        m_report.failure = "could not reconnect after " + std::to_string(kReconnectAttempts) + " attempts";
        break;
      }
      const Kind& kind = kKinds[i % std::size(kKinds)];
      ArmFault();
      const Reply r = m_client.Ask(kind.ack, kind.notification, [&] { kind.send(m_client.Config()); });
      device.SetFaults({});
      ++m_report.sent;
      Count(r);
      if (m_opt.progressEvery != 0 && m_report.sent % m_opt.progressEvery == 0) Progress();
    }
    m_report.finished = m_report.sent == m_opt.requests;

    MoxLogFlush();  // every time-out line the link wrote is counted
    u64 lines = 0;
    for (const Kind& k : kKinds) lines += m_client.Lib().LinkTimeouts(k.ack);
    m_report.timeoutLines = lines - baseLines;
    m_report.heartbeatTimeouts = m_client.Lib().LinkTimeouts(QH250_EVT_SET_HEART_BEAT_ACK) - baseHeartbeat;
    m_client.Disconnect();
    device.Stop();
    return m_report;
  }

 private:
  std::chrono::seconds MaxTime() const {
    if (m_opt.maxTime.count() > 0) return m_opt.maxTime;
    const u64 perRequestMs = m_timing.servicePeriodMs + 250;
    return std::chrono::seconds(120 + m_opt.requests * perRequestMs / 1000);
  }

  SoakReport Failed(const std::string& why) {
    m_report.failure = why;
    return m_report;
  }
  SoakReport Stop(qh250sim::Device& device, const std::string& why) {
    m_client.Disconnect();
    device.Stop();
    return Failed(why);
  }

  // With the configured probability, the next request meets one fault, each kind as likely.
  void ArmFault() {
    if (std::uniform_real_distribution<double>(0, 1)(m_rng) >= m_opt.faultRate) return;
    const auto fault = SoakFault(std::uniform_int_distribution<size_t>(0, kSoakFaultKinds - 1)(m_rng));
    qh250sim::Faults f;
    f.seed = m_rng();
    switch (fault) {
      case SoakFault::Slow:
        // Late, but within the link's receive time-out.
        f.slowMs = std::uniform_int_distribution<u32>(m_timing.recvTimeoutMs / 6, m_timing.recvTimeoutMs * 2 / 3)(m_rng);
        break;
      case SoakFault::Silent: f.silent = true; break;
      case SoakFault::Drop: f.dropNext = true; break;
      case SoakFault::GarbageFirst: f.garbageProbability = 1; break;
      case SoakFault::GarbageInstead:
        f.garbageProbability = 1;
        f.garbageInstead = true;
        break;
    }
    ++m_report.faults[size_t(fault)];
    m_device->SetFaults(f);
  }

  void Count(const Reply& r) {
    switch (r.outcome) {
      case Outcome::Answered:
        ++m_report.acknowledged;
        if (r.wParam != 1) ++m_report.refused;
        break;
      case Outcome::LinkTimeout: ++m_report.timedOut; break;
      case Outcome::LinkClosed: ++m_report.dropped; break;
      case Outcome::NoAnswer: ++m_report.unaccounted; break;
    }
  }

  bool Reconnect(bool counts) {
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
      if (m_client.Connected()) m_client.Disconnect();
      if (m_client.Connect("127.0.0.1", m_port) == 0 && m_client.Login(kUser, kPassword).Accepted()) {
        if (counts) ++m_report.reconnects;
        return true;
      }
      // A refused or lost login closes the link; let its announcement pass before trying again.
      std::this_thread::sleep_for(std::chrono::milliseconds(m_timing.servicePeriodMs * 2 + 50));
    }
    return false;
  }

  void Progress() {
    if (m_opt.progress == nullptr) return;
    std::fprintf(m_opt.progress, "soak: %llu/%llu sent, %llu acknowledged, %llu timed out, %llu dropped, %llu unaccounted\n",
                 (unsigned long long)m_report.sent, (unsigned long long)m_opt.requests,
                 (unsigned long long)m_report.acknowledged, (unsigned long long)m_report.timedOut,
                 (unsigned long long)m_report.dropped, (unsigned long long)m_report.unaccounted);
    std::fflush(m_opt.progress);
  }

  const SoakOptions& m_opt;
  CQhcTcpLink::Timing m_timing;
  Client m_client;
  std::mt19937_64 m_rng;
  qh250sim::Device* m_device = nullptr;
  u16 m_port = 0;
  SoakReport m_report;
};

}  // namespace

const char* SoakFaultName(SoakFault fault) {
  switch (fault) {
    case SoakFault::Slow: return "slow answer";
    case SoakFault::Silent: return "no answer";
    case SoakFault::Drop: return "link dropped";
    case SoakFault::GarbageFirst: return "garbage first";
    case SoakFault::GarbageInstead: return "garbage instead";
  }
  return "?";
}

SoakReport RunSoak(const SoakOptions& options) {
  // Set while no link is open: the link's threads read the timing without a lock.
  CQhcTcpLink& link = CQhcTcpLink::Instance();
  const CQhcTcpLink::Timing timing = options.timing.value_or(link.GetTiming());
  link.SetTiming(timing);
  if (Library::Get().StartResult() != 0) {
    SoakReport report;
    report.failure = "the messaging platform could not start";
    return report;
  }
  return Soak(options, timing).Run();
}

std::string FormatSoakReport(const SoakOptions& options, const SoakReport& r) {
  auto n = [](u64 v) { return std::to_string(v); };
  std::string faults;
  for (size_t i = 0; i < kSoakFaultKinds; ++i)
    faults += std::string(i ? ", " : "") + SoakFaultName(SoakFault(i)) + " " + n(r.faults[i]);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", options.faultRate);
  std::string out;
  out += "soak: " + n(options.requests) + " requests, seed " + n(options.seed) + ", fault rate " + rate + "\n";
  out += "  requests sent:        " + n(r.sent) + "\n";
  out += "  acknowledged:         " + n(r.acknowledged) + " (refused by the device: " + n(r.refused) + ")\n";
  out += "  timed out:            " + n(r.timedOut) + " (link time-out lines for these requests: " + n(r.timeoutLines) + ")\n";
  out += "  lost to a dropped link: " + n(r.dropped) + "\n";
  out += "  unaccounted:          " + n(r.unaccounted) + "\n";
  out += "  reconnects:           " + n(r.reconnects) + "\n";
  out += "  faults armed:         " + faults + "\n";
  out += "  heartbeat time-outs:  " + n(r.heartbeatTimeouts) + "\n";
  if (!r.failure.empty()) out += "  stopped: " + r.failure + "\n";
  out += std::string("result: ") + (r.Ok() ? "OK" : "FAILED") + "\n";
  return out;
}

}  // namespace qhc::cli
