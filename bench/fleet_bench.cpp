// 'qhc fleet backup' of N simulated devices (default 50, at most 250) on 127.0.90.x, one worker at
// a time against eight at a time: reports both times and their ratio (goal: eight at a time at
// least 4 x faster). Each run is stopped after 300 s; nothing leaves the loopback interface.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/fleet.h"

// Starts the simulated devices inside this process, writes the addresses and ports they report to
// a JSON file, then runs the backup command over that list as a child process, first with one job
// and then with eight. A run counts only when the child exits with 0 and its folder holds as many
// entries as there are devices. The result is the ratio of the two wall times, so the simulators
// stay up until both runs are over.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Bench.pw1";
constexpr auto kRunLimit = std::chrono::seconds(300);
constexpr double kGoal = 4.0;

// The defaults describe a child that never started: code -1 fails the caller's check for 0.
struct Run {
  double seconds = 0;
  int code = -1;
};

// One fleet job, its output into `log`; killed at the limit.
Run Fleet(const std::vector<std::string>& args, const std::string& log) {
  // Owns the argument text; argv only points into it, so the vector must be complete before the
  // pointers are taken.
  std::vector<std::string> store{QHC_BINARY};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the open of stdout, so that stderr joins the same log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  Run run;
  pid_t pid = -1;
  const auto start = Clock::now();
  const bool spawned = posix_spawn(&pid, QHC_BINARY, &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return run;
  int status = 0;
  // WNOHANG yields 0 while the child still runs. Polling every 20 ms can lengthen the measured
  // time by about that much.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() - start > kRunLimit) {
      kill(pid, SIGKILL);
      // Reaps the killed child and fills status, which then gives 128 + 9 = 137 as the code.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // --check makes a missed goal the exit code.
  const bool check = argc > 1 && std::strcmp(argv[argc - 1], "--check") == 0;
  // Hides the flag from the count below: with "--check" alone argc falls to 1 and the default of
  // 50 applies.
  if (check) --argc;
  // Text that is not a number becomes 0, which the range check refuses.
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  if (count < 1 || count > 250) {
    std::fprintf(stderr, "usage: fleet_bench [devices, 1..250, default 50] [--check]\n");
    return 2;
  }
  // mkdtemp replaces the X's in place, so dir holds the real name afterwards.
  std::string dir = (fs::temp_directory_path() / "fleet_bench_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  qh250sim::Fleet fleet;
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) {
    qh250sim::Config c;
    c.address = qh250sim::NthAddress("127.0.90.10", u32(i));
    c.port = 0;
    c.password = kPassword;
    c.search.port = 0;
    fleet.Add(c);
  }
  std::string error;
  if (!fleet.StartAll(&error)) {
    std::fprintf(stderr, "fleet_bench: %s\n", error.c_str());
    return 1;
  }
  for (size_t i = 0; i < count; ++i)
    list.push_back({{"address", fleet[i].Address()}, {"port", fleet[i].Port()}});
  const std::string devices = (fs::path(dir) / "devices.json").string();
  // The temporary stream closes at the end of this statement, so the list is complete before a
  // child reads it.
  std::ofstream(devices) << list.dump();
  // The child inherits this through environ; its command line names only the variable.
  setenv("FLEET_BENCH_PW", kPassword, 1);

  Run runs[2];
  const char* jobs[2] = {"1", "8"};
  for (int k = 0; k < 2; ++k) {
    const std::string folder = (fs::path(dir) / (std::string("jobs") + jobs[k])).string();
    runs[k] = Fleet({"fleet", "--password-env", "FLEET_BENCH_PW", "--devices", devices, "--jobs",
                     jobs[k], "backup", folder},
                    (fs::path(dir) / (std::string("jobs") + jobs[k] + ".log")).string());
    size_t files = 0;
    if (fs::is_directory(folder)) {
      for ([[maybe_unused]] const auto& f : fs::directory_iterator(folder)) ++files;
    }
    std::printf("fleet backup, %zu devices, --jobs %s: %8.2f s, exit %d, %zu files\n", count,
                jobs[k], runs[k].seconds, runs[k].code, files);
    // Leaves the directory in place, so the log named in the message can still be read.
    if (runs[k].code != 0 || files != count) {
      std::fprintf(stderr, "fleet_bench: the run failed; see %s\n", dir.c_str());
      fleet.StopAll();
      return 1;
    }
  }
  fleet.StopAll();
  // 40 s against 8 s gives 5.00 and passes; 40 s against 16 s gives 2.50 and misses.
  const double ratio = runs[0].seconds / runs[1].seconds;
  std::printf("speed: --jobs 8 = %.2f x --jobs 1 (higher is better; goal >= %.1f x) %s\n", ratio,
              kGoal, ratio >= kGoal ? "PASS" : "MISS");
  fs::remove_all(dir);
  return check && ratio < kGoal ? 1 : 0;
}
