// Runs the qhc program (or another of the build) as a child process, as a script would.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs qhc with `args`, the extra environment entries and `input` on standard input. The child
// is killed after 30 s.
ChildRun Qhc(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             const std::string& input = "");
// The same for another program.
ChildRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, const std::string& input = "");
// Qhc with a terminal on standard input: once standard error shows `question`, `before`
// runs and `answer` is typed.
ChildRun QhcAtTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& question, const std::function<void()>& before,
                       const std::string& answer);
