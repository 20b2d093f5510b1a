// The tool's start-up, footprint and responsiveness against its goals. Every figure here is
// "lower is better", so each line prints the measured value, its goal, the headroom
// (goal / measured: above 1 means within the goal, higher is better) and PASS or MISS:
//   cold start of qhctool to its search window shown (goal 0.5 s),
//   the longest a page takes to fill itself from its notification (goal 16 ms, one frame), and the
//   time from the login request to every page filled,
//   the longest pause of the event loop while the working-mode page is filled with full lists
//   (3 serial and 2 infrared items on both pages) and switched between modes (goal 16 ms),
//   the longest pause of the event loop while 250 devices answer a search (goal 100 ms),
//   the same while 1000 devices answer and are all listed (goal 50 ms), and while the quiet
//   repeated search goes over those 1000 again,
//   a search under a 10 s flood of forged replies on loopback, once from ever new MACs and once
//   from 2000 MACs whose addresses keep changing: rows, resident memory, CPU and the longest
//   pause of the event loop (goal 100 ms). "--flood" runs only these two,
//   the resident memory of the real program (qhctool --demo, its own simulated devices) on a
//   private Xvfb display, driven from outside with xdotool through a search, a login and every
//   page (goal 64 MiB), with a breakdown of what that memory is, and with --soak-minutes N its
//   growth over N minutes of quiet repeated searches, extrapolated to an hour (goal 1 MiB/h).
//   "--real-only" runs only this part, after the login and the search of 250 that show this
//   process where to click.
// Everything else runs offscreen in this process against simulated devices on loopback; as root,
// the 1000 are listed once more across a veth link between two network namespaces the benchmark
// makes for itself. "--check" makes any MISS the exit code.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/demo.h"
#include "app/startup.h"
#include "appframe/services.h"
#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "logics/devicelist.h"
#include "logics/searchequipment.h"
#include "qhclib/notify.h"
#include "qhclib/searchctrl.h"
#include "qhcsearch/search.h"
#include "settings/loginstore.h"
#include "settings/profile.h"
#include "sim/fleet.h"
#include "support/netns_util.h"

extern char** environ;

