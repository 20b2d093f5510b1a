// Byte-level telnet input and command-line splitting of the debug shell; no sockets here.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "mox/telnet.h"

namespace {

constexpr u8 IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr u8 kBackspace = 8, kDelete = 127, kCr = 13, kLf = 10, kNul = 0, kCtrlR = 18, kCtrlS = 19;

const char kResumed[] = "\nScreen log resumed again.\n";
const char kStopped[] = "\nScreen log disabled temporarily. Use ^R to resume it if necessary.\n\n";

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '(' || c == ')' || c == ',';
}

}  // namespace

namespace mox {

void TelnetInput::Reset() {
  m_opt = Opt::kIdle;
  m_subLen = 0;
  m_len = 0;
  m_overlong = false;
}

void TelnetInput::Finish(Output& out) {
  out.Echo("\r\n", 2);
  m_line[m_len] = '\0';
  const u32 len = m_len;
  const bool overlong = m_overlong;
  m_len = 0;
  m_overlong = false;
  if (overlong) {
    out.LineTooLong();
  } else {
    out.Line(m_line, len);
  }
}

void TelnetInput::Feed(u8 byte, bool hidden, Output& out) {
  bool escaped = false;
  switch (m_opt) {
    case Opt::kIac:
      if (byte == WILL || byte == WONT || byte == DO || byte == DONT) {
        m_opt = Opt::kOption;
      } else if (byte == SB) {
        m_opt = Opt::kSub;
        m_subLen = 0;
      } else if (byte == IAC) {
        m_opt = Opt::kIdle;  // an escaped 255: a data byte
        escaped = true;
        break;
      } else if (byte >= SE) {
        m_opt = Opt::kIdle;  // NOP, data mark, break, ... carry nothing for a line shell
        return;
      } else {
        out.Illegal("illegal command.\n");
        m_opt = Opt::kIdle;
      }
      return;
    case Opt::kOption:
      if (byte == IAC) out.Illegal(" illegal negotiation.\n");
      m_opt = Opt::kIdle;
      return;
    case Opt::kSub:
      if (byte == IAC) {
        m_opt = Opt::kSubIac;
      } else if (++m_subLen > kSubMax) {
        out.Illegal(" illegal sub negotiation.\n");
        m_opt = Opt::kIdle;
      }
      return;
    case Opt::kSubIac:
      if (byte == SE) {
        m_opt = Opt::kIdle;
      } else if (byte == IAC) {
        m_opt = Opt::kSub;  // an escaped 255 inside the subnegotiation
      } else {
        out.Illegal(" illegal sub end.\n");
        m_opt = Opt::kIdle;
      }
      return;
    case Opt::kIdle:
      break;
  }
  if (byte == IAC && m_opt == Opt::kIdle && !escaped) {
    m_opt = Opt::kIac;
    return;
  }
  switch (byte) {
    case kBackspace:
    case kDelete:  // what most terminals send for the backspace key
      if (m_len > 0 && !m_overlong) {
        --m_len;
        if (!hidden) out.Echo("\b \b", 3);
      }
      return;
    case kLf:
    case kNul:  // telnet sends CR NUL for a bare carriage return
    case 27:
    case 28:
    case 29:
    case 30:
      return;
    case kCr:
      Finish(out);
      return;
    case kCtrlR:
      if (out.ScreenLog(true)) out.Echo(kResumed, sizeof kResumed - 1);
      return;
    case kCtrlS:
      if (out.ScreenLog(false)) out.Echo(kStopped, sizeof kStopped - 1);
      return;
    default:
      break;
  }
  // Running a cut line, or its pieces as lines of their own, would run what was never typed as
  // a command: the whole line is refused at its end, and what does not fit is not echoed.
  if (m_overlong || m_len + 1 >= kLineMax) {
    m_overlong = true;
    return;
  }
  const char c = char(byte);
  if (!hidden) out.Echo(&c, 1);
  m_line[m_len++] = c;
}

bool ParseShellCommand(const char* line, size_t length, ShellCommand* out) {
  *out = ShellCommand{};
  enum Kind { kWord, kString, kChar };
  Kind kinds[ShellCommand::kMaxArgs + 1] = {};
  int count = 0;
  size_t i = 0;
  while (i < length) {
    const char c = line[i];
    if (IsSeparator(c)) {
      ++i;
      continue;
    }
    if (count > ShellCommand::kMaxArgs) return false;
    std::string& word = out->words[count];
    if (c == '"' || c == '\'') {
      const char* end = static_cast<const char*>(std::memchr(line + i + 1, c, length - i - 1));
      if (end == nullptr) return false;
      word.assign(line + i + 1, end);
      if (c == '\'' && word.size() != 1) return false;
      kinds[count] = c == '"' ? kString : kChar;
      i = size_t(end - line) + 1;
    } else {
      size_t j = i;
      while (j < length && !IsSeparator(line[j]) && line[j] != '"' && line[j] != '\'') ++j;
      word.assign(line + i, j - i);
      kinds[count] = kWord;
      i = j;
    }
    ++count;
  }
  if (count == 0 || kinds[0] != kWord) return false;
  out->argc = count - 1;
  for (int a = 1; a < count; ++a) {
    std::string& word = out->words[a];
    switch (kinds[a]) {
      case kString:
        out->args[a - 1] = reinterpret_cast<intptr_t>(word.c_str());
        break;
      case kChar:
        out->args[a - 1] = static_cast<unsigned char>(word[0]);
        break;
      case kWord:
        out->args[a - 1] = WordParse(word.data());
        break;
    }
  }
  return true;
}

}  // namespace mox

// A number (decimal, or with a leading 0 in C notation: 0x1F, 017) becomes its value, any other
// word the pointer to its text.
MOX_API intptr_t WordParse(char* text) {
  if (text == nullptr) return 0;
  const char* digits = text[0] == '-' || text[0] == '+' ? text + 1 : text;
  if (!std::isdigit(static_cast<unsigned char>(digits[0]))) return reinterpret_cast<intptr_t>(text);
  const int base = digits[0] == '0' ? 0 : 10;
  return intptr_t(std::strtoll(text, nullptr, base));
}
