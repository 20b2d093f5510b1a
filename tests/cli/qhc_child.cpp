#include "qhc_child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  bool spawned = false;
  int out = -1, err = -1;  // read ends
};

// Starts `program` with `input` as its standard input.
Child Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int input) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(env);
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  child.spawned =
      posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  EXPECT_TRUE(child.spawned) << "cannot start " << program;
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Collects both outputs until they close (`seen` after every read), then the exit code. The
// child is killed after 30 s.
ChildRun Finish(const Child& child, const std::function<void(const ChildRun&)>& seen = {}) {
  ChildRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (child.spawned && open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
        if (seen) seen(run);
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(child.out);
  close(child.err);
  if (child.spawned) {
    if (open > 0) kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

}  // namespace

ChildRun Qhc(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& input) {
  return RunProgram(QHC_BINARY, args, env, input);
}

ChildRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& input) {
  int in[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  const Child child = Spawn(program, args, env, in[0]);
  close(in[0]);
  if (child.spawned && !input.empty()) {
    EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
  }
  close(in[1]);
  return Finish(child);
}

ChildRun QhcAtTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& question, const std::function<void()>& before,
                       const std::string& answer) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0) << "no pseudo-terminal";
  if (master < 0) return {};
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(terminal, 0);
  const Child child = Spawn(QHC_BINARY, args, env, terminal);
  close(terminal);
  bool answered = false;
  ChildRun run = Finish(child, [&](const ChildRun& sofar) {
    if (answered || sofar.err.find(question) == std::string::npos) return;
    answered = true;
    if (before) before();
    EXPECT_EQ(write(master, answer.data(), answer.size()), ssize_t(answer.size()));
  });
  close(master);
  EXPECT_TRUE(answered) << "the question \"" << question << "\" never came";
  return run;
}