namespace {

template <class F>
bool WaitUntil(F condition, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!condition()) {
    if (t.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

double ColdStartSeconds(const std::string& program) {
  const char* argv[] = {program.c_str(), "--exit-after-show", nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

double ResidentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

bool g_allMet = true;

// Every figure of this benchmark is lower-is-better against a ceiling.
void Report(const char* what, double measured, double goal, const char* unit) {
  const bool met = measured <= goal;
  g_allMet = g_allMet && met;
  const double headroom = measured > goal / 999 ? goal / measured : 999;
  std::printf("%-46s %9.3f %-5s goal <= %8.3f %-5s headroom %6.2f x  %s\n", what, measured, unit,
              goal, unit, headroom, met ? "PASS" : "MISS");
}

// The longest the event loop went without running a 1 ms timer, from construction on, to the
// microsecond: the steady clock in nanoseconds, a precise timer.
class PauseProbe {
 public:
  PauseProbe() {
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      const qint64 now = m_clock.nsecsElapsed();
      m_longestNs = std::max(m_longestNs, now - m_lastNs);
      m_lastNs = now;
    });
    m_clock.start();
    m_timer.start(1);
  }
  void Stop() { m_timer.stop(); }
  double LongestMs() const { return double(m_longestNs) / 1e6; }
  qint64 Elapsed() const { return m_clock.elapsed(); }

 private:
  QElapsedTimer m_clock;
  QTimer m_timer;
  qint64 m_lastNs = 0;
  qint64 m_longestNs = 0;
};

// The benchmark run again inside a fresh network namespace lists only the namespace case.
constexpr const char* kInNamespaceArg = "--in-namespace";
constexpr const char* kNearLink = "qhbNear";
constexpr const char* kFarLink = "qhbFar";
constexpr int kNamespaceDevices = 1000;

using SearchAll = std::function<bool(int expected, const char* what, double goalMs)>;

// Runs this benchmark again in a new network namespace for the namespace case. Everything it
// makes there (both namespaces, the link, the devices) belongs to that one process and goes when
// it ends; `timeout` makes sure it ends.
bool ListInOwnNamespaces() {
  if (const std::string why = netnstest::CannotMakeNamespaces(); !why.empty()) {
    std::printf("skipped: %d devices in namespaces, as %s\n", kNamespaceDevices, why.c_str());
    return true;
  }
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  std::fflush(stdout);
  const int status = netnstest::RunProgram(
      {"timeout", "--kill-after=5", "60", "unshare", "-n", self, kInNamespaceArg});
  if (status == 124 || status == 137) std::fprintf(stderr, "the namespace case ran out of time\n");
  return status == 0;
}

// Inside the fresh namespace: a thread moves into a second fresh namespace, links it to this one
// by a veth pair and starts the devices there, on addresses of the far end; the tool searches over
// the near end only.
bool ListInThisNamespace(const SearchAll& searchAll, u16 port) {
  if (netnstest::InterfaceNames() != std::vector<std::string>{"lo"}) {
    std::fprintf(stderr, "not in a fresh network namespace\n");
    return false;
  }
  qh250sim::Fleet fleet;
  std::string error;
  std::thread far([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Four /24 blocks of a /16, as on loopback, and the link's near end moved to the tool.
    const std::string batch = "/tmp/qhctool-bench-netns-" + std::to_string(getpid());
    std::vector<std::string> addresses;
    {
      std::ofstream out(batch);
      out << "link set lo up\nlink add " << kFarLink << " type veth peer name " << kNearLink
          << " netns " << getpid() << "\nlink set " << kFarLink << " up\n";
      for (int i = 0; i < kNamespaceDevices; ++i) {
        addresses.push_back(qh250sim::NthAddress("10.67.1.1", u32(i / 250 * 256 + i % 250)));
        out << "addr add " << addresses.back() << "/16 dev " << kFarLink << "\n";
      }
    }
    const int built = netnstest::RunProgram({"ip", "-batch", batch});
    std::remove(batch.c_str());
    if (built != 0) {
      error = "the far side's link and addresses could not be set up";
      return;
    }
    for (const std::string& address : addresses) {
      qh250sim::Config config;
      config.address = address;
      config.allowAnyAddress = true;  // a veth of our own namespace
      config.search.port = port;
      fleet.Add(config);
    }
    fleet.StartAll(&error);  // the sockets are made here and stay in this namespace
  });
  far.join();
  if (!error.empty()) {
    std::fprintf(stderr, "%d devices did not start in their namespace: %s\n", kNamespaceDevices,
                 error.c_str());
    return false;
  }
  const std::string near = std::string("ip link set lo up\nip addr add 10.67.0.1/16 dev ") +
                           kNearLink + "\nip link set " + kNearLink + " up\n";
  if (netnstest::RunProgram({"sh", "-ec", near}) != 0 ||
      !WaitUntil([] { return netnstest::Running(kNearLink); }, 5000)) {
    std::fprintf(stderr, "the near end of the link did not come up\n");
    return false;
  }
  qhcsearch::SetSearchAdapters(kNearLink);
  return searchAll(kNamespaceDevices, "longest event-loop pause, 1000 in namespaces", 50);
}

// The search under a flood of forged replies to 127.0.0.1:port for `seconds`, from ever new MACs
// (macs = 0) or cycling over `macs` MACs with a new address every reply. Bounded: at most 20
// million replies, loopback only.
constexpr const char* kFloodArg = "--flood";

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool FloodCase(CDeviceList& list, u16 port, u64 macs, int seconds) {
  IWindowManager& wm = *IWindowManager::Instance();
  std::atomic<bool> stop{false};
  std::atomic<u64> sent{0};
  double senderCpu = 0;
  std::thread sender([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const double cpu = ThreadCpuSeconds();
    for (u64 n = 0; !stop && n < 20'000'000; ++n) {
      TDevSearchInfo d{};
      const u64 id = macs == 0 ? n : n % macs;
      d.Mac[0] = 0x02;
      for (int i = 0; i < 5; ++i) d.Mac[1 + i] = u8(id >> (32 - 8 * i));
      d.dwIP = 0x0A000000u | u32(n & 0xFFFFFF);
      d.HasName = d.HasModel = 1;
      std::snprintf(d.SerialNo, sizeof d.SerialNo, "F%09llu", static_cast<unsigned long long>(id));
      std::snprintf(d.ModelName, sizeof d.ModelName, "QH250");
      const std::vector<u8> reply = qhcsearch::EncodeDetectReply(d);
      if (sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == ssize_t(reply.size())) {
        sent.fetch_add(1, std::memory_order_relaxed);
      }
    }
    senderCpu = ThreadCpuSeconds() - cpu;
    close(fd);
  });
  const double rssBefore = ResidentMegabytes();
  const double cpuBefore = ProcessCpuSeconds();
  double rssPeak = rssBefore;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout,
                   [&] { rssPeak = std::max(rssPeak, ResidentMegabytes()); });
  sample.start(100);
  PauseProbe probe;
  if (auto* search = qobject_cast<QAbstractButton*>(
          wm.FindControl(QStringLiteral("qhctool"), QStringLiteral("SearchBtn")))) {
    search->click();
  }
  // An idle wait: the tool's CPU is what its own threads spend.
  const auto idle = [](int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  };
  idle(seconds * 1000);
  stop = true;
  sender.join();
  const double cpu = ProcessCpuSeconds() - cpuBefore - senderCpu;
  idle(1000);  // what was still on its way
  probe.Stop();
  sample.stop();
  rssPeak = std::max(rssPeak, ResidentMegabytes());
  const auto* label = qobject_cast<QLabel*>(
      wm.FindControl(QStringLiteral("qhctool"), QStringLiteral("DeviceCountLab")));
  const QString status = label != nullptr ? label->text() : QString();
  const qhcsearch::TSearchReceiveStats received = qhcsearch::SearchReceiveStats();
  std::printf("flood %s: %llu replies in %d s, rows %d, \"%s\"\n",
              macs == 0 ? "from new MACs" : ("over " + std::to_string(macs) + " MACs").c_str(),
              static_cast<unsigned long long>(sent.load()), seconds, list.Count(),
              status.toStdString().c_str());
  std::printf("  engine so far: %llu taken in, %llu dropped at its queue\n",
              static_cast<unsigned long long>(received.accepted),
              static_cast<unsigned long long>(received.dropped));
  std::printf("  resident memory %.1f MB before, %.1f MB peak, %.1f MB after\n", rssBefore, rssPeak,
              ResidentMegabytes());
  std::printf("  tool CPU (sender's own taken off) %.2f s = %.0f %% of one core\n", cpu,
              100.0 * cpu / seconds);
  Report(macs == 0 ? "longest event-loop pause, flood, new MACs"
                   : "longest event-loop pause, flood, 2000 MACs",
         double(probe.LongestMs()), 100, "ms");
  return list.Count() <= int(SearchMaxDevicesSetting());
}

// ---- the real program, driven from outside ---------------------------------------------------
// Where a click goes: a control's centre in its top-level window, and that window's size, by
// which the real program's window is told apart from its others. Taken from this process's own
// windows, which load the same skin.
struct Spot {
  QSize window;
  QPoint at;
};
std::map<std::string, Spot> g_spots;

bool NoteSpot(const std::string& key, QWidget* control, QPoint local = QPoint(-1, -1)) {
  if (control == nullptr || !control->isVisible()) {
    std::fprintf(stderr, "no visible control for %s\n", key.c_str());
    return false;
  }
  if (local.x() < 0) local = control->rect().center();
  g_spots[key] = {control->window()->size(), control->mapTo(control->window(), local)};
  return true;
}

bool NoteControl(const char* window, const char* name) {
  return NoteSpot(name, IWindowManager::Instance()->FindControl(QString::fromLatin1(window),
                                                                QString::fromLatin1(name)));
}

// The pages of the tool frame, in the order they are visited; the password page comes from the
// settings menu last.
const char* const kPageOptions[] = {"RadioSetupOpt",  "SerialportSetupOpt", "InfraredSetupOpt",
                                    "WorkingModeOpt", "BackupUpgradeOpt",   "DebugModeOpt",
                                    "NetworkSetupOpt"};

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

// Resident figures of a process in KiB: VmRSS from status, the rest from smaps_rollup.
std::map<std::string, double> ProcessMemory(pid_t pid) {
  std::map<std::string, double> kib;
  for (const char* file : {"status", "smaps_rollup"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      double value = 0;
      std::string unit;
      if (words >> key >> value >> unit && unit == "kB" && key.back() == ':') {
        key.pop_back();
        kib[std::string(file) + "." + key] = value;
      }
    }
  }
  return kib;
}

double ResidentMiB(pid_t pid) {
  const auto kib = ProcessMemory(pid);
  const auto it = kib.find("status.VmRSS");
  return it == kib.end() ? -1 : it->second / 1024;
}

// What the resident memory of a process is, by kind of mapping, from /proc/PID/smaps.
void PrintBreakdown(pid_t pid) {
  struct Kind {
    double rss = 0, privateKib = 0, shared = 0;
    int mappings = 0;
  };
  std::map<std::string, Kind> kinds;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  Kind* current = nullptr;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, device, inode, path;
      words >> perms >> offset >> device >> inode;
      std::getline(words >> std::ws, path);
      std::string kind;
      const auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
      if (path == "[heap]") {
        kind = "heap (brk)";
      } else if (path.empty()) {
        kind = "anonymous mappings (malloc arenas, thread stacks, pools)";
      } else if (path == "[stack]") {
        kind = "main stack";
      } else if (path[0] == '[') {
        kind = "kernel-provided ([vdso], [vvar], ...)";
      } else if (has("libQt6")) {
        kind = "Qt 6 libraries";
      } else if (has("/fonts/") || has(".ttf") || has(".ttc") || has(".otf") || has(".pcf")) {
        kind = "font files";
      } else if (has("/dev/shm") || has("SYSV") || has("memfd:")) {
        kind = "shared memory (X image buffers and the like)";
      } else if (has("/work/") || has("build")) {
        kind = "the tool's own program and libraries";
      } else if (has("libicu") || has("icudt")) {
        kind = "ICU libraries and data";
      } else if (has(".so")) {
        kind = "other shared libraries";
      } else if (has("fontconfig") || has(".cache")) {
        kind = "font caches";
      } else {
        kind = "other files (locale, ...)";
      }
      current = &kinds[kind];
      ++current->mappings;
      continue;
    }
    if (current == nullptr) continue;
    double value = 0;
    if (!(words >> value)) continue;
    if (first == "Rss:") current->rss += value;
    if (first == "Private_Clean:" || first == "Private_Dirty:") current->privateKib += value;
    if (first == "Shared_Clean:" || first == "Shared_Dirty:") current->shared += value;
  }
  std::vector<std::pair<std::string, Kind>> sorted(kinds.begin(), kinds.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  std::printf("  %-58s %9s %9s %9s %5s\n", "what (from smaps)", "RSS MiB", "private", "shared",
              "maps");
  Kind total;
  for (const auto& [name, k] : sorted) {
    std::printf("  %-58s %9.2f %9.2f %9.2f %5d\n", name.c_str(), k.rss / 1024, k.privateKib / 1024,
                k.shared / 1024, k.mappings);
    total.rss += k.rss;
    total.privateKib += k.privateKib;
    total.shared += k.shared;
    total.mappings += k.mappings;
  }
  std::printf("  %-58s %9.2f %9.2f %9.2f %5d\n", "total", total.rss / 1024, total.privateKib / 1024,
              total.shared / 1024, total.mappings);
  const auto kib = ProcessMemory(pid);
  const auto mib = [&](const char* key) {
    const auto it = kib.find(key);
    return it == kib.end() ? -1.0 : it->second / 1024;
  };
  std::printf(
      "  status: VmRSS %.2f MiB = RssAnon %.2f + RssFile %.2f + RssShmem %.2f; VmHWM %.2f\n",
      mib("status.VmRSS"), mib("status.RssAnon"), mib("status.RssFile"), mib("status.RssShmem"),
      mib("status.VmHWM"));
  std::printf("  smaps_rollup: Rss %.2f, Pss %.2f, Private %.2f, Anonymous %.2f MiB\n",
              mib("smaps_rollup.Rss"), mib("smaps_rollup.Pss"),
              mib("smaps_rollup.Private_Clean") + mib("smaps_rollup.Private_Dirty"),
              mib("smaps_rollup.Anonymous"));
}

// A private X server and the tool on it; both are this process's children and are ended by pid.
class RealTool {
 public:
  ~RealTool() {
    Stop(m_tool);
    Stop(m_xvfb);
  }

