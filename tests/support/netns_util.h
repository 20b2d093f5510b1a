// Test support for network namespaces (root only): programs run to their end, the interfaces of
// the calling thread's namespace, and this test binary run again inside a fresh namespace.
//
// A namespace test is two tests: the outer one runs the binary again under "unshare -n" with
// only the inner one selected and a marker variable naming a file; the inner one checks that it
// sits in a fresh namespace (nothing but "lo"), builds its network and writes "checked" to the
// file when it got to its end without a failure.
#pragma once

#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace netnstest {

// Runs a program and returns its exit status (-1 when it could not run).
inline int RunProgram(std::vector<std::string> args, char** env = environ) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = if_nameindex()) {
    for (auto* n = list; n->if_index != 0; ++n) names.emplace_back(n->if_name);
    if_freenameindex(list);
  }
  return names;
}

inline bool Running(const char* ifname) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING) != 0;
  close(fd);
  return up;
}

// Why namespace tests cannot run here; empty when they can.
inline std::string CannotMakeNamespaces() {
  if (RunProgram({"unshare", "-n", "true"}) != 0)
    return "network namespaces cannot be made here (needs root and unshare)";
  if (RunProgram({"sh", "-c", "ip -V >/dev/null"}) != 0)
    return "the ip program (iproute2) is missing";
  return {};
}

struct InnerRun {
  int status = -1;     // exit status of the inner run
  std::string marker;  // "checked" when the inner test got to its end
};

// Runs this test binary again in a new network namespace with only the tests of `filter`;
// `markerVar` names the marker file in its environment.
inline InnerRun RunInNewNamespace(const std::string& filter, const char* markerVar) {
  InnerRun run;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return run;
  self[n] = '\0';
  char markerPath[] = "/tmp/qhc-netns-XXXXXX";
  const int fd = mkstemp(markerPath);
  if (fd < 0) return run;
  close(fd);

  std::vector<std::string> envText = {std::string(markerVar) + "=" + markerPath};
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  run.status = RunProgram({"unshare", "-n", self, "--gtest_filter=" + filter}, env.data());
  std::ifstream marker(markerPath);
  run.marker.assign(std::istreambuf_iterator<char>(marker), std::istreambuf_iterator<char>());
  std::remove(markerPath);
  return run;
}

}  // namespace netnstest
