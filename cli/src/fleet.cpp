#include "fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "qhccli/client.h"
#include "qhccli/device_list.h"
#include "qhccli/devtext.h"
#include "qhccli/render.h"
#include "qhcrules/address.h"
#include "qhcrules/network.h"
#include "qhcsearch/local_address.h"
#include "qhcsearch/tftp_launcher.h"

extern char** environ;

namespace qhc::cli {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kDefaultJobs = 4;
constexpr unsigned kMaxJobs = 64;
// A refused password costs a device one of its login attempts: until some device has taken the
// password, this many try it at once, and once this many refused it the others are spared.
constexpr unsigned kPasswordProbes = 2;
constexpr u16 kTftpDefaultPort = 69;
// Addresses probed by one unicast sweep beyond those the remaining devices need: a few taken ones
// are skipped without a second sweep.
constexpr u32 kProbeSpare = 8;

enum class Job { Backup, Restore, Upgrade, SetNet };

struct JobDef {
  const char* name;
  Job job;
  const char* synopsis;
  const char* help;
};

const JobDef kJobs[] = {
    {"backup", Job::Backup, "fleet backup DIR",
     "'backup' of every device into DIR (made when missing), one file\n"
     "per device named by its address: DIR/192.168.1.10.ini"},
    {"restore", Job::Restore, "fleet restore FILE [--yes]",
     "'restore' of one backup file to every device"},
    {"upgrade", Job::Upgrade, "fleet upgrade FILE [--tftp-port P] [--tftp-address A] [--yes]",
     "'upgrade' of every device to one qh250.bin, a private copy of it\n"
     "served by one tftp program to the listed devices only\n"
     "(--tftp-address: by default the local address towards the\n"
     "devices, which must be one)"},
    {"set-net", Job::SetNet,
     "fleet set-net --start A --mask M --gateway G [--mqtt-ip A] [--mqtt-port P] [--yes]",
     "consecutive addresses from A for the devices in list order, sent\n"
     "by MAC without login (with the password digest where the device\n"
     "offers a challenge); addresses that a search lists or that answer\n"
     "a unicast detect are skipped. The MQTT fields as on the network\n"
     "page: none and 1883 unless given. Devices take the settings when\n"
     "they restart; the search always runs (its options apply)"},
};

const JobDef* FindJob(const Invocation& inv) {
  if (inv.command.size() < 2) return nullptr;
  for (const JobDef& def : kJobs) {
    if (inv.command[1] == def.name) return &def;
  }
  return nullptr;
}

std::optional<u32> Number(const std::string& text, u32 min, u32 max) {
  u32 v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    return std::nullopt;
  return v;
}

std::string HostText(u32 host) { return rules::HostOrderToDotted(host); }

// What the job writes, for the network page's checks.
rules::NetFields SetNetFields(const Invocation& inv) {
  return {*inv.start, inv.mask.value_or(""), inv.gateway.value_or(""), inv.mqttIp.value_or(""),
          inv.mqttPort.value_or("")};
}

// ---- worker processes ----

struct Worker {
  size_t index = 0;  // into the device list
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string outText, errText;
  bool loggedIn = false;  // it said so on standard error
};

struct WorkerResult {
  bool ok = false;
  int code = kExitInternal;
  std::string message;  // the worker's reason on failure
  Json output;          // the worker's JSON answer, null when it gave none
  std::string file;     // backup: the file written
};

// Starts qhc with `args`, standard input from /dev/null, both outputs into pipes.
bool Spawn(const std::vector<std::string>& args, Worker* w, std::string* error) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Our environment, and the word that has the worker report its login.
  std::string worker = std::string(kFleetWorkerVariable) + "=1";
  std::vector<char*> env{worker.data()};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  // Our own program, whatever name or path it was started by.
  const int rc = posix_spawn(&w->pid, "/proc/self/exe", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    *error = std::string("cannot start a worker: ") + std::strerror(rc);
    close(out[0]);
    close(err[0]);
    return false;
  }
  w->out = out[0];
  w->err = err[0];
  return true;
}