  // Empty when it runs; otherwise why not.
  std::string Start(const std::string& program) {
    if (netnstest::RunProgram(
            {"sh", "-c", "command -v Xvfb >/dev/null && command -v xdotool >/dev/null"}) != 0) {
      return "Xvfb or xdotool is not installed";
    }
    for (int n = 90; n < 190 && m_display.empty(); ++n) {
      struct stat st;
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (stat(socket.c_str(), &st) == 0 || stat(lock.c_str(), &st) == 0) continue;
      m_display = ":" + std::to_string(n);
    }
    if (m_display.empty()) return "no free X display number";
    m_xvfb =
        Spawn({"Xvfb", m_display, "-nolisten", "tcp", "-screen", "0", "1600x1000x24"}, environ);
    const std::string socket = "/tmp/.X11-unix/X" + m_display.substr(1);
    const auto up = [&] {
      struct stat st;
      return stat(socket.c_str(), &st) == 0;
    };
    if (m_xvfb <= 0 || !WaitFor(up, 10000)) {
      return "Xvfb did not start on " + m_display;
    }
    // Its own settings, lock and state: nothing of the user's, nothing of this process's.
    const std::string home = m_home.path().toStdString();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
          v.rfind("QHC_SEARCH_ADAPTERS=", 0) == 0 || v.rfind("XDG_", 0) == 0 ||
          v.rfind("WAYLAND_DISPLAY=", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
    for (const char* name : {"XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "XDG_STATE_HOME=",
                             "XDG_CACHE_HOME=", "XDG_DATA_HOME="}) {
      env.push_back(name + home);
    }
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("QHC_SEARCH_ADAPTERS=lo");  // the demo's own choice, stated once more
    env.push_back("DISPLAY=" + m_display);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    m_tool = Spawn({program, "--demo"}, envp.data());
    if (m_tool <= 0) return "qhctool did not start";
    if (!WaitFor([&] { return !Windows().empty() || !Alive(); }, 15000) || !Alive()) {
      return "qhctool showed no window (is another demo running on 127.0.50.x?)";
    }
    return {};
  }

  pid_t Pid() const { return m_tool; }
  bool Alive() const { return m_tool > 0 && waitpid(m_tool, nullptr, WNOHANG) == 0; }

  // Clicks the control noted as `key`, in the visible window of the tool of the noted size.
  bool Click(const std::string& key, int waitMs = 5000) {
    const auto spot = g_spots.find(key);
    if (spot == g_spots.end()) return false;
    std::string window;
    WaitFor([&] { return !(window = WindowOfSize(spot->second.window)).empty(); }, waitMs);
    if (window.empty()) {
      std::fprintf(stderr, "real tool: no window of %dx%d for %s\n", spot->second.window.width(),
                   spot->second.window.height(), key.c_str());
      return false;
    }
    return Xdo("mousemove --window " + window + " " + std::to_string(spot->second.at.x()) + " " +
               std::to_string(spot->second.at.y()) + " click 1") &&
           Idle(300);
  }
  // Replaces the text of the edit noted as `key`; the text is ours, plain ASCII.
  bool Type(const std::string& key, const std::string& text) {
    return Click(key) && Xdo("key --clearmodifiers ctrl+a BackSpace") &&
           Xdo("type --delay 15 '" + text + "'") && Idle(200);
  }
  static bool Idle(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  // Established connections that the tool itself holds to 127.0.50.11:8000, the demo device it
  // logs in to: the login's link. Sockets of other processes on loopback do not count.
  int LinksToDevice() const {
    const std::string proc = "/proc/" + std::to_string(m_tool);
    std::set<std::string> own;
    std::error_code listed;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", listed)) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
      if (!error && target.rfind("socket:[", 0) == 0) {
        own.insert(target.substr(8, target.size() - 9));
      }
    }
    std::ifstream in(proc + "/net/tcp");
    std::string line;
    int links = 0;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode &&
          state == "01" && remote == "0B32007F:1F40" && own.count(inode) != 0) {
        ++links;
      }
    }
    return links;
  }

