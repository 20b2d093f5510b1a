// The tool's start-up and footprint against its goals, reported as ratios (measured / goal):
//   cold start of qhctool to its search window shown (goal 0.5 s),
//   resident memory once a device is logged in and the tool frame is up (goal 80 MB),
//   the longest a page takes to fill itself from its notification (goal 16 ms, one frame), and the
//   time from the login request to every page filled,
//   the longest pause of the event loop while the working-mode page is filled with full lists
//   (3 serial and 2 infrared items on both pages) and switched between modes (goal 16 ms),
//   the longest pause of the event loop while 250 devices answer a search (goal 100 ms),
//   the same while 1000 devices answer and are all listed (goal 50 ms), and while the quiet
//   repeated search goes over those 1000 again,
//   a search under a 10 s flood of forged replies on loopback, once from ever new MACs and once
//   from 2000 MACs whose addresses keep changing: rows, resident memory, CPU and the longest
//   pause of the event loop (goal 100 ms). "--flood" runs only these two.
// Everything runs offscreen against simulated devices on loopback; as root, the 1000 are listed
// once more across a veth link between two network namespaces the benchmark makes for itself.
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "appframe/services.h"
#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "qhclib/notify.h"
#include "qhclib/searchctrl.h"
#include "qhcsearch/search.h"
#include "sim/fleet.h"
#include "logics/devicelist.h"
#include "logics/searchequipment.h"
#include "settings/loginstore.h"
#include "settings/profile.h"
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
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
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

void Report(const char* what, double measured, double goal, const char* unit) {
  std::printf("%-46s %9.3f %-3s goal %7.3f %-3s ratio %.2f\n", what, measured, unit, goal, unit,
              measured / goal);
}

// The longest the event loop went without running a 1 ms timer, from construction on.
class PauseProbe {
 public:
  PauseProbe() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      m_longest = std::max(m_longest, m_clock.elapsed() - m_last);
      m_last = m_clock.elapsed();
    });
    m_clock.start();
    m_timer.start(1);
  }
  void Stop() { m_timer.stop(); }
  qint64 Longest() const { return m_longest; }
  qint64 Elapsed() const { return m_clock.elapsed(); }

 private:
  QElapsedTimer m_clock;
  QTimer m_timer;
  qint64 m_last = 0;
  qint64 m_longest = 0;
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
         double(probe.Longest()), 100, "ms");
  return list.Count() <= int(SearchMaxDevicesSetting());
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
  qputenv("XDG_STATE_HOME", home.path().toUtf8());
  QApplication app(argc, argv);
  const bool inNamespace = argc > 1 && std::strcmp(argv[1], kInNamespaceArg) == 0;
  const bool floodOnly = argc > 1 && std::strcmp(argv[1], kFloodArg) == 0;

  // 1. Cold start, as separate processes.
  if (!inNamespace && !floodOnly) {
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
    if (!WaitUntil([&] {
          return (list = CDeviceList::Of(qobject_cast<QTableView*>(wm.FindControl(
                      QStringLiteral("qhctool"), QStringLiteral("EquipmentList"))))) != nullptr;
        }, 10000)) {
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
    Report(what, probe.Longest(), goalMs, "ms");
    return all;
  };
  if (inNamespace) return ListInThisNamespace(searchAll, port) ? 0 : 1;
  const auto floods = [&] {
    CProfileFile(CLoginStore::DefaultPath())
        .WriteString(CSearchEquipmentLogic::kRefreshSection, CSearchEquipmentLogic::kRefreshKey,
                     QStringLiteral("0"));  // one search, no quiet rounds
    WaitUntil([&] {
      return (list = CDeviceList::Of(qobject_cast<QTableView*>(
                  wm.FindControl(QStringLiteral("qhctool"), QStringLiteral("EquipmentList"))))) !=
             nullptr;
    }, 10000);
    if (list == nullptr) return false;
    const bool newMacs = FloodCase(*list, port, 0, 10);
    return FloodCase(*list, port, 2000, 10) && newMacs;
  };
  if (floodOnly) return floods() ? 0 : 1;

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
      return probe.Longest();
    };
    const qint64 refilled = longestPause([](int) {
      IQhcToolMsgManager::Instance()->PostToAll({QHC_NTF_WORK_MODE, 1, 0});
    });
    Report("longest event-loop pause, work-mode page filled", refilled, 16, "ms");
    const qint64 switched = longestPause([&](int i) { modes->setCurrentIndex(i % 2); });
    Report("longest event-loop pause, work-mode switched", switched, 16, "ms");
    modes->setCurrentIndex(0);

    WaitUntil([] { return false; }, 2000);  // the power poll runs
    Report("resident memory, logged in, tool frame up", ResidentMegabytes(), 80, "MB");
    common.m_sysCtrl->Disconnect();
    WaitUntil([&] { return !common.m_sysCtrl->IsConnected(); }, 5000);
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
  fleet.StopAll();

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
    Report("longest event-loop pause, quiet rounds over 1000", probe.Longest(), 50, "ms");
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
  return all ? 0 : 1;
}