// The worker's reason: the last "qhc: " line of its standard error.
std::string Reason(const std::string& err, int code) {
  const std::string mark = "qhc: ";
  std::string reason;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    if (err.compare(at, mark.size(), mark) == 0)
      reason = err.substr(at + mark.size(), end - at - mark.size());
    at = end + 1;
  }
  if (!reason.empty()) return reason;
  return code >= 128 ? "the worker ended by signal " + std::to_string(code - 128)
                     : "exit code " + std::to_string(code);
}

WorkerResult Finish(const Worker& w) {
  int status = 0;
  waitpid(w.pid, &status, 0);
  WorkerResult o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.ok = o.code == kExitOk;
  const Json output = Json::parse(w.outText, nullptr, false);
  if (!output.is_discarded()) o.output = output;
  if (!o.ok) o.message = Reason(w.errText, o.code);
  return o;
}

// Runs `argsOf(i)` for every device, at most `jobs()` at once (at least one; asked before every
// start), unless `skip(i)` gives the device's outcome without running it; `loggedIn(i)` once a
// worker's device took its login, `done(i, outcome)` as each ends.
void RunWorkers(size_t count, const std::function<unsigned()>& jobs,
                const std::function<std::optional<WorkerResult>(size_t)>& skip,
                const std::function<std::vector<std::string>(size_t)>& argsOf,
                const std::function<void(size_t)>& loggedIn,
                const std::function<void(size_t, WorkerResult)>& done) {
  std::vector<Worker> running;
  size_t next = 0;
  while (next < count || !running.empty()) {
    while (next < count) {
      if (std::optional<WorkerResult> skipped = skip(next)) {
        done(next++, std::move(*skipped));
        continue;
      }
      if (running.size() >= std::max(jobs(), 1u)) break;
      Worker w;
      w.index = next++;
      std::string error;
      if (Spawn(argsOf(w.index), &w, &error)) {
        running.push_back(std::move(w));
      } else {
        WorkerResult o;
        o.code = kExitLocal;
        o.message = error;
        done(w.index, std::move(o));
      }
    }
    if (running.empty()) continue;  // every device left was skipped
    std::vector<pollfd> fds;
    for (const Worker& w : running) {
      fds.push_back({w.out, POLLIN, 0});
      fds.push_back({w.err, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Worker& w = running[i / 2];
      int& fd = i % 2 == 0 ? w.out : w.err;
      std::string& sink = i % 2 == 0 ? w.outText : w.errText;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, size_t(n));
        if (i % 2 == 1 && !w.loggedIn &&
            w.errText.find(std::string(kLoggedInNote) + "\n") != std::string::npos) {
          w.loggedIn = true;
          loggedIn(w.index);
        }
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
    for (auto it = running.begin(); it != running.end();) {
      if (it->out >= 0 || it->err >= 0) {
        ++it;
        continue;
      }
      done(it->index, Finish(*it));
      it = running.erase(it);
    }
  }
}

// ---- the job ----

struct FleetDevice {
  ListedDevice listed;
  std::optional<TDevSearchInfo> found;  // its search record, where one was taken
};

class Fleet {
 public:
  Fleet(const Invocation& inv, const JobDef& def) : m_inv(inv), m_def(def) {}

  Result Run() {
    if (Result r = Devices(); r.code) return r;
    if (m_def.job != Job::Backup) {
      if (Result r = Agree(); r.code) return r;
    }
    m_results.assign(m_devices.size(), Json());
    m_failed = 0;
    m_finished = 0;
    Result r = m_def.job == Job::SetNet ? SetNet() : Workers();
    if (r.code) return r;
    if (m_inv.json) {
      Json summary = Json::object();
      summary["fleet"] = m_def.name;
      summary["devices"] = m_devices.size();
      summary["succeeded"] = m_devices.size() - m_failed;
      summary["failed"] = m_failed;
      summary["results"] = m_results;  // in list order, however they finished
      const std::string text = DumpJson(summary);
      std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
      std::printf("%zu of %zu devices done\n", m_devices.size() - m_failed, m_devices.size());
    }
    if (m_failed == 0) return {};
    return {kExitSomeFailed, "fleet " + std::string(m_def.name) + ": " + std::to_string(m_failed) +
                                 " of " + std::to_string(m_devices.size()) + " devices failed"};
  }

 private:
  // ---- the device list ----

  Result Search(std::vector<TDevSearchInfo>* found, const std::optional<std::string>& range) {
    Invocation probe = m_inv;
    if (range) probe.range = range;
    return SearchDevices(probe, found);
  }

  Result Devices() {
    const std::string what = "fleet " + std::string(m_def.name);
    std::vector<TDevSearchInfo> found;
    if (m_inv.fleetSearch || m_def.job == Job::SetNet) {
      if (Result r = Search(&found, std::nullopt); r.code) return r;
    }
    m_found = found;
    if (m_inv.devices) {
      std::ifstream in(*m_inv.devices, std::ios::binary);
      if (!in) return {kExitUsage, "--devices: cannot read " + *m_inv.devices};
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      DeviceListReading list = ReadDeviceList(text);
      if (!list.error.empty())
        return {kExitUsage, "--devices " + *m_inv.devices + ": " + list.error};
      for (ListedDevice& d : list.devices) m_devices.push_back({std::move(d), std::nullopt});
    } else {
      for (const TDevSearchInfo& d : found) {
        ListedDevice listed;
        listed.address = HostText(d.dwIP);
        listed.mac = MacToText(d.Mac);
        listed.model = DeviceTextToUtf8(d.ModelName, sizeof d.ModelName);
        m_devices.push_back({listed, d});
      }
    }
    if (m_devices.empty()) {
      return {kExitUsage, what + ": " +
                              (m_inv.devices ? "--devices " + *m_inv.devices + " lists no device"
                                             : std::string("the search found no device"))};
    }
    // One device twice would run two sessions on it at once, or take two addresses.
    std::set<std::string> seen;
    for (const FleetDevice& d : m_devices) {
      const bool byMac = m_def.job == Job::SetNet;
      if (byMac && d.listed.mac.empty())
        return {kExitUsage,
                what + ": set-net sends by MAC: the list gives none for " + d.listed.address};
      const std::string key =
          byMac ? d.listed.mac : d.listed.address + ":" + std::to_string(PortOf(d));
      if (!seen.insert(key).second) return {kExitUsage, what + ": " + key + " is listed twice"};
    }
    if (m_def.job == Job::SetNet && m_inv.devices) {
      for (FleetDevice& d : m_devices) {
        for (const TDevSearchInfo& f : found) {
          if (MacToText(f.Mac) == d.listed.mac) d.found = f;
        }
      }
    }
    return {};
  }

  u16 PortOf(const FleetDevice& d) const { return d.listed.port.value_or(m_inv.port); }

  // A fleet job never asks per device: once for all, or --yes.
  Result Agree() {
    if (m_inv.yes) return {};
    const std::string what = "fleet " + std::string(m_def.name);
    const std::string object = m_def.job == Job::SetNet ? "new network settings" : m_inv.command[2];
    bool asked = false;
    const bool agreed =
        Confirm(what + ": send " + object + " to " + std::to_string(m_devices.size()) + " devices?",
                &asked);
    if (!asked) return {kExitUsage, what + ": no terminal to confirm the job: repeat with --yes"};
    if (!agreed) return {kExitRequest, what + ": cancelled"};
    return {};
  }

  // ---- reporting ----

  void Report(size_t index, const WorkerResult& o, Json extra = Json::object()) {
    const FleetDevice& d = m_devices[index];
    ++m_finished;
    if (!o.ok) ++m_failed;
    std::string line = "[" + std::to_string(m_finished) + "/" + std::to_string(m_devices.size()) +
                       "] " + d.listed.address;
    if (d.listed.port) line += ":" + std::to_string(*d.listed.port);
    if (m_def.job == Job::SetNet) line += " " + d.listed.mac;
    line += o.ok ? " ok" : " failed: " + o.message;
    if (o.ok && !o.file.empty()) line += " " + o.file;
    if (o.ok && extra.contains("newAddress"))
      line += " -> " + extra["newAddress"].get<std::string>();
    std::fprintf(m_inv.json ? stderr : stdout, "%s\n", TerminalText(line).c_str());
    std::fflush(m_inv.json ? stderr : stdout);

    Json one = Json::object();
    one["address"] = d.listed.address;
    if (d.listed.port) one["port"] = *d.listed.port;
    one["mac"] = d.listed.mac;
    one["model"] = d.listed.model;
    one["ok"] = o.ok;
    one["code"] = o.code;
    one["message"] = o.message;
    if (!o.file.empty()) one["file"] = o.file;
    for (auto& [key, value] : extra.items()) one[key] = value;
    if (!o.output.is_null()) one["output"] = o.output;
    m_results[index] = std::move(one);
  }

  // ---- jobs that log in ----

  std::vector<std::string> Common(const FleetDevice& d) const {
    std::vector<std::string> args{
        "qhc",    "--ip",     d.listed.address, "--port", std::to_string(PortOf(d)),
        "--user", m_inv.user, "--json"};
    // The password goes on as its source, never as itself.
    if (m_inv.passwordEnv) args.insert(args.end(), {"--password-env", *m_inv.passwordEnv});
    if (m_inv.passwordFile) args.insert(args.end(), {"--password-file", *m_inv.passwordFile});
    if (m_inv.timeoutGiven) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", double(m_inv.timeout.count()) / 1000);
      args.insert(args.end(), {"--timeout", seconds});
    }
    return args;
  }

  // Backup files are named by address; by address and port where an address comes twice.
  std::string BackupFile(size_t index) const {
    const FleetDevice& d = m_devices[index];
    const size_t same =
        size_t(std::count_if(m_devices.begin(), m_devices.end(), [&](const FleetDevice& o) {
          return o.listed.address == d.listed.address;
        }));
    const std::string name =
        same > 1 ? d.listed.address + "_" + std::to_string(PortOf(d)) : d.listed.address;
    return (fs::path(m_inv.command[2]) / (name + ".ini")).string();
  }

  // One server for every device: the workers are told it is there. Its stop also removes the
  // private copy it serves.
  struct SharedTftp {
    bool running = false;
    std::string file;  // the private copy, for the workers to announce
    ~SharedTftp() {
      if (running) qhcsearch::StopTftpServer();
    }
  };

  Result StartTftp(SharedTftp* server, std::string* address, u16* port) {
    const std::string what = "fleet upgrade: ";
    *port = m_inv.tftpPort ? u16(*Number(*m_inv.tftpPort, 1, 65535)) : kTftpDefaultPort;
    if (m_inv.tftpAddress) {
      *address = *m_inv.tftpAddress;
    } else {
      std::set<std::string> locals;
      for (const FleetDevice& d : m_devices) {
        const auto local = qhcsearch::LocalAddressTowards(d.listed.address, PortOf(d));
        if (!local)
          return {kExitLocal, what + "cannot tell the local address towards " + d.listed.address +
                                  "; give --tftp-address"};
        locals.insert(*local);
      }
      if (locals.size() > 1) {
        std::string list;
        for (const std::string& l : locals) list += (list.empty() ? "" : ", ") + l;
        return {kExitUsage, what + "the devices are reached from several local addresses (" + list +
                                "); give --tftp-address"};
      }
      *address = *locals.begin();
    }
    const std::string file = fs::absolute(m_inv.command[2]).lexically_normal().string();
    const std::string where = *address + ":" + std::to_string(*port);
    // Every worker's device may fetch at the same moment: the server's table must hold them
    // all, or the last ones are refused and their upgrade fails.
    const unsigned jobs = m_inv.jobs ? *Number(*m_inv.jobs, 1, kMaxJobs) : kDefaultJobs;
    qhcsearch::SetTftpProgramArgs({"--address", *address, "--port", std::to_string(*port),
                                   "--max-transfers", std::to_string(std::max(jobs, 16u))});
    if (!qhcsearch::StartTftpServer())
      return {kExitLocal,
              what + "the TFTP server could not be started (" + qhcsearch::TftpProgramPath() + ")"};
    server->running = true;
    // The firmware alone in a folder of its own, answered to the job's devices alone.
    qhcsearch::RemoveTftpCopyOnSignals();
    qhcsearch::TftpCopy copy;
    std::string why;
    if (!qhcsearch::MakeTftpCopy(file, fs::path(file).filename().string(), &copy, &why))
      return {kExitLocal, what + "no private copy of " + file + " to serve: " + why};
    server->file = (fs::path(copy.folder) / fs::path(file).filename()).string();
    std::set<std::string> peers;
    for (const FleetDevice& d : m_devices) peers.insert(d.listed.address);
    for (const std::string& peer : peers) {
      if (!qhcsearch::AllowTftpPeer(peer.c_str()))
        return {kExitLocal, what + "the TFTP server did not take the device address " + peer};
    }
    if (!qhcsearch::SetTftpRoot(copy.folder.c_str()))
      return {kExitLocal, what + "the TFTP server did not take the folder " + copy.folder};
    qhcsearch::Listening held = qhcsearch::Listening::No;
    for (int i = 0;
         i < 40 && (held = qhcsearch::UdpPortHeld(*address, *port)) == qhcsearch::Listening::No;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (held == qhcsearch::Listening::No)
      return {kExitLocal, what + "the TFTP server is not listening on " + where +
                              " (port 69 needs root or CAP_NET_BIND_SERVICE)"};
    std::fprintf(stderr, "note: serving a private copy of %s by TFTP on %s to the %zu %s only\n",
                 file.c_str(), where.c_str(), peers.size(),
                 peers.size() == 1 ? "device" : "devices");
    return {};
  }

  Result Workers() {
    SharedTftp server;
    std::string tftpAddress;
    u16 tftpPort = 0;
    if (m_def.job == Job::Upgrade) {
      if (Result r = StartTftp(&server, &tftpAddress, &tftpPort); r.code) return r;
    }
    if (m_def.job == Job::Backup) {
      std::error_code ec;
      fs::create_directories(m_inv.command[2], ec);
      if (!fs::is_directory(m_inv.command[2]))
        return {kExitLocal, "fleet backup: cannot make the folder " + m_inv.command[2]};
    }
    const auto argsOf = [&](size_t i) {
      std::vector<std::string> args = Common(m_devices[i]);
      switch (m_def.job) {
        case Job::Backup:
          args.insert(args.end(), {"backup", BackupFile(i)});
          break;
        case Job::Restore:
          args.insert(args.end(), {"restore", m_inv.command[2], "--yes"});
          break;
        case Job::Upgrade:
          args.insert(args.end(),
                      {"upgrade", server.file, "--yes", "--tftp-shared", "--tftp-address",
                       tftpAddress, "--tftp-port", std::to_string(tftpPort)});
          break;
        case Job::SetNet:
          break;
      }
      return args;
    };
    const unsigned jobs = m_inv.jobs ? *Number(*m_inv.jobs, 1, kMaxJobs) : kDefaultJobs;
    bool taken = false;   // some device logged in with the password
    size_t refused = 0;   // devices that refused it before that
    // Until then no more at once than may still refuse it.
    const auto jobsNow = [&] {
      return taken ? jobs : std::min(jobs, kPasswordProbes - unsigned(refused));
    };
    const auto skip = [&](size_t) -> std::optional<WorkerResult> {
      if (taken || refused < kPasswordProbes) return std::nullopt;
      WorkerResult o;
      o.code = kExitLogin;
      o.message = "not tried: the password was refused by " + std::to_string(refused) + " devices";
      return o;
    };
    const auto loggedIn = [&](size_t) { taken = true; };
    RunWorkers(m_devices.size(), jobsNow, skip, argsOf, loggedIn, [&](size_t i, WorkerResult o) {
      if (o.ok) taken = true;
      if (!taken && RefusedCredentials(o.code, o.message)) ++refused;
      if (m_def.job == Job::Backup && o.ok) o.file = BackupFile(i);
      Report(i, o);
    });
    return {};
  }

  // ---- network settings by MAC ----

  // Whether a device other than `mac` answers at `host`.
  bool Taken(u32 host, const std::string& mac) const {
    const auto [from, to] = m_answering.equal_range(host);
    return std::any_of(from, to, [&](const auto& entry) { return entry.second != mac; });
  }

  void Answering(const std::vector<TDevSearchInfo>& found) {
    for (const TDevSearchInfo& f : found) m_answering.emplace(f.dwIP, MacToText(f.Mac));
  }

  Result SetNet() {
    const rules::NetComposition net = rules::ComposeNetParam(TQH250NetParam{}, SetNetFields(m_inv));
    const u32 mask = rules::DottedToHostOrder(*m_inv.mask);
    const u32 gateway = rules::DottedToHostOrder(*m_inv.gateway);
    const u32 mqtt = rules::DottedToHostOrder(m_inv.mqttIp.value_or(""));
    const u32 start = rules::DottedToHostOrder(*m_inv.start);
    const u32 last = (start | ~mask) - 1;  // the subnet's broadcast address is no device's
    Answering(m_found);
    m_answering.emplace(gateway, std::string());
    u32 next = start;
    u32 probedTo = start - 1;
    for (size_t i = 0; i < m_devices.size(); ++i) {
      const FleetDevice& d = m_devices[i];
      WorkerResult o;
      o.code = kExitRequest;
      if (!d.found) {
        o.message = "not found by the search";
        Report(i, o);
        continue;
      }
      // The conflict check: listed by a search, or answering a unicast detect now.
      std::optional<u32> chosen;
      while (!chosen && next <= last) {
        if (next > probedTo) {
          const u32 to =
              u32(std::min<u64>({u64(last), u64(next) + (m_devices.size() - i) + kProbeSpare,
                                 u64(next) + qhcsearch::kMaxSweep - 1}));
          std::vector<TDevSearchInfo> found;
          if (Result r = Search(&found, HostText(next) + "-" + HostText(to)); r.code) return r;
          Answering(found);
          probedTo = to;
        }
        if (!Taken(next, d.listed.mac)) chosen = next;
        ++next;
      }
      if (!chosen) {
        o.message = "no free address left in " + HostText(start & mask) + "/" + *m_inv.mask;
        Report(i, o);
        continue;
      }
      // The record as the device reads it: host-order numbers; the engine turns it around.
      u8 param[qhcsearch::kNetParamSize] = {};
      const u32 fields[] = {*chosen, mask, gateway, mqtt};
      const size_t offsets[] = {0, 6, 10, 14};
      for (size_t k = 0; k < 4; ++k) std::memcpy(param + offsets[k], &fields[k], 4);
      std::memcpy(param + 88, &net.record.MqttPort, 2);
      const bool sent =
          SendNetPrmMsgS(&*d.found, m_inv.user.c_str(), m_inv.password.c_str(), param);
      o.ok = sent;
      o.code = sent ? kExitOk : kExitLocal;
      if (!sent) o.message = "no adapter could send the request";
      m_answering.emplace(*chosen, d.listed.mac);
      Report(i, o, Json{{"newAddress", HostText(*chosen)}});
    }
    return {};
  }

  const Invocation& m_inv;
  const JobDef& m_def;
  std::vector<FleetDevice> m_devices;
  std::vector<TDevSearchInfo> m_found;
  std::multimap<u32, std::string> m_answering;  // host-order address -> MAC
  std::vector<Json> m_results;
  size_t m_failed = 0;
  size_t m_finished = 0;
};

}  // namespace

std::string CheckFleet(const Invocation& inv) {
  const auto& w = inv.command;
  const JobDef* def = FindJob(inv);
  if (def == nullptr)
    return "fleet: expected one of backup DIR, restore FILE, upgrade FILE, set-net";
  const std::string what = "fleet " + std::string(def->name);
  const size_t words = def->job == Job::SetNet ? 2 : 3;
  if (w.size() != words) return what + ": usage: " + def->synopsis;
  if (inv.devices.has_value() == inv.fleetSearch)
    return what + ": give the devices with --devices FILE or --search, one of them";
  const bool searches = inv.fleetSearch || def->job == Job::SetNet;
  if (!searches && (inv.range || inv.adapters || inv.searchPort || inv.seconds))
    return what + ": --range, --adapters, --search-port and --seconds go with --search";
  if (std::string error = CheckSearchOptions(inv); !error.empty()) return error;
  if (inv.jobs && !Number(*inv.jobs, 1, kMaxJobs))
    return "--jobs: 1 to " + std::to_string(kMaxJobs) + " devices at a time";
  if (inv.jobs && def->job == Job::SetNet) return what + ": takes no --jobs (nothing to log in to)";
  if (!inv.newPassword.empty() || inv.power || inv.emitter || inv.ipAddr)
    return what + ": takes no --ip-addr, --power, --emitter or new password";
  if (inv.yes && def->job == Job::Backup) return what + ": takes no --yes (it changes nothing)";
  const bool tftp = inv.tftpPort || inv.tftpAddress || inv.tftpShared;
  if (tftp && def->job != Job::Upgrade)
    return "--tftp-port and --tftp-address belong to 'fleet upgrade'";
  if (inv.tftpShared) return what + ": serves the file itself; --tftp-shared is for its workers";
  const bool netFlags = inv.start || inv.mask || inv.gateway || inv.mqttIp || inv.mqttPort;
  if (def->job != Job::SetNet) {
    if (netFlags)
      return "--start, --mask, --gateway, --mqtt-ip and --mqtt-port belong to 'fleet set-net'";
  } else {
    if (!inv.start || !inv.mask || !inv.gateway)
      return what + ": --start, --mask and --gateway are required";
    if (const char* refused = rules::ComposeNetParam(TQH250NetParam{}, SetNetFields(inv)).error)
      return what + ": " + refused;
    // The consecutive addresses stay inside the start's subnet, which the mask must draw.
    const u32 mask = rules::DottedToHostOrder(*inv.mask);
    if (mask == 0xFFFFFFFFu || (~mask & (~mask + 1)) != 0)
      return what + ": --mask " + *inv.mask + " leaves no subnet (ones, then zeros, not all ones)";
  }
  if (def->job == Job::Upgrade) {
    if (inv.tftpPort && !Number(*inv.tftpPort, 1, 65535))
      return "--tftp-port: the port is 1..65535";
    if (inv.tftpAddress && rules::DottedToHostOrder(*inv.tftpAddress) == 0)
      return "--tftp-address: \"" + *inv.tftpAddress + "\" is no IPv4 address other than 0.0.0.0";
    if (std::string error = FirmwareError(w[2]); !error.empty()) return "fleet " + error;
  }
  if (def->job == Job::Restore && !fs::is_regular_file(w[2]))
    return what + ": no such file: " + w[2];
  if (def->job == Job::Backup && fs::exists(w[2]) && !fs::is_directory(w[2]))
    return what + ": " + w[2] + " is no folder";
  return {};
}

Result RunFleet(const Invocation& inv) { return Fleet(inv, *FindJob(inv)).Run(); }

std::string FleetUsage() {
  std::string out;
  for (const JobDef& def : kJobs) {
    out += "  " + std::string(def.synopsis) + "\n";
    std::string_view help = def.help;
    while (!help.empty()) {
      const size_t end = help.find('\n');
      out += "      " + std::string(help.substr(0, end)) + "\n";
      help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    }
  }
  return out;
}

}  // namespace qhc::cli