 private:
  static pid_t Spawn(std::vector<std::string> args, char** env) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }
  static void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  template <class F>
  static bool WaitFor(F condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  bool Xdo(const std::string& args) const {
    return std::system(("DISPLAY=" + m_display + " timeout 10 xdotool " + args).c_str()) == 0;
  }
  std::vector<std::string> Windows() const {
    std::istringstream ids(Output("DISPLAY=" + m_display +
                                  " timeout 5 xdotool search --onlyvisible --pid " +
                                  std::to_string(m_tool) + " 2>/dev/null"));
    std::vector<std::string> windows;
    for (std::string id; ids >> id;) windows.push_back(id);
    return windows;
  }
  std::string WindowOfSize(QSize size) const {
    for (const std::string& id : Windows()) {
      const std::string geometry =
          Output("DISPLAY=" + m_display + " timeout 5 xdotool getwindowgeometry " + id);
      const std::string want = std::to_string(size.width()) + "x" + std::to_string(size.height());
      if (geometry.find("Geometry: " + want + "\n") != std::string::npos) return id;
    }
    return {};
  }

  QTemporaryDir m_home;
  std::string m_display;
  pid_t m_xvfb = -1;
  pid_t m_tool = -1;
};

// The real program from start-up through a search, a login on a demo device and every page: its
// resident memory at each step, and what it is made of at the end. With soakMinutes, the quiet
// repeated searches run that long first and the growth is extrapolated to an hour.
bool MeasureRealTool(int soakMinutes) {
  RealTool tool;
  const std::string why = tool.Start(QHCTOOL_BINARY);
  if (!why.empty()) {
    std::printf("skipped: the real tool's memory, as %s\n", why.c_str());
    return true;
  }
  RealTool::Idle(2000);
  std::printf("real qhctool --demo (pid %d) on a private Xvfb display, driven with xdotool:\n",
              tool.Pid());
  std::printf("  started, search window shown:        %7.2f MiB\n", ResidentMiB(tool.Pid()));
  if (!tool.Type("DeviceFilterEdt", "127.0.50.11") || !tool.Click("SearchBtn")) return false;
  RealTool::Idle(3000);
  std::printf("  after a search (one row shown):      %7.2f MiB\n", ResidentMiB(tool.Pid()));
  if (soakMinutes > 0) {
    std::vector<std::pair<double, double>> samples;  // (hours, MiB)
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::minutes(soakMinutes);
    while (std::chrono::steady_clock::now() < end && tool.Alive()) {
      const double hours =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 3600;
      samples.emplace_back(hours, ResidentMiB(tool.Pid()));
      RealTool::Idle(5000);
    }
    // Least squares over the samples after the first tenth, which still holds the warm-up.
    const size_t from = samples.size() / 10;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = from; i < samples.size(); ++i) {
      const auto [x, y] = samples[i];
      n += 1;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double slope =
        n > 2 && n * sxx - sx * sx > 0 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
    std::printf("  quiet searches for %d min: %.2f -> %.2f MiB (%zu samples)\n", soakMinutes,
                samples.empty() ? 0.0 : samples.front().second,
                samples.empty() ? 0.0 : samples.back().second, samples.size());
    Report("real tool, growth over quiet searches (per hour)", std::max(slope, 0.0), 1, "MiB/h");
    std::printf("  (fitted slope %+.3f MiB/h)\n", slope);
  }
  if (!tool.Click("row0/OperateBtn") || !tool.Type("edtUserName", CDemoDevices::kUser) ||
      !tool.Type("edtPassWord", CDemoDevices::kPassword) || !tool.Click("LoginBtn")) {
    return false;
  }
  RealTool::Idle(4000);  // the reads after the login go one at a time
  const int links = tool.LinksToDevice();
  std::printf("  logged in (links to the device: %d): %7.2f MiB\n", links, ResidentMiB(tool.Pid()));
  if (links < 1) {
    std::fprintf(stderr, "real tool: the login made no link to the device\n");
    return false;
  }
  for (const char* option : kPageOptions) {
    if (!tool.Click(option)) return false;
    RealTool::Idle(1500);
  }
  if (!tool.Click("setbtn") || !tool.Click("ModifyPasswrd")) return false;
  RealTool::Idle(3000);
  if (!tool.Alive() || tool.LinksToDevice() < 1) {
    std::fprintf(stderr, "real tool: ended or logged out while the pages were visited\n");
    return false;
  }
  std::printf("  every page visited:                  %7.2f MiB\n", ResidentMiB(tool.Pid()));
  PrintBreakdown(tool.Pid());
  Report("real tool resident memory, every page visited", ResidentMiB(tool.Pid()), 64, "MiB");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a long soak shows its lines as they come
  QTemporaryDir home;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
  qputenv("XDG_STATE_HOME", home.path().toUtf8());
  QApplication app(argc, argv);
  const bool inNamespace = argc > 1 && std::strcmp(argv[1], kInNamespaceArg) == 0;
  bool floodOnly = false;
  bool realOnly = false;
  bool check = false;
  int soakMinutes = 0;
  for (int i = inNamespace ? 2 : 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kFloodArg) == 0) {
      floodOnly = true;
    } else if (std::strcmp(argv[i], "--real-only") == 0) {
      realOnly = true;
    } else if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--soak-minutes") == 0 && i + 1 < argc) {
      soakMinutes = std::atoi(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: qhctool_bench [--flood | --real-only] [--soak-minutes 0..120] [--check]\n");
      return 2;
    }
  }
  if (soakMinutes < 0 || soakMinutes > 120) {
    std::fprintf(stderr, "--soak-minutes takes 0..120\n");
    return 2;
  }
  // With --check a missed goal is the exit code, as a failed step always is.
  const auto finish = [&](bool all) { return !all ? 1 : check && !g_allMet ? 1 : 0; };

  // 1. Cold start, as separate processes.
  if (!inNamespace && !floodOnly && !realOnly) {
    std::vector<double> starts;
    for (int i = 0; i < 7; ++i) starts.push_back(ColdStartSeconds(QHCTOOL_BINARY));
    std::sort(starts.begin(), starts.end());
    if (starts.front() < 0) {
      std::fprintf(stderr, "qhctool did not start\n");
      return 1;
    }
    Report("cold start to search window (median of 7)", starts[starts.size() / 2], 0.5, "s");
  }

  // 2. This process becomes the tool and logs in to a simulated device.
  QDir::setCurrent(QFileInfo(QStringLiteral(QHCTOOL_BINARY)).absolutePath());
  InitAppFrame();
  CQhcToolApp::InitUI(QStringLiteral("system.xml"));
  qhcsearch::SetSearchAdapters("lo");
  const u16 port = static_cast<u16>(45000 + getpid() % 10000);
  qhcsearch::SetSearchPort(port);
  CQchCommon& common = *CQchCommon::Instance();
  common.CreateSession();
  IWindowManager& wm = *IWindowManager::Instance();
  wm.ShowWindow(QStringLiteral("qhctool"));
  CDeviceList* list = nullptr;  // made once the search window has been initialised
  const SearchAll searchAll = [&](int expected, const char* what, double goalMs) {
    if (!WaitUntil(
            [&] {
              return (list = CDeviceList::Of(qobject_cast<QTableView*>(wm.FindControl(
                          QStringLiteral("qhctool"), QStringLiteral("EquipmentList"))))) != nullptr;
            },
            10000)) {
      std::fprintf(stderr, "the device list did not appear\n");
      return false;
    }
    PauseProbe probe;
    if (auto* search = qobject_cast<QAbstractButton*>(
            wm.FindControl(QStringLiteral("qhctool"), QStringLiteral("SearchBtn")))) {
      search->click();
    }
    const bool all = WaitUntil([&] { return list->Count() == expected; }, 30000);
    probe.Stop();
    std::printf("rows listed: %d of %d in %lld ms\n", list->Count(), expected,
                static_cast<long long>(probe.Elapsed()));
    Report(what, probe.LongestMs(), goalMs, "ms");
    return all;
  };
  if (inNamespace) return finish(ListInThisNamespace(searchAll, port));
  const auto floods = [&] {
    CProfileFile(CLoginStore::DefaultPath())
        .WriteString(CSearchEquipmentLogic::kRefreshSection, CSearchEquipmentLogic::kRefreshKey,
                     QStringLiteral("0"));  // one search, no quiet rounds
    WaitUntil(
        [&] {
          return (list = CDeviceList::Of(qobject_cast<QTableView*>(wm.FindControl(
                      QStringLiteral("qhctool"), QStringLiteral("EquipmentList"))))) != nullptr;
        },
        10000);
    if (list == nullptr) return false;
    const bool newMacs = FloodCase(*list, port, 0, 10);
    return FloodCase(*list, port, 2000, 10) && newMacs;
  };
  if (floodOnly) return finish(floods());
  // Where the real program is clicked: the same controls in this process's windows.
  if (!WaitUntil([&] { return wm.IsWindowVisible(QStringLiteral("qhctool")); }, 10000) ||
      !NoteControl("qhctool", "SearchBtn") || !NoteControl("qhctool", "DeviceFilterEdt") ||
      !NoteControl("qhctool", "setbtn")) {
    return 1;
  }

  const std::string net = "127.81." + std::to_string(getpid() % 250 + 1) + ".";
  {
    qh250sim::Fleet one;
    qh250sim::Config config;
    config.address = net + "1";
    config.password = "pw";
    config.search.port = port;
    qh250sim::Settings settings = qh250sim::DefaultSettings(config.address);
    settings.debugMode = 1;  // so the debug page shows it has been filled
    // The active mode with every list full on both pages: the working-mode page's heaviest fill.
    for (TQH250FuncMod& event : settings.modes[0]) {
      event.UartFlag = 1;
      event.IrSend = 1;
      for (u8 port = 0; port < 3; ++port) {
        event.UartExcOrd[port] = u8(port + 1);
        event.UartModParam[port] = {1, 8, 4, u8(port), {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12}};
      }
      for (u8 emitter = 0; emitter < 2; ++emitter) {
        event.IrExcOrd[emitter] = u8(emitter + 1);
        event.IrModParam[emitter] = {1, emitter, 1, 0};
      }
    }
    for (TIrinstructItem& item : settings.ir.ir_instruct) {
      std::snprintf(item.ir_name, sizeof item.ir_name, "code %d", item.IrIndex);
    }
    config.settings = settings;
    one.Add(config);
    one.StartAll();
    std::vector<TDevSearchInfo> found;
    common.StartSearch(0, 0, 0);
    WaitUntil([&] { return common.m_searchCtrl->GetResults(&found), !found.empty(); }, 10000);

    // Login to pages filled, the first time (the frame and its pages are created on the way).
    const QString frame = QStringLiteral("qhtoolframer");
    auto filled = [&] {
      auto* ip = qobject_cast<QLineEdit*>(wm.FindControl(frame, QStringLiteral("DeviceIPEdt")));
      auto* debug =
          qobject_cast<QAbstractButton*>(wm.FindControl(frame, QStringLiteral("DebugSwitchOpt")));
      return ip != nullptr && debug != nullptr &&
             ip->text() == QString::fromStdString(config.address) && debug->isChecked();
    };
    QElapsedTimer loginClock;
    loginClock.start();
    if (found.empty() || common.ConnectAndLogin(found[0], "admin", "pw") != 0 ||
        !WaitUntil([&] { return wm.IsWindowVisible(frame); }, 10000)) {
      std::fprintf(stderr, "login failed\n");
      return 1;
    }
    const qint64 shown = loginClock.elapsed();
    if (!WaitUntil(filled, 10000)) {
      std::fprintf(stderr, "the pages were not filled\n");
      return 1;
    }
    std::printf("login request to tool frame shown: %lld ms, to every page filled: %lld ms\n",
                static_cast<long long>(shown), static_cast<long long>(loginClock.elapsed()));
    for (const char* option : kPageOptions) {
      if (!NoteControl("qhtoolframer", option)) return 1;
    }
    if (auto* set = qobject_cast<QAbstractButton*>(
            wm.FindControl(QStringLiteral("qhctool"), QStringLiteral("setbtn")))) {
      set->click();
    }
    if (!WaitUntil([&] { return wm.IsWindowVisible(QStringLiteral("qhcSetMenu")); }, 5000) ||
        !NoteControl("qhcSetMenu", "ModifyPasswrd")) {
      return 1;
    }
    wm.CloseWindow(QStringLiteral("qhcSetMenu"), 0);

    // Each page's fill, from its notification, with the values cached by the login.
    qint64 longestFillNs = 0;
    u32 slowest = 0;
    for (u32 message : {QHC_NTF_NET_PARAM, QHC_NTF_DEBUG_MODE, QHC_NTF_BOARD_INFO, QHC_NTF_POWER,
                        QHC_NTF_WORK_MODE, QHC_NTF_RADIO, QHC_NTF_INFRARED, QHC_NTF_UART}) {
      for (int i = 0; i < 50; ++i) {
        QElapsedTimer fill;
        fill.start();
        IQhcToolMsgManager::Instance()->SendToAll({static_cast<uint16_t>(message), 1, 0});
        if (fill.nsecsElapsed() > longestFillNs) {
          longestFillNs = fill.nsecsElapsed();
          slowest = message;
        }
      }
    }
    std::printf("slowest page fill: after notification %u\n", slowest);
    Report("longest page fill after its notification", longestFillNs / 1e6, 16, "ms");

    // The working-mode page shown and filled again and again from the device's answer, as the
    // user would see it: the longest the event loop is held up. The board information that picks
    // the page's layout is asked for by the login window, which this login goes around.
    common.m_configCtrl->QueryBoardInfo();
    if (auto* option = qobject_cast<QAbstractButton*>(
            wm.FindControl(frame, QStringLiteral("WorkingModeOpt")))) {
      option->click();
    }
    QWidget* layout = wm.FindControl(frame, QStringLiteral("QH250WorkModeLayout"));
    if (layout == nullptr || !WaitUntil([&] { return layout->isVisible(); }, 5000)) {
      std::fprintf(stderr, "the working-mode page did not show\n");
      return 1;
    }
    // Filled again, the page keeps its rows; choosing another mode (mode 1 has empty lists) and
    // back takes them out of the lists and puts them back.
    auto* modes = qobject_cast<QComboBox*>(wm.FindControl(frame, QStringLiteral("ModeCombo")));
    auto longestPause = [](const std::function<void(int)>& step) {
      PauseProbe probe;
      for (int i = 0; i < 30; ++i) {
        step(i);
        WaitUntil([] { return false; }, 30);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      }
      return probe.LongestMs();
    };
    const double refilled = longestPause([](int) {
      IQhcToolMsgManager::Instance()->PostToAll({QHC_NTF_WORK_MODE, 1, 0});
    });
    Report("longest event-loop pause, work-mode page filled", refilled, 16, "ms");
    const double switched = longestPause([&](int i) { modes->setCurrentIndex(i % 2); });
    Report("longest event-loop pause, work-mode switched", switched, 16, "ms");
    modes->setCurrentIndex(0);

    WaitUntil([] { return false; }, 2000);  // the power poll runs
    // Not the tool's figure: this process also runs the simulated device and the benchmark, and
    // draws offscreen. The real program is measured at the end.
    std::printf("this process, logged in, tool frame up: %.1f MiB resident (no goal)\n",
                ResidentMegabytes());
    // Logged out as the user does it (退出 and the boxes it brings answered), so that the search
    // window is back with its search button free for the next parts.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (!wm.IsWindowVisible(QStringLiteral("qhcmessagebox"))) return;
      auto* tip = qobject_cast<QLabel*>(
          wm.FindControl(QStringLiteral("qhcmessagebox"), QStringLiteral("LabelTip")));
      const bool saveQuestion =
          tip != nullptr && tip->text() == QStringLiteral("是否保存当前修改内容");
      auto* button = qobject_cast<QAbstractButton*>(wm.FindControl(
          QStringLiteral("qhcmessagebox"),
          saveQuestion ? QStringLiteral("MsgBoxDiscardBtn") : QStringLiteral("MsgBoxOkBtn")));
      if (button != nullptr && button->isVisible()) button->click();
    });
    answer.start(20);
    if (auto* exit = qobject_cast<QAbstractButton*>(
            wm.FindControl(QStringLiteral("qhctool"), QStringLiteral("exitbtn")))) {
      exit->click();
    }
    const bool out = WaitUntil(
        [&] { return !common.m_sysCtrl->IsConnected() && !wm.IsWindowVisible(frame); }, 10000);
    answer.stop();
    if (!out) {
      std::fprintf(stderr, "logging out did not bring the search window back\n");
      return 1;
    }
  }

  // 3. 250 devices answering one broadcast.
  qh250sim::Fleet fleet;
  for (int i = 1; i <= 250; ++i) {
    qh250sim::Config config;
    config.address = net + std::to_string(i);
    config.search.port = port;
    fleet.Add(config);
  }
  fleet.StartAll();
  bool all = searchAll(250, "longest event-loop pause, 250 devices answering", 100);
  {
    // A row's login button, where the user clicks it, and the login window it opens.
    QTableView* view = list->View();
    const QModelIndex cell = list->Proxy().index(0, int(qhc::rules::DeviceColumn::kOperate));
    view->scrollTo(cell);
    const QPoint button = CLoginButtonDelegate::ButtonRect(view->visualRect(cell)).center();
    if (!NoteSpot("row0/OperateBtn", view->viewport(), button)) return 1;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, button);
    if (!WaitUntil([&] { return wm.IsWindowVisible(QStringLiteral("qhclogin")); }, 5000) ||
        !NoteControl("qhclogin", "edtUserName") || !NoteControl("qhclogin", "edtPassWord") ||
        !NoteControl("qhclogin", "LoginBtn")) {
      return 1;
    }
    if (auto* close = qobject_cast<QAbstractButton*>(
            wm.FindControl(QStringLiteral("qhclogin"), QStringLiteral("closebtn")))) {
      close->click();
    }
    WaitUntil([&] { return !wm.IsWindowVisible(QStringLiteral("qhclogin")); }, 5000);
  }
  fleet.StopAll();
  if (realOnly) return finish(MeasureRealTool(soakMinutes) && all);

  // 4. 1000 devices over four /24 blocks of loopback, listed as rows of a model.
  qh250sim::Fleet thousand;
  const std::string base = "127.83." + std::to_string(getpid() % 60 * 4 + 1);
  for (int i = 0; i < 1000; ++i) {
    qh250sim::Config config;
    config.address = qh250sim::NthAddress(base + ".1", u32(i / 250 * 256 + i % 250));
    config.search.port = port;
    thousand.Add(config);
  }
  std::string error;
  if (!thousand.StartAll(&error)) {
    std::fprintf(stderr, "1000 devices did not start: %s\n", error.c_str());
    return 1;
  }
  // The quiet repeat over the same 1000 afterwards: a round every 300 ms (the setting).
  CProfileFile(CLoginStore::DefaultPath())
      .WriteString(CSearchEquipmentLogic::kRefreshSection, CSearchEquipmentLogic::kRefreshKey,
                   QStringLiteral("300"));
  all = searchAll(1000, "longest event-loop pause, 1000 devices answering", 50) && all;
  {
    PauseProbe probe;
    WaitUntil([] { return false; }, 3000);
    probe.Stop();
    std::printf("rows after the quiet rounds: %d of 1000\n", list->Count());
    Report("longest event-loop pause, quiet rounds over 1000", probe.LongestMs(), 50, "ms");
  }
  if (!qgetenv("QHC_SCREENSHOT_DIR").isEmpty()) {
    const QString folder = QString::fromUtf8(qgetenv("QHC_SCREENSHOT_DIR"));
    QDir().mkpath(folder);
    wm.FindWindow(QStringLiteral("qhctool"))->grab().save(folder + "/device-list-1000.png");
  }
  thousand.StopAll();

  // 5. 1000 again, on the far side of a veth link in namespaces of the benchmark's own (root).
  all = ListInOwnNamespaces() && all;

  // 6. Forged replies as fast as loopback carries them.
  all = floods() && all;

  // 7. The real program, from outside.
  all = MeasureRealTool(soakMinutes) && all;
  return finish(all);
}
