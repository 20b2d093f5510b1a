// qh250-sim: runs one or many simulated QH250 controllers on consecutive loopback addresses.
#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qhcrules/hextext.h"
#include "qhcrules/workmode.h"
#include "sim/fleet.h"

namespace {

const char* const kUsage =
    "usage: qh250-sim [options]\n"
    "  --count N              devices to run (default 1)\n"
    "  --first-address A      address of the first device; the others follow it (default "
    "127.0.0.1)\n"
    "  --port P               TCP port of every device, 0 = ephemeral (default 8000)\n"
    "  --model M[,M...]       qh250, qh250-l or old; a list is used in turn (default qh250)\n"
    "  --user NAME            login user name (default admin)\n"
    "  --password TEXT        current password (default: the factory password)\n"
    "  --factory-password T   factory password (default admin)\n"
    "  --version TEXT         software version of every device (default per model)\n"
    "  --reboot-delay MS      time off the network after a reboot (default 3000)\n"
    "  --lock-time MS         how long five failed logins lock the account (default 60000)\n"
    "  --learn-time MS        infrared learning time (default 1000)\n"
    "  --search-port P        UDP port of the search answers, 0 = none (default 5513)\n"
    "  --search-tag T         ndt1 or ndt2: the tag of the detect replies (default ndt1)\n"
    "  --search-ext E         none, f7f7 (version) or f7f8 (version and challenge; default)\n"
    "  --no-name-block        detect replies without the name and serial block\n"
    "  --no-model-block       detect replies without the model block\n"
    "  --third-text T         detect replies with a third block holding T\n"
    "  --tftp-port P          port of the TFTP server firmware is fetched from (default 69)\n"
    "  --install-time MS      second upgrade step: install time before the reboot (default 1000)\n"
    "  --time-scale F         work-mode runs take F times as long: a delay second lasts F x 1000\n"
    "                         ms, each output F x 200 ms (0.01: a 180 s delay takes 1.8 s);\n"
    "                         0 < F <= 10 (default 1)\n"
    "  --serial-answer N=HEX  what the equipment on serial port N (1..3) answers to a command:\n"
    "                         hexadecimal bytes, at most 36; empty = no answer (default: the\n"
    "                         bytes the work mode expects); repeat for other ports\n"
    "  --silent               read requests, never answer\n"
    "  --slow MS              handle every request MS later\n"
    "  --drop P               close the link on a request with probability P (0..1)\n"
    "  --garbage P            send random bytes before an answer with probability P (0..1)\n"
    "  --garbage-instead      ... instead of the answer\n"
    "  --mix                  seeded random mix of all faults, for soak runs\n"
    "  --learn-fails          infrared learning never succeeds: the device reports a time-out\n"
    "  --refuse-infrared      refuse infrared learn, save, delete and send requests\n"
    "  --broken KIND          broken answers to every request but the login and the heartbeats:\n"
    "                         cut-close (half the body, then the link closes), empty-body,\n"
    "                         short-body (half the body, announced so), byte-drip (every\n"
    "                         byte --drip-ms after the one before, default 2000), heartbeat-drip\n"
    "                         (no answer; a heartbeat acknowledgement every --drip-ms, default\n"
    "                         1000)\n"
    "  --drip-ms MS           period of the drips\n"
    "  --seed S               seed of the fault choices; device i uses S + i (default 1)\n"
    "  --duration S           exit after S seconds (default: run until SIGINT or SIGTERM)\n"
    "  --quiet                no per-request log on stderr\n"
    "  --allow-any-address    permit addresses outside 127.0.0.0/8; only use this inside a\n"
    "                         network namespace of your own, never on a shared network\n";

struct Options {
  u32 count = 1;
  std::string firstAddress = "127.0.0.1";
  std::vector<qh250sim::Model> models{qh250sim::Model::QH250};
  double durationS = -1;
  bool quiet = false;
  qh250sim::Config base;
};

template <class T>
bool Number(const char* text, T* out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && p == end && p != text;
}

bool ParseBroken(const char* text, qh250sim::Faults::Broken* out) {
  using Broken = qh250sim::Faults::Broken;
  static const std::pair<const char*, Broken> kinds[] = {{"cut-close", Broken::CutThenClose},
                                                         {"empty-body", Broken::EmptyBody},
                                                         {"short-body", Broken::ShortBody},
                                                         {"byte-drip", Broken::ByteDrip},
                                                         {"heartbeat-drip", Broken::HeartbeatDrip}};
  for (const auto& [name, kind] : kinds) {
    if (std::strcmp(text, name) == 0) {
      *out = kind;
      return true;
    }
  }
  return false;
}

bool Probability(const char* text, double* out) {
  return Number(text, out) && *out >= 0 && *out <= 1;
}

// N=HEX: port 1..3, then hexadecimal digits and blanks.
bool ParseSerialAnswer(std::string_view text, qh250sim::Config* c) {
  if (text.size() < 2 || text[0] < '1' || text[0] > '3' || text[1] != '=') return false;
  const std::string_view hex = text.substr(2);
  const bool digits = std::all_of(hex.begin(), hex.end(), [](char ch) {
    return std::isxdigit(static_cast<unsigned char>(ch)) || ch == ' ';
  });
  if (!digits) return false;
  const size_t max = qhc::rules::kMaxSerialBytes;
  std::vector<u8> bytes = qhc::rules::ReadHexBytes(hex, max + 1);
  if (bytes.size() > max) return false;
  c->serialAnswers[size_t(text[0] - '1')] = std::move(bytes);
  return true;
}

bool ParseModels(const char* text, std::vector<qh250sim::Model>* out) {
  out->clear();
  std::string_view rest(text);
  while (true) {
    const size_t comma = rest.find(',');
    auto model = qh250sim::ParseModel(rest.substr(0, comma));
    if (!model) return false;
    out->push_back(*model);
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// Returns an error text, or empty when the options are good.
std::string Parse(int argc, char** argv, Options* o) {
  enum {
    kCount = 1000,
    kFirst,
    kPort,
    kModel,
    kUser,
    kPassword,
    kFactory,
    kVersion,
    kReboot,
    kLock,
    kLearn,
    kSearchPort,
    kSearchTag,
    kSearchExt,
    kNoNameBlock,
    kNoModelBlock,
    kThirdText,
    kTftpPort,
    kInstallTime,
    kTimeScale,
    kSerialAnswer,
    kSilent,
    kSlow,
    kDrop,
    kGarbage,
    kGarbageInstead,
    kMix,
    kLearnFails,
    kRefuseInfrared,
    kBroken,
    kDripMs,
    kSeed,
    kDuration,
    kQuiet,
    kAnyAddress,
    kHelp
  };
  static const option kOptions[] = {
      {"count", required_argument, nullptr, kCount},
      {"first-address", required_argument, nullptr, kFirst},
      {"port", required_argument, nullptr, kPort},
      {"model", required_argument, nullptr, kModel},
      {"user", required_argument, nullptr, kUser},
      {"password", required_argument, nullptr, kPassword},
      {"factory-password", required_argument, nullptr, kFactory},
      {"version", required_argument, nullptr, kVersion},
      {"reboot-delay", required_argument, nullptr, kReboot},
      {"lock-time", required_argument, nullptr, kLock},
      {"learn-time", required_argument, nullptr, kLearn},
      {"search-port", required_argument, nullptr, kSearchPort},
      {"search-tag", required_argument, nullptr, kSearchTag},
      {"search-ext", required_argument, nullptr, kSearchExt},
      {"no-name-block", no_argument, nullptr, kNoNameBlock},
      {"no-model-block", no_argument, nullptr, kNoModelBlock},
      {"third-text", required_argument, nullptr, kThirdText},
      {"tftp-port", required_argument, nullptr, kTftpPort},
      {"install-time", required_argument, nullptr, kInstallTime},
      {"time-scale", required_argument, nullptr, kTimeScale},
      {"serial-answer", required_argument, nullptr, kSerialAnswer},
      {"silent", no_argument, nullptr, kSilent},
      {"slow", required_argument, nullptr, kSlow},
      {"drop", required_argument, nullptr, kDrop},
      {"garbage", required_argument, nullptr, kGarbage},
      {"garbage-instead", no_argument, nullptr, kGarbageInstead},
      {"mix", no_argument, nullptr, kMix},
      {"learn-fails", no_argument, nullptr, kLearnFails},
      {"refuse-infrared", no_argument, nullptr, kRefuseInfrared},
      {"broken", required_argument, nullptr, kBroken},
      {"drip-ms", required_argument, nullptr, kDripMs},
      {"seed", required_argument, nullptr, kSeed},
      {"duration", required_argument, nullptr, kDuration},
      {"quiet", no_argument, nullptr, kQuiet},
      {"allow-any-address", no_argument, nullptr, kAnyAddress},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  qh250sim::Config& c = o->base;
  opterr = 0;
  int opt;
  int index = 0;
  while ((opt = getopt_long(argc, argv, "", kOptions, &index)) != -1) {
    const char* arg = optarg;
    bool ok = true;
    switch (opt) {
      case kCount:
        ok = Number(arg, &o->count) && o->count >= 1 && o->count <= 65536;
        break;
      case kFirst:
        o->firstAddress = arg;
        break;
      case kPort:
        ok = Number(arg, &c.port);
        break;
      case kModel:
        ok = ParseModels(arg, &o->models);
        break;
      case kUser:
        c.user = arg;
        break;
      case kPassword:
        c.password = arg;
        break;
      case kFactory:
        c.factoryPassword = arg;
        break;
      case kVersion:
        c.version = arg;
        ok = !c.version.empty() && c.version.size() <= 19;
        break;
      case kReboot:
        ok = Number(arg, &c.rebootDelayMs);
        break;
      case kLock:
        ok = Number(arg, &c.lockMs);
        break;
      case kLearn:
        ok = Number(arg, &c.learnMs);
        break;
      case kSearchPort:
        ok = Number(arg, &c.search.port);
        break;
      case kSearchTag: {
        const std::string tag = arg;
        ok = tag == "ndt1" || tag == "ndt2";
        c.search.ndt2 = tag == "ndt2";
        break;
      }
      case kSearchExt: {
        const std::string ext = arg;
        ok = ext == "none" || ext == "f7f7" || ext == "f7f8";
        c.search.extension = ext == "f7f7" ? 0xF7F7 : ext == "f7f8" ? 0xF7F8 : 0;
        break;
      }
      case kNoNameBlock:
        c.search.nameBlock = false;
        break;
      case kNoModelBlock:
        c.search.modelBlock = false;
        break;
      case kThirdText:
        c.search.thirdText = arg;
        ok = std::strlen(arg) <= 14;
        break;
      case kTftpPort:
        ok = Number(arg, &c.tftpPort) && c.tftpPort != 0;
        break;
      case kInstallTime:
        ok = Number(arg, &c.updateApplyMs);
        break;
      case kTimeScale: {
        double scale = 0;
        ok = Number(arg, &scale) && scale > 0 && scale <= 10;
        const qh250sim::Config unscaled;
        c.execDelayUnitMs = u32(std::llround(unscaled.execDelayUnitMs * scale));
        c.execStepMs = u32(std::llround(unscaled.execStepMs * scale));
        break;
      }
      case kSerialAnswer:
        ok = ParseSerialAnswer(arg, &c);
        break;
      case kSilent:
        c.faults.silent = true;
        break;
      case kSlow:
        ok = Number(arg, &c.faults.slowMs);
        break;
      case kDrop:
        ok = Probability(arg, &c.faults.dropProbability);
        break;
      case kGarbage:
        ok = Probability(arg, &c.faults.garbageProbability);
        break;
      case kGarbageInstead:
        c.faults.garbageInstead = true;
        break;
      case kMix:
        c.faults.mix = true;
        break;
      case kLearnFails:
        c.faults.learnFails = true;
        break;
      case kRefuseInfrared:
        c.faults.refuseInfrared = true;
        break;
      case kBroken:
        ok = ParseBroken(arg, &c.faults.broken);
        break;
      case kDripMs:
        ok = Number(arg, &c.faults.dripMs) && c.faults.dripMs > 0;
        break;
      case kSeed:
        ok = Number(arg, &c.faults.seed);
        break;
      case kDuration:
        ok = Number(arg, &o->durationS) && o->durationS >= 0;
        break;
      case kQuiet:
        o->quiet = true;
        break;
      case kAnyAddress:
        c.allowAnyAddress = true;
        break;
      case kHelp:
        return "help";
      default:
        return std::string("unknown option or missing value: ") + argv[optind - 1];
    }
    if (!ok) return std::string("bad value for --") + kOptions[index].name + ": " + arg;
  }
  if (optind < argc) return std::string("unexpected argument ") + argv[optind];
  if (!o->base.allowAnyAddress) {
    const std::string last = qh250sim::NthAddress(o->firstAddress, o->count - 1);
    if (!qh250sim::IsLoopbackAddress(o->firstAddress) || !qh250sim::IsLoopbackAddress(last))
      return "addresses must stay inside 127.0.0.0/8 (see --allow-any-address)";
  }
  if (qh250sim::NthAddress(o->firstAddress, o->count - 1).empty())
    return "bad --first-address or too many devices: " + o->firstAddress;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::string problem = Parse(argc, argv, &o);
  if (problem == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "qh250-sim: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }

  // Signals are taken by sigtimedwait below; the loop thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  qh250sim::Fleet fleet;
  for (u32 i = 0; i < o.count; ++i) {
    qh250sim::Config c = o.base;
    c.address = qh250sim::NthAddress(o.firstAddress, i);
    c.model = o.models[i % o.models.size()];
    c.faults.seed = o.base.faults.seed + i;
    if (!o.quiet)
      c.log = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
      };
    fleet.Add(std::move(c));
  }
  std::string error;
  if (!fleet.StartAll(&error)) {
    std::fprintf(stderr, "qh250-sim: cannot start: %s\n", error.c_str());
    return 1;
  }
  for (size_t i = 0; i < fleet.size(); ++i) {
    const qh250sim::Device& d = fleet[i];
    std::printf("%s:%u %s %s\n", d.Address().c_str(), unsigned(d.Port()), d.Version().c_str(),
                qh250sim::ModelName(d.model()));
  }
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(o.durationS < 0 ? 0 : o.durationS));
  for (;;) {
    timespec wait{1, 0};
    if (o.durationS >= 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      if (ns < 1'000'000'000) wait = timespec{0, long(ns)};
    }
    const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  fleet.StopAll();
  return 0;
}
