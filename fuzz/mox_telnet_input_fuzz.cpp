// Bytes from a telnet client of the debug shell: option negotiation, line editing, the
// splitting of each completed line into a function name and arguments, and the check of those
// arguments against what the called function takes (it only reads memory, never calls).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mox/telnet.h"

namespace {

class Checker : public mox::TelnetInput::Output {
 public:
  void Echo(const char* text, u32 length) override {
    if (text == nullptr && length != 0) std::abort();
  }
  void Line(const char* line, u32 length) override {
    // A line that reached the limit is refused, never handed on cut.
    if (length >= mox::TelnetInput::kLineMax || std::strlen(line) > length) std::abort();
    mox::ShellCommand cmd;
    if (!mox::ParseShellCommand(line, length, &cmd)) return;
    if (cmd.name().empty() || cmd.argc < 0 || cmd.argc > mox::ShellCommand::kMaxArgs) std::abort();
    for (int i = 0; i < cmd.argc; ++i) {
      const std::string& word = cmd.words[i + 1];
      // A string argument points at its own word, terminated.
      const bool points = cmd.args[i] == reinterpret_cast<intptr_t>(word.c_str());
      if (points && word.c_str()[word.size()] != 0) std::abort();
    }
    intptr_t slots[mox::kShellCallSlots] = {};
    for (int i = 0; i < mox::ShellCommand::kMaxArgs; ++i) slots[i] = cmd.args[i];
    const std::string refusal = mox::ShellCallRefusal(cmd, slots);
    if (!refusal.empty() && refusal.back() != '\n') std::abort();
  }
  void LineTooLong() override {}
  bool ScreenLog(bool) override { return true; }
  void Illegal(const char* text) override {
    if (text == nullptr) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mox::TelnetInput input;
  Checker out;
  for (size_t i = 0; i < size; ++i) {
    // Every 64th byte toggles password entry on and off.
    input.Feed(data[i], (i / 64) % 2 == 1, out);
    if (input.Length() >= mox::TelnetInput::kLineMax) std::abort();
  }
  return 0;
}
