// Telnet debug shell: one client at a time logs in and calls functions by name: those that the
// executable, the shared objects built on Mox (libmox among their dependencies) and the modules
// registered with MoxRegistModule export. The C library's and other libraries' are not callable.
//
// Credentials come from MoxTelAuthor or, when that was never called, from the environment
// variables MOX_TELNET_USER and MOX_TELNET_PASSWORD (read when the platform starts). Without a
// password no login succeeds. The shell listens on 127.0.0.1 unless MOX_TELNET_LISTEN_ALL=1 is
// set or MoxTelListenAll(TRUE) was called before the platform starts.
//
// One session is logged in at a time. Others may connect meanwhile (up to eight at once) and log
// in; only a successful login takes the session over, so a stranger cannot end it. A connection
// that has not logged in is closed after the login time-out (60 s, or MOX_TELNET_LOGIN_TIMEOUT
// seconds). Every failed password doubles the pause before the next login answer is read, on
// that connection (1 s up to 30 s) and for all connections together; a successful login ends it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "mox/types.h"

MOX_API BOOL SetTeleSvrPort(u16 port);
MOX_API int MoxGetTelServerPort(void);  // -1 when the shell does not listen
MOX_API void MoxTelAuthor(const char* user, const char* password);
MOX_API void MoxTelListenAll(BOOL all);
MOX_API int CheckAuthorization(const char* text, u32 length);
MOX_API void CmdParse(const char* line, u32 length);
MOX_API int RunCmd(char* line);
MOX_API intptr_t WordParse(char* text);
MOX_API void PromptShow(void);
MOX_API BOOL TelePrint(const char* text);
MOX_API BOOL MoxSetPrompt(const char* text);
MOX_API BOOL MoxRegistModule(const char* moduleName);
MOX_API void MoxShellStart(void);
MOX_API void MoxShellExit(void);
MOX_API void moxhelp(void);
// 3 while a session is logged in, else the state of the newest connection (1 user name,
// 2 password), 1 without one.
MOX_API int MoxTelLoginState(void);

// Shell task life cycle (MoxInit / MoxQuit).
MOX_API BOOL TeleDaemonStart(void);
MOX_API void TeleDaemonStop(void);

namespace mox {

// Telnet input, one byte at a time: option negotiation and subnegotiation are consumed, the rest
// is line-edited into command lines. A line holds at most kLineMax - 1 characters; a longer one
// is refused whole at its carriage return.
class TelnetInput {
 public:
  static constexpr u32 kLineMax = 100;
  static constexpr u32 kSubMax = 100;

  class Output {
   public:
    virtual ~Output() = default;
    virtual void Echo(const char* text, u32 length) = 0;
    virtual void Line(const char* line, u32 length) = 0;
    virtual void LineTooLong() = 0;               // none of that line is handed on
    virtual bool ScreenLog(bool on) = 0;          // ^R resumes, ^S stops; false: no screen log here
    virtual void Illegal(const char* text) = 0;   // malformed telnet command
  };

  // hidden: a password is being typed, nothing is echoed.
  void Feed(u8 byte, bool hidden, Output& out);
  void Reset();
  u32 Length() const { return m_len; }

 private:
  enum class Opt : u8 { kIdle, kIac, kOption, kSub, kSubIac };
  void Finish(Output& out);
  Opt m_opt = Opt::kIdle;
  u32 m_subLen = 0;
  char m_line[kLineMax] = {};
  u32 m_len = 0;
  bool m_overlong = false;  // the line went past its limit: discarded up to the carriage return
};

// A command line split into the function name and up to ten pointer-sized arguments. String
// arguments point into `words`.
struct ShellCommand {
  static constexpr int kMaxArgs = 10;
  std::array<std::string, kMaxArgs + 1> words;
  std::array<intptr_t, kMaxArgs> args{};
  int argc = 0;
  const std::string& name() const { return words[0]; }
};

// False for unbalanced quotes, a quoted character of other than one character, too many
// arguments or an empty line.
bool ParseShellCommand(const char* line, size_t length, ShellCommand* out);

// Every call passes this many pointer-sized values: the arguments, then zeros, so a function
// with more parameters than the line can give reads zeros, not the stack.
constexpr int kShellCallSlots = 16;

// Checks a call against what the exported functions take: a text must be a readable,
// NUL-terminated text, memory must be readable (or writable) for the size the call gives, and
// what the shell cannot check (handles, code, messages) must be 0. "" when the call may go
// ahead, otherwise the error line. slots holds kShellCallSlots values.
std::string ShellCallRefusal(const ShellCommand& cmd, const intptr_t* slots);

}  // namespace mox
