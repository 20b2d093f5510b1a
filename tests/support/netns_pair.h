// The far side of a two-sided namespace test (root only): a second network namespace, held by a
// child process, joined to the test's own (fresh) namespace by a virtual Ethernet link. Scripts
// and programs run there through nsenter; everything started there ends with the object, and
// the namespace with its interfaces goes with the last process in it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/netns_util.h"

namespace netnstest {

inline std::string NetNamespaceOf(const std::string& pid) {
  char target[64] = {};
  const ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// Why a two-sided test cannot run here; empty when it can.
inline std::string CannotMakeNamespacePairs() {
  if (std::string why = CannotMakeNamespaces(); !why.empty()) return why;
  if (RunProgram({"sh", "-c", "nsenter --version >/dev/null"}) != 0)
    return "nsenter (util-linux) is missing";
  return {};
}

class FarSide {
 public:
  FarSide() {
    m_holder = Spawn({"unshare", "-n", "sleep", "600"});
    // unshare leaves our namespace only once it runs; until then a link moved to it stays here.
    const std::string own = NetNamespaceOf("self");
    for (int i = 0; i < 500 && m_holder > 0 && !m_ok; ++i) {
      const std::string its = NetNamespaceOf(std::to_string(m_holder));
      m_ok = !its.empty() && its != own;
      if (!m_ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FarSide() {
    for (auto it = m_started.rbegin(); it != m_started.rend(); ++it) End(*it, SIGTERM);
    End(m_holder, SIGKILL);
  }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  bool Ok() const { return m_ok; }
  std::string Pid() const { return std::to_string(m_holder); }

  // Runs a shell script over there; its exit status.
  int Run(const std::string& script) const {
    return RunProgram({"nsenter", "-t", Pid(), "-n", "sh", "-ec", script});
  }
  // Starts a program over there and leaves it running; false when it could not be started.
  bool Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"nsenter", "-t", Pid(), "-n"});
    const pid_t pid = Spawn(args);
    if (pid > 0) m_started.push_back(pid);
    return pid > 0;
  }

  // The link: `nearName` here with `nearCidr`, `farName` there with `farCidr`, both up, and a
  // short ARP retry time here so that an unanswered address fails soon.
  bool Connect(const std::string& nearName, const std::string& nearCidr, const std::string& farName,
               const std::string& farCidr) const {
    std::string near = "ip link set lo up\n";
    near += "ip link add " + nearName + " type veth peer name " + farName + "\n";
    near += "ip addr add " + nearCidr + " dev " + nearName + "\n";
    near += "echo 300 > /proc/sys/net/ipv4/neigh/" + nearName + "/retrans_time_ms\n";
    near += "ip link set " + nearName + " up\n";
    near += "ip link set " + farName + " netns " + Pid() + "\n";
    const std::string far =
        "ip addr add " + farCidr + " dev " + farName + "\n" + "ip link set " + farName + " up\n";
    if (RunProgram({"sh", "-ec", near}) != 0 || Run(far) != 0) return false;
    for (int i = 0; i < 500 && !Running(nearName.c_str()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Running(nearName.c_str());
  }

 private:
  static pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
  }
  static void End(pid_t pid, int signal) {
    if (pid <= 0) return;
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
  }

  pid_t m_holder = -1;
  bool m_ok = false;
  std::vector<pid_t> m_started;
};

}  // namespace netnstest
