// Runs the qhc program as a child process, as a script would.
#pragma once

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
