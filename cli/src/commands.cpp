#include "commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <span>
#include <string_view>
#include <thread>

#include "backup_commands.h"
#include "fleet.h"
#include "qhccli/client.h"
#include "qhccli/device_list.h"
#include "qhccli/devtext.h"
#include "qhccli/password.h"
#include "qhccli/render.h"
#include "qhccli/workmode_report.h"
#include "qhclib/tcplink.h"
#include "qhcrules/infrared.h"
#include "qhcrules/login.h"
#include "qhcrules/network.h"
#include "qhcrules/password.h"
#include "qhcrules/workmode.h"
#include "qhcsearch/local_address.h"
#include "qhcsearch/search.h"
#include "qhcsearch/tftp_launcher.h"

namespace qhc::cli {

namespace {

std::string Hex(u16 v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

// Seconds as a person writes them: "3", "1.5".
std::string SecondsText(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(wait).count());
  return text;
}

// Why no answer came, with the time that ran out: the device's own limit for each answer (the
// link's, which a longer wait of qhc does not lengthen), or qhc's wait for it, `waited`.
std::string NoAnswerText(Outcome outcome, std::chrono::milliseconds waited) {
  if (outcome == Outcome::LinkTimeout) {
    const u32 ms = CQhcTcpLink::Instance().GetTiming().recvTimeoutMs;
    return "no answer from the device within " + SecondsText(std::chrono::milliseconds(ms)) + " s";
  }
  if (outcome == Outcome::NoAnswer) return "no answer within " + SecondsText(waited) + " s";
  return OutcomeText(outcome);
}

// The login refusals that cost the device one of its attempts: the text Login gives for them.
std::string CredentialsRefusedMark(u16 code) { return "(wOptRtn " + Hex(code) + ", "; }

bool IsAddress(const std::string& text, bool allowZero) {
  return AddrFromText(text.c_str()) != 0 || (allowZero && text == "0.0.0.0");
}

std::optional<u32> Unsigned(const std::string& text, u32 max) {
  u32 v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty() || v > max) return std::nullopt;
  return v;
}

std::optional<u8> DebugValue(const std::string& text) {
  if (text == "1" || text == "on") return 1;
  if (text == "0" || text == "off") return 0;
  return std::nullopt;
}

namespace fs = std::filesystem;

constexpr const char* kFirmwareName = "qh250.bin";  // the only name the device asks for
constexpr const char* kFirmwareTarget = "lpc1837_app";
constexpr u16 kTftpDefaultPort = 69;
// The device fetches and installs at its own pace; the per-request --timeout does not fit that.
constexpr std::chrono::seconds kUpgradeStepWait{300};

std::optional<std::chrono::milliseconds> Seconds(const std::string& text, double max) {
  char* end = nullptr;
  const double s = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > max) return std::nullopt;
  return std::chrono::milliseconds(std::llround(s * 1000));
}

// Host-order bounds, first <= last, at most as many addresses as one sweep probes.
std::optional<std::pair<u32, u32>> SearchRange(const std::string& text) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  in_addr a{}, b{};
  if (inet_pton(AF_INET, text.substr(0, dash).c_str(), &a) != 1) return std::nullopt;
  if (inet_pton(AF_INET, text.substr(dash + 1).c_str(), &b) != 1) return std::nullopt;
  const u32 first = ntohl(a.s_addr), last = ntohl(b.s_addr);
  if (first > last || last - first >= qhcsearch::kMaxSweep) return std::nullopt;
  return std::pair{first, last};
}

using qhcsearch::LocalAddressTowards;
using qhcsearch::Listening;
using qhcsearch::UdpPortHeld;

std::string Text(const char* field, size_t size) { return DeviceTextToUtf8(field, size); }

template <class T>
bool Same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Old devices keep their radio settings in record 0 of the work-mode table.
TQH250RadioSet RadioOfTable(const TQH250WorkMode& table) {
  TQH250RadioSet radio{};
  radio.RfFlag = table.FuncMod[0].RfFlag;
  std::memcpy(radio.RfID, table.FuncMod[0].RfID, sizeof radio.RfID);
  return radio;
}

// How a notification tells success: (ok, wOptRtn), (ok, something else) or nothing at all.
enum class Answer { OkAndRtn, OkOnly, Plain };

struct Step {
  std::string what;
  u32 ack;
  u32 notification;
  Answer answer;
};

const Step kReadNet{"reading the network settings", QH250_EVT_GET_NETPARAM_ACK, QHC_NTF_NET_PARAM, Answer::OkAndRtn};
const Step kWriteNet{"writing the network settings", QH250_EVT_SET_NETPARAM_ACK, QHC_NTF_SET_NET_PARAM, Answer::OkOnly};
const Step kReadBoard{"reading the board information", QH250_EVT_GET_BRD_INFO_ACK, QHC_NTF_BOARD_INFO, Answer::OkAndRtn};
const Step kReadPower{"reading the power values", QH250_EVT_GET_POWER_ACK, QHC_NTF_POWER, Answer::OkAndRtn};
const Step kReadDebug{"reading the debug mode", QH250_EVT_GET_DEBUG_MODE_ACK, QHC_NTF_DEBUG_MODE, Answer::OkAndRtn};
const Step kWriteDebug{"writing the debug mode", QH250_EVT_SET_DEBUG_MODE_ACK, QHC_NTF_SET_DEBUG_MODE, Answer::OkOnly};
const Step kReadRadio{"reading the radio settings", QH250_EVT_GET_RADIO_ACK, QHC_NTF_RADIO, Answer::OkAndRtn};
const Step kWriteRadio{"writing the radio settings", QH250_EVT_SET_RADIO_ACK, QHC_NTF_SET_RADIO, Answer::OkOnly};
const Step kReadUart{"reading the serial settings", QH250_EVT_GET_UART_ACK, QHC_NTF_UART, Answer::OkAndRtn};
const Step kWriteUart{"writing the serial settings", QH250_EVT_SET_UART_ACK, QHC_NTF_SET_UART, Answer::OkOnly};
const Step kReadIr{"reading the infrared instructions", QH250_EVT_GET_INFRARED_ACK, QHC_NTF_INFRARED, Answer::OkAndRtn};
const Step kReadMode{"reading the work mode", QH250_EVT_GET_WORK_MODE_ACK, QHC_NTF_WORK_MODE, Answer::OkOnly};
const Step kReadTable{"reading the work-mode table", QH250_EVT_GET_WORK_MODE_ACK, QHC_NTF_WORK_MODE, Answer::OkAndRtn};
const Step kWriteMode{"writing the work mode", QH250_EVT_SET_WORK_MODE_ACK, QHC_NTF_SET_WORK_MODE, Answer::OkOnly};
const Step kWriteTable{"writing the work-mode table", QH250_EVT_SET_WORK_MODE_ACK, QHC_NTF_SET_WORK_MODE, Answer::OkOnly};
const Step kPasswd{"changing the password", QH250_EVT_SET_PASSWORD_ACK, QHC_NTF_SET_PASSWORD, Answer::OkAndRtn};
const Step kReboot{"ordering the reboot", QH250_EVT_REBOOT_ACK, QHC_NTF_REBOOT, Answer::OkAndRtn};

#define QHC_TRY(expr)                  \
  do {                                 \
    if (Result r_ = (expr); r_.code) { \
      return r_;                       \
    }                                  \
  } while (0)

// 'run workmode': the tool repeats the record this often until the final report, for this long
// unless --timeout says otherwise.
constexpr std::chrono::milliseconds kRunRepeat{1000};
constexpr std::chrono::seconds kRunWait{300};

// 'ir learn', as the infrared page: a tick item every second, the time-out item on the 11th.
constexpr std::chrono::seconds kIrTick{1};
constexpr int kIrStudyTicks = 10;
constexpr const char* kIrLearnFailedText = "红外指令学习失败请重试";

class Command;

// One command that logs in to a device. The usage text and the checks before any connection are
// made from the table of these (Command::Table).
struct CommandDef {
  // As the usage shows it. Its first `nameWords` words name the command; '|' separates the
  // words that may stand in one place.
  const char* synopsis;
  size_t nameWords;
  const char* help;  // the usage's description, '\n' between lines; may be empty
  // Its words and options, before any connection: empty when fine, else the error.
  std::string (*check)(const CommandDef& def, const Invocation& inv);
  Result (Command::*run)();
  bool withDefaultPassword;  // offered while the device still has its default password
};

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  for (size_t at = 0;;) {
    const size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool NameMatches(const CommandDef& def, const std::vector<std::string>& words) {
  const std::vector<std::string_view> name = Split(def.synopsis, ' ');
  if (words.size() < def.nameWords) return false;
  for (size_t i = 0; i < def.nameWords; ++i) {
    const std::vector<std::string_view> choices = Split(name[i], '|');
    if (std::find(choices.begin(), choices.end(), words[i]) == choices.end()) return false;
  }
  return true;
}

// The command as the user named it: "get net".
std::string NameOf(const CommandDef& def, const Invocation& inv) {
  std::string name;
  for (size_t i = 0; i < def.nameWords; ++i) name += (i ? " " : "") + inv.command[i];
  return name;
}

std::string NoArguments(const CommandDef& def, const Invocation& inv) {
  if (inv.command.size() != def.nameWords) return "'" + NameOf(def, inv) + "' takes no arguments";
  return {};
}

std::string ModeArgument(const CommandDef& def, const Invocation& inv) {
  const auto& w = inv.command;
  if (w.size() != def.nameWords + 1 || !Unsigned(w.back(), 2))
    return NameOf(def, inv) + ": the mode is 0, 1 or 2";
  return {};
}

std::string DebugArgument(const CommandDef& def, const Invocation& inv) {
  const auto& w = inv.command;
  if (w.size() != def.nameWords + 1 || !DebugValue(w.back()))
    return NameOf(def, inv) + ": the value is 0, 1, on or off";
  return {};
}

std::string RunWorkModeArguments(const CommandDef& def, const Invocation& inv) {
  if (std::string error = ModeArgument(def, inv); !error.empty()) return error;
  if (!inv.power) return NameOf(def, inv) + ": --power on or off is required";
  if (*inv.power != "on" && *inv.power != "off") return NameOf(def, inv) + ": --power is on or off";
  return {};
}

// An infrared slot as typed; -1 for anything but a number, which the slot check refuses.
int IrSlotOf(const std::string& text) {
  const std::optional<u32> slot = Unsigned(text, 9999);
  return slot ? int(*slot) : -1;
}

// 1, 2 or 3 (both) as the page's emitter choice.
std::optional<int> EmitterChoice(const std::string& text) {
  if (text == "1" || text == "2") return text[0] - '0';
  if (text == "both") return 3;
  return std::nullopt;
}

// ir learn|rename SLOT NAME: the page's checks that need no table (the duplicate check waits for
// the device's names).
std::string IrNameArguments(const CommandDef& def, const Invocation& inv) {
  const auto& w = inv.command;
  if (w.size() != def.nameWords + 2)
    return NameOf(def, inv) + ": give the slot (0..9) and the name";
  const char* refused = rules::CheckIrName(TIrinstruct{}, IrSlotOf(w[2]), w[3]);
  return refused != nullptr ? NameOf(def, inv) + ": " + refused : std::string();
}

std::string IrSlotArguments(const CommandDef& def, const Invocation& inv) {
  const auto& w = inv.command;
  if (w.size() <= def.nameWords) return NameOf(def, inv) + ": give the slot (0..9)";
  for (size_t i = def.nameWords; i < w.size(); ++i) {
    const int slot = IrSlotOf(w[i]);
    if (slot < 0 || slot >= QHC_IR_SLOTS) return NameOf(def, inv) + ": " + rules::kIrSlotRangeText;
  }
  return {};
}

std::string IrSendArguments(const CommandDef& def, const Invocation& inv) {
  if (inv.command.size() != def.nameWords + 1) return NameOf(def, inv) + ": give one slot (0..9)";
  if (std::string error = IrSlotArguments(def, inv); !error.empty()) return error;
  if (!inv.emitter || !EmitterChoice(*inv.emitter))
    return NameOf(def, inv) + ": --emitter 1, 2 or both is required";
  return {};
}

std::string PasswdArguments(const CommandDef& def, const Invocation& inv) {
  if (std::string error = NoArguments(def, inv); !error.empty()) return error;
  if (inv.newPassword.empty()) return "passwd: give the new password with --new-password-env VAR or --new-password-file F";
  if (inv.newPassword.size() > rules::kMaxPasswordBytes)
    return "passwd: the new password may have at most " + std::to_string(rules::kMaxPasswordBytes) + " bytes";
  if (inv.newPassword == inv.password) return "passwd: the new password equals the current one";
  switch (rules::RatePassword(inv.newPassword)) {
    case rules::PasswordRating::TooShort: return "passwd: the new password needs at least 8 characters";
    case rules::PasswordRating::Unacceptable:
      return "passwd: the new password must be letters and digits, or letters and/or digits with '.' or '_' (plain ASCII)";
    default: return {};
  }
}

std::string UpgradeArguments(const CommandDef&, const Invocation& inv) {
  const auto& w = inv.command;
  if (w.size() != 2) return "upgrade: give the firmware file: upgrade FILE";
  if (inv.tftpPort && (!Unsigned(*inv.tftpPort, 65535) || *Unsigned(*inv.tftpPort, 65535) == 0))
    return "--tftp-port: the port is 1..65535";
  if (inv.tftpAddress && !IsAddress(*inv.tftpAddress, false))
    return "--tftp-address: \"" + *inv.tftpAddress + "\" is no IPv4 address other than 0.0.0.0";
  return FirmwareError(w[1]);
}

std::string FileArgument(const CommandDef& def, const Invocation& inv) {
  if (inv.command.size() != def.nameWords + 1)
    return NameOf(def, inv) + ": give the configuration file: " + def.synopsis;
  return {};
}

class Command {
 public:
  explicit Command(const Invocation& inv) : m_inv(inv), m_client(inv.timeout), m_cfg(m_client.Config()) {}

  // The commands in usage order.
  static std::span<const CommandDef> Table();

  Result Run(const CommandDef& def) {
    const u8 connected = m_client.Connect(m_inv.ip, m_inv.port);
    if (connected != 0) {
      const u32 ms = CQhcTcpLink::Instance().GetTiming().connectTimeoutMs;
      const std::string why = connected == 104 ? "no socket could be created"
                                               : "refused, or no answer within " + SecondsText(std::chrono::milliseconds(ms)) + " s";
      return {kExitConnect, "cannot connect to " + m_inv.ip + ":" + std::to_string(m_inv.port) + " (" + why + ")"};
    }
    QHC_TRY(Login(&m_defaultPassword));
    if (std::getenv(kFleetWorkerVariable) != nullptr) {
      std::fprintf(stderr, "%s\n", kLoggedInNote);
      std::fflush(stderr);
    }
    if (m_defaultPassword && !def.withDefaultPassword) {
      return {kExitLogin, "the device still uses its default password: change it first with 'qhc passwd' (wOptRtn " +
                              Hex(QHC_RTN_DEFAULT_PASSWORD) + ")"};
    }
    return (this->*def.run)();
  }

 private:
  // ---- plumbing ----

  Result Ask(const Step& step, const std::function<void()>& send,
             const std::function<bool(const Note&)>& match = nullptr) {
    const Reply r = m_client.Ask(step.ack, step.notification, send, match);
    if (!r.Answered()) return {kExitRequest, step.what + ": " + Why(r.outcome)};
    if (step.answer != Answer::Plain && r.wParam != 1) return {kExitRequest, step.what + ": " + Refusal(step, r)};
    return {};
  }

  static std::string Refusal(const Step& step, const Reply& r) {
    if (r.lParam == QHC_RTN_INCOMPLETE) return IncompleteText();
    std::string error = "refused by the device";
    if (step.answer == Answer::OkAndRtn) error += " (wOptRtn " + Hex(u16(r.lParam)) + ")";
    return error;
  }
  static std::string IncompleteText() { return "the device's answer was incomplete"; }
  // Why an answer qhc waited for with --timeout did not come.
  std::string Why(Outcome outcome) const {
    return NoAnswerText(outcome, m_inv.timeout) + (outcome == Outcome::NoAnswer ? " (--timeout)" : "");
  }

  // A read: the answer, then `copy` takes it out of the library's cache. A close clears the
  // caches, so the copy counts only when the link still stood after it.
  Result Read(const Step& step, const std::function<void()>& send, const std::function<void()>& copy,
              const std::function<bool(const Note&)>& match = nullptr) {
    QHC_TRY(Ask(step, send, match));
    copy();
    if (!m_client.Connected()) return {kExitRequest, step.what + ": " + OutcomeText(Outcome::LinkClosed)};
    return {};
  }

  void Emit(const Json& value, const std::string& headline = "") {
    std::string text;
    if (m_inv.json) {
      text = DumpJson(value);
    } else {
      if (!headline.empty()) text = headline + "\n";
      text += RenderText(value);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
  }

  // Lines may quote what a device sent: shown safely, one line each.
  void Say(const std::string& line) {
    if (!m_inv.json) std::printf("%s\n", TerminalText(line).c_str());
  }

  static void Hint(const std::string& line) {
    std::fprintf(stderr, "note: %s\n", TerminalText(line).c_str());
  }

  static Result InputError(const std::string& what, const std::string& error) {
    return {kExitUsage, what + ": " + error};
  }

  // ---- login ----

  Result Login(bool* defaultPassword) {
    const LoginReply r = m_client.Login(m_inv.user, m_inv.password);
    // The link's own time-out line is the device's "no answer".
    const u16 code = r.outcome == Outcome::LinkTimeout ? QHC_RTN_NO_ANSWER : r.optRtn;
    if (r.outcome != Outcome::Answered && r.outcome != Outcome::LinkTimeout)
      return {kExitRequest, std::string("login: ") + Why(r.outcome)};
    const rules::LoginOutcome outcome = rules::DescribeLogin(code, r.tryCount);
    *defaultPassword = outcome.defaultPassword;
    if (outcome.loggedIn) return {};
    // The fleet job tells a refused password by this detail (CredentialsRefusedMark).
    std::string detail = "wOptRtn " + Hex(code);
    if (code == QHC_RTN_BAD_USER || code == QHC_RTN_BAD_PASSWORD)
      detail += ", " + std::to_string(r.tryCount) + " of " + std::to_string(rules::kMaxLoginTries) + " attempts used";
    // The link's answer in place of the device's: its time limit is what ran out.
    const std::string why =
        code == QHC_RTN_NO_ANSWER ? "login: " + NoAnswerText(Outcome::LinkTimeout, m_inv.timeout) : outcome.english;
    return {code == QHC_RTN_NO_ANSWER ? kExitRequest : kExitLogin, why + " (" + detail + ")"};
  }

  Result ReportLogin() {
    TQhcMsgHead head{};
    m_client.Lib().Sys().GetLoginRsp(&head);
    if (m_inv.json) {
      Json out = Json::object();
      out["login"] = "ok";
      out["wOptRtn"] = head.wOptRtn;
      out["wTryCount"] = head.wTryCount;
      out["defaultPassword"] = m_defaultPassword;
      Emit(out);
    } else {
      Say("login ok: " + m_inv.user + "@" + m_inv.ip + ":" + std::to_string(m_inv.port));
    }
    if (m_defaultPassword) {
      std::fprintf(stderr, "warning: the device still uses its default password; change it with 'qhc passwd' (wOptRtn %s)\n",
                   Hex(QHC_RTN_DEFAULT_PASSWORD).c_str());
    }
    return {};
  }

  // ---- reading ----

  Result Board(TQH250BrdInfo* board, bool* newFormat) {
    const Reply r = m_client.ReadBoard(board, newFormat);
    if (!r.Answered()) return {kExitRequest, kReadBoard.what + ": " + Why(r.outcome)};
    if (r.wParam != 1) return {kExitRequest, kReadBoard.what + ": " + Refusal(kReadBoard, r)};
    return {};
  }

  Result ReadNet(TQH250NetParam* net) {
    return Read(kReadNet, [&] { m_cfg.QueryNetParam(); }, [&] { m_cfg.GetNetParam(net); });
  }
  Result ReadDebug(u8* value) {
    return Read(kReadDebug, [&] { m_cfg.QueryDebugMode(); }, [&] { m_cfg.GetDebugMode(value); });
  }
  Result ReadUart(TQH250UartSet* uart) {
    return Read(kReadUart, [&] { m_cfg.QueryUartSet(); }, [&] { m_cfg.GetUartSet(uart); });
  }
  Result ReadMode(u32 index, TQH250SigleMode* mode) {
    Step step = kReadMode;
    step.what = "reading work mode " + std::to_string(index);
    // The notification of a new-format answer carries the mode it belongs to; a failure whose
    // mode is unknown carries its code.
    return Read(
        step, [&] { m_cfg.QueryWorkMode(index); },
        [&] {
          *mode = TQH250SigleMode{};
          mode->Mode = index;
          m_cfg.GetWorkMode(mode);
        },
        [&](const Note& n) { return n.lParam == index || n.wParam == 0; });
  }
  Result ReadTable(TQH250WorkMode* table) {
    return Read(kReadTable, [&] { m_cfg.QueryOldWorkMode(); }, [&] { m_cfg.GetOldWorkMode(table); });
  }
  Result ReadRadio(bool newFormat, TQH250RadioSet* radio, TQH250WorkMode* table) {
    if (!newFormat) {
      QHC_TRY(ReadTable(table));
      *radio = RadioOfTable(*table);
      return {};
    }
    return Read(kReadRadio, [&] { m_cfg.QueryRadioSet(); }, [&] { m_cfg.GetRadioSet(radio); });
  }

  Result Get() {
    const std::string& what = m_inv.command[1];
    if (what == "net") {
      TQH250NetParam net;
      QHC_TRY(ReadNet(&net));
      Emit(ToJson(net));
    } else if (what == "board") {
      TQH250BrdInfo board;
      bool newFormat = false;
      QHC_TRY(Board(&board, &newFormat));
      Json shown = ToJson(board);
      // Bytes nobody knows the meaning of stay out of the text; JSON keeps every field.
      if (!m_inv.json) {
        for (const char* unknown : {"Unknown0", "Unknown10"}) shown.erase(unknown);
      }
      Emit(shown);
      Say(std::string("work-mode format: ") + (newFormat ? "new" : "old"));
    } else if (what == "power") {
      TQH250Power power;
      QHC_TRY(Read(kReadPower, [&] { m_cfg.QueryPower(); }, [&] { m_cfg.GetPower(&power); }));
      Emit(ToJson(power));
    } else if (what == "debug") {
      u8 value = 0;
      QHC_TRY(ReadDebug(&value));
      Emit(Json{{"DebugMode", value}});
    } else if (what == "radio") {
      TQH250BrdInfo board;
      bool newFormat = false;
      QHC_TRY(Board(&board, &newFormat));
      TQH250RadioSet radio;
      TQH250WorkMode table;
      QHC_TRY(ReadRadio(newFormat, &radio, &table));
      Emit(ToJson(radio));
    } else if (what == "uart") {
      TQH250UartSet uart;
      QHC_TRY(ReadUart(&uart));
      Emit(ToJson(uart));
    } else if (what == "ir") {
      TIrinstruct ir;
      QHC_TRY(ReadIr(&ir));
      Emit(ToJson(ir));
    } else if (what == "workmode") {
      QHC_TRY(RequireFormat(true, "get workmode", "use 'get oldworkmode'"));
      TQH250SigleMode mode;
      QHC_TRY(ReadMode(*Unsigned(m_inv.command[2], 2), &mode));
      Emit(ToJson(mode));
    } else {  // oldworkmode
      QHC_TRY(RequireFormat(false, "get oldworkmode", "use 'get workmode N'"));
      TQH250WorkMode table;
      QHC_TRY(ReadTable(&table));
      Emit(ToJson(table));
    }
    return {};
  }

  // Refuses a device of the other work-mode format; `instead` ends the refusal. The board
  // information read on the way, when wanted.
  Result RequireFormat(bool wantNew, const std::string& command, const std::string& instead,
                       TQH250BrdInfo* boardOut = nullptr) {
    TQH250BrdInfo board;
    bool newFormat = false;
    QHC_TRY(Board(&board, &newFormat));
    if (boardOut != nullptr) *boardOut = board;
    if (newFormat == wantNew) return {};
    char version[sizeof board.SoftVersion + 1] = {};
    std::memcpy(version, board.SoftVersion, sizeof board.SoftVersion);
    return {kExitUsage, command + ": the device (version \"" + version + "\") speaks the " +
                            (newFormat ? "new" : "old") + " work-mode format; " + instead};
  }

  // ---- writing ----

  // After a write: the values as the device reports them now.
  Result Saved(const Result& reread, const Json& value, bool changed) {
    if (reread.code) return {reread.code, "saved, but " + reread.error};
    Emit(value, changed ? "saved; the device now reports:" : "nothing to change; the device reports:");
    return {};
  }

  // The records taken as JSON from standard input.
  Result SetRecord() {
    const std::string& what = m_inv.command[1];
    if (what == "workmode") return SetWorkMode();
    if (what == "radio") return SetRadio();
    return SetUart();
  }

  Result SetNet() {
    TQH250NetParam current;
    QHC_TRY(ReadNet(&current));
    // The fields as the network page would show them, edited, then checked as the page checks
    // them before it saves.
    rules::NetFields fields = rules::NetFieldsOf(current);
    if (m_inv.input) {
      TQH250NetParam typed = current;
      std::string error;
      if (!FromJson(*m_inv.input, typed, &error)) return InputError("set net", error);
      if (typed.wReserved != current.wReserved)
        return InputError("set net", "wReserved: written back as the device reports it, " + std::to_string(current.wReserved));
      fields = rules::NetFieldsOf(typed);
    } else {
      const std::pair<const std::optional<std::string>*, std::string rules::NetFields::*> flags[] = {
          {&m_inv.ipAddr, &rules::NetFields::ip},       {&m_inv.mask, &rules::NetFields::mask},
          {&m_inv.gateway, &rules::NetFields::gateway}, {&m_inv.mqttIp, &rules::NetFields::mqttIp},
          {&m_inv.mqttPort, &rules::NetFields::mqttPort}};
      for (const auto& [flag, field] : flags) {
        if (*flag) fields.*field = **flag;
      }
    }
    const rules::NetComposition next = rules::ComposeNetParam(current, fields);
    if (next.error != nullptr) return InputError("set net", next.error);
    if (!next.changed) {
      QHC_TRY(Saved({}, ToJson(current), false));
      return NetRestart(current, false);
    }
    QHC_TRY(Ask(kWriteNet, [&] { m_cfg.SetNetParam(next.record); }));
    TQH250NetParam now{};
    const Result reread = ReadNet(&now);
    QHC_TRY(Saved(reread, ToJson(now), true));
    return NetRestart(now, true);
  }

  // The device runs with new network settings only once it restarts: --reboot orders that, and
  // either way the output says whether it was ordered.
  Result NetRestart(const TQH250NetParam& now, bool saved) {
    if (!m_inv.reboot) {
      if (saved) {
        Hint("not restarted: the device takes the new network settings when it restarts "
             "('qhc reboot', or 'set net --reboot')");
      }
      return {};
    }
    if (Result r = Ask(kReboot, [&] { m_cfg.Reboot(); }); r.code) {
      return {r.code, (saved ? "saved, but " : "") + r.error};
    }
    const std::string line =
        "reboot ordered: the device restarts with these settings, at " + AddrToText(now.dwIP);
    if (m_inv.json) {
      Hint(line);
    } else {
      Say(line);
    }
    return {};
  }

  Result SetDebug() {
    const u8 value = *DebugValue(m_inv.command[2]);
    u8 current = 0;
    QHC_TRY(ReadDebug(&current));
    if (current == value) return Saved({}, Json{{"DebugMode", current}}, false);
    QHC_TRY(Ask(kWriteDebug, [&] { m_cfg.SetDebugMode(value); }));
    u8 now = 0;
    const Result r = ReadDebug(&now);
    Hint("the device uses the new debug mode after a reboot ('qhc reboot')");
    return Saved(r, Json{{"DebugMode", now}}, true);
  }

  Result SetWorkMode() {
    TQH250BrdInfo board;
    bool newFormat = false;
    QHC_TRY(Board(&board, &newFormat));
    const Json& in = *m_inv.input;
    std::string error;
    if (!newFormat) {
      TQH250WorkMode current;
      QHC_TRY(ReadTable(&current));
      TQH250WorkMode next = current;
      if (!FromJson(in, next, &error)) return InputError("set workmode", error);
      if (Same(next, current)) return Saved({}, ToJson(current), false);
      QHC_TRY(Ask(kWriteTable, [&] { m_cfg.SetOldWorkMode(next); }));
      TQH250WorkMode now{};
      return Saved(ReadTable(&now), ToJson(now), true);
    }
    const auto mode = in.find("Mode");
    if (mode == in.end() || !mode->is_number_unsigned() || mode->get<u64>() > 2)
      return InputError("set workmode", "Mode: a work mode 0, 1 or 2 is required");
    const u32 index = mode->get<u32>();
    // As 'run workmode' refuses it: the QH250-L has no other mode to store or to make active.
    const bool qh250L = LayoutOf(board) == rules::WorkModeLayout::QH250L;
    const char* const onlyMode0 = "the device is a QH250-L, which has work mode 0 only";
    if (qh250L && index != 0) return {kExitUsage, std::string("set workmode: ") + onlyMode0};
    TQH250SigleMode current;
    QHC_TRY(ReadMode(index, &current));
    TQH250SigleMode next = current;
    if (!FromJson(in, next, &error)) return InputError("set workmode", error);
    // Saving a mode makes it the active one unless the input says otherwise.
    if (!in.contains("CurrMod")) next.CurrMod = index;
    if (qh250L && next.CurrMod != 0)
      return InputError("set workmode", std::string("CurrMod: ") + onlyMode0);
    // What the working-mode page refuses in this record, in its words; a delay out of range is
    // refused, not clamped, since what goes to the device is the record as given.
    const rules::WorkModeComposition page = rules::ComposeWorkMode(
        rules::WorkModeFieldsOf(next), LayoutOf(board), rules::WorkModeUse::Write);
    if (!page.error.empty()) return InputError("set workmode", page.error);
    error = CheckWorkMode(next);
    if (!error.empty()) return InputError("set workmode", error);
    if (rules::SameWorkMode(next, current)) return Saved({}, ToJson(current), false);
    // A save: the operation code the device stores a mode with, no result bytes.
    TQH250SigleMode request{};
    request.Mode = index;
    request.ModeOperate = rules::kModeSave;
    request.CurrMod = next.CurrMod;
    std::memcpy(request.FuncMod, next.FuncMod, sizeof request.FuncMod);
    Step step = kWriteMode;
    step.what = "writing work mode " + std::to_string(index);
    QHC_TRY(Ask(step, [&] { m_cfg.SetWorkMode(request); }));
    TQH250SigleMode now{};
    const Result r = ReadMode(index, &now);
    return Saved(r, ToJson(now), true);
  }

  // The page the tool shows a new-format device's work modes on.
  static rules::WorkModeLayout LayoutOf(const TQH250BrdInfo& board) {
    const bool l = rules::ModelFromHardType(true, board.wHardType) == rules::ModelVariant::QH250L;
    return l ? rules::WorkModeLayout::QH250L : rules::WorkModeLayout::QH250;
  }

  // ---- work-mode simulation ----

  // As the working-mode page's Send: the stored mode shown on the page and composed with the send
  // checks, then written with the operation every second until the device's final report.
  Result RunWorkMode() {
    const std::string what = "run workmode";
    const u32 index = *Unsigned(m_inv.command[2], 2);
    TQH250BrdInfo board;
    QHC_TRY(RequireFormat(true, what, "it has no work-mode simulation", &board));
    const rules::WorkModeLayout layout = LayoutOf(board);
    if (layout == rules::WorkModeLayout::QH250L && index != 0)
      return {kExitUsage, what + ": the device is a QH250-L, which has work mode 0 only"};
    TQH250SigleMode stored;
    QHC_TRY(ReadMode(index, &stored));
    const rules::WorkModeComposition page =
        rules::ComposeWorkMode(rules::WorkModeFieldsOf(stored), layout, rules::WorkModeUse::Send);
    if (!page.error.empty()) return InputError(what, page.error);
    TQH250SigleMode record = page.record;
    const bool on = *m_inv.power == "on";
    record.ModeOperate = on ? rules::kModeSimulateOpen : rules::kModeSimulateClose;

    const auto wait = m_inv.timeoutGiven ? m_inv.timeout : std::chrono::milliseconds(kRunWait);
    const auto deadline = Clock::now() + wait;
    auto next = Clock::now();
    Library& lib = m_client.Lib();
    for (;;) {
      std::this_thread::sleep_until(std::min(next, deadline));
      if (Clock::now() >= deadline) break;
      if (!m_client.Connected())
        return {kExitRequest, what + ": " + OutcomeText(Outcome::LinkClosed)};
      const u64 from = lib.Mark();
      next = Clock::now() + kRunRepeat;
      m_cfg.SetWorkMode(record);
      const Reply r =
          m_client.Await(from, QHC_NTF_WORK_MODE_REPORT, QH250_EVT_SET_WORK_MODE_ACK, deadline);
      // An unanswered repeat is simply followed by the next one, as the tool's timer does.
      if (r.outcome == Outcome::LinkTimeout) continue;
      if (r.outcome == Outcome::LinkClosed)
        return {kExitRequest, what + ": " + OutcomeText(r.outcome)};
      if (!r.Answered()) break;
      TQH250SigleMode report{};
      m_cfg.GetWorkModeReport(&report);
      const std::string line =
          m_inv.json ? WorkModeReportJson(report).dump() : WorkModeReportText(report);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      if (r.lParam == rules::kModeFinalReport) return {};
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(wait).count());
    return {kExitRequest, what + ": no final report within " + seconds + " s"};
  }

  Result SetRadio() {
    TQH250BrdInfo board;
    bool newFormat = false;
    QHC_TRY(Board(&board, &newFormat));
    TQH250RadioSet current;
    TQH250WorkMode table;
    QHC_TRY(ReadRadio(newFormat, &current, &table));
    TQH250RadioSet next = current;
    std::string error;
    if (!FromJson(*m_inv.input, next, &error)) return InputError("set radio", error);
    if (next.RfFlag == current.RfFlag && Same(next.RfID, current.RfID)) return Saved({}, ToJson(current), false);
    if (newFormat) {
      QHC_TRY(Ask(kWriteRadio, [&] { m_cfg.SetRadioSet(next); }));
    } else {
      // Every other byte of the table goes back as it was read.
      table.FuncMod[0].RfFlag = next.RfFlag;
      std::memcpy(table.FuncMod[0].RfID, next.RfID, sizeof next.RfID);
      Step step = kWriteRadio;
      step.ack = kWriteTable.ack;
      step.notification = kWriteTable.notification;
      QHC_TRY(Ask(step, [&] { m_cfg.SetOldWorkMode(table); }));
    }
    TQH250RadioSet now{};
    const Result r = ReadRadio(newFormat, &now, &table);
    return Saved(r, ToJson(now), true);
  }

  Result SetUart() {
    TQH250UartSet current;
    QHC_TRY(ReadUart(&current));
    TQH250UartSet next = current;
    std::string error;
    if (!FromJson(*m_inv.input, next, &error)) return InputError("set uart", error);
    // Only the third port has a protocol choice.
    next.UartSetParam[0].Protocl = 0;
    next.UartSetParam[1].Protocl = 0;
    if (Same(next, current)) return Saved({}, ToJson(current), false);
    QHC_TRY(Ask(kWriteUart, [&] { m_cfg.SetUartSet(next); }));
    TQH250UartSet now{};
    const Result r = ReadUart(&now);
    Hint("the device uses new serial settings after a reboot ('qhc reboot')");
    return Saved(r, ToJson(now), true);
  }

  Result Passwd() {
    TQH250LoginInfo info{};
    std::strncpy(info.UserName, m_inv.user.c_str(), sizeof info.UserName - 1);
    std::strncpy(info.Password, m_inv.newPassword.c_str(), sizeof info.Password - 1);
    CQhcSysCtrl& sys = m_client.Lib().Sys();
    const Result r = Ask(kPasswd, [&] { sys.ModifyPassword(info); });
    std::memset(info.Password, 0, sizeof info.Password);
    QHC_TRY(r);
    Say("password changed");
    if (m_inv.json) Emit(Json{{"passwd", "ok"}});
    return {};
  }

  Result Reboot() {
    QHC_TRY(Ask(kReboot, [&] { m_cfg.Reboot(); }));
    Say("reboot ordered");
    if (m_inv.json) Emit(Json{{"reboot", "ok"}});
    return {};
  }

  // ---- infrared instructions ----

  Result ReadIr(TIrinstruct* table) {
    return Read(kReadIr, [&] { m_cfg.QueryIrInstruct(); }, [&] { m_cfg.GetIrInstruct(table); });
  }

  static Json IrSlotJson(const TIrinstruct& table, int slot) {
    const std::string_view name = rules::IrName(table, slot);
    return Json{{"index", slot},
                {"name", Text(name.data(), name.size())},
                {"used", !rules::IrSlotFree(table, slot)}};
  }

  // The slots a command names must hold an instruction, as the page offers only listed ones.
  static Result RequireUsed(const std::string& what, const TIrinstruct& table, int slot) {
    if (!rules::IrSlotFree(table, slot)) return {};
    return {kExitUsage, what + ": slot " + std::to_string(slot) + " holds no instruction"};
  }

  // How the wait for an infrared answer ended; `note` is the one that ended it (Answered: one of
  // the wanted notifications or a refusal).
  struct IrAnswer {
    Outcome outcome = Outcome::NoAnswer;
    Note note{};
    bool Refused() const {
      return outcome == Outcome::Answered && note.message == QHC_NTF_IR_REFUSED;
    }
  };

  IrAnswer AwaitIr(u64 from, std::initializer_list<u32> wanted, Clock::time_point deadline) {
    const std::optional<Note> note = m_client.Lib().Wait(
        from,
        [&](const Note& n) {
          if (n.message == kNoteLinkTimeout) return n.wParam == QH250_EVT_SET_INFRARED_ACK;
          return n.message == QHC_NTF_IR_REFUSED || n.message == QHC_NTF_DISCONNECTED ||
                 std::find(wanted.begin(), wanted.end(), n.message) != wanted.end();
        },
        deadline);
    if (!note) return {};
    if (note->message == kNoteLinkTimeout) return {Outcome::LinkTimeout, *note};
    if (note->message == QHC_NTF_DISCONNECTED) return {Outcome::LinkClosed, *note};
    return {Outcome::Answered, *note};
  }

  static Result IrRefused(const std::string& what, const Note& refusal) {
    return {kExitRequest,
            what + ": refused by the device (wOptRtn " + Hex(u16(refusal.lParam)) + ")"};
  }

  // Writes one item and waits for `done` or for the device's refusal of it.
  Result WriteIr(const std::string& what, const TIrinstructItem& item, u32 done) {
    Library& lib = m_client.Lib();
    if (!m_client.Connected())
      return {kExitRequest, what + ": " + OutcomeText(Outcome::LinkClosed)};
    const u64 from = lib.Mark();
    m_cfg.SetIrInstruct(item);
    const IrAnswer a = AwaitIr(from, {done}, Clock::now() + m_inv.timeout);
    if (a.Refused()) return IrRefused(what, a.note);
    if (a.outcome != Outcome::Answered) return {kExitRequest, what + ": " + Why(a.outcome)};
    return {};
  }

  Result IrList() {
    TIrinstruct table;
    QHC_TRY(ReadIr(&table));
    Json all = Json::array();
    std::string text;
    for (int slot = 0; slot < QHC_IR_SLOTS; ++slot) {
      const Json one = IrSlotJson(table, slot);
      all.push_back(one);
      text += std::to_string(slot) + "  " +
              (one["used"].get<bool>() ? TerminalText(one["name"].get<std::string>()) : "(free)") +
              "\n";
    }
    if (m_inv.json) text = DumpJson(all);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
  }

  // As the page's study: the study item, then a tick item every second while the device reports
  // progress; the 11th second cancels the learning on the device.
  Result IrLearn() {
    const std::string what = "ir learn";
    const int slot = IrSlotOf(m_inv.command[2]);
    const std::string& name = m_inv.command[3];
    TIrinstruct table;
    QHC_TRY(ReadIr(&table));
    if (const char* refused = rules::CheckIrName(table, slot, name))
      return InputError(what, refused);
    if (!m_client.Connected())
      return {kExitRequest, what + ": " + OutcomeText(Outcome::LinkClosed)};
    Library& lib = m_client.Lib();
    u64 from = lib.Mark();
    m_cfg.SetIrInstruct(rules::IrStudyItem(table, slot, name));
    auto tick = Clock::now() + kIrTick;
    for (int ticks = 0;;) {
      const IrAnswer a = AwaitIr(from, {QHC_NTF_IR_LEARNING}, tick);
      if (a.outcome == Outcome::LinkTimeout) {
        from = a.note.seq + 1;  // an unanswered tick is followed by the next one, as on the page
        continue;
      }
      if (a.outcome == Outcome::NoAnswer) {
        if (++ticks <= kIrStudyTicks) {
          m_cfg.SetIrInstruct(rules::IrStudyTickItem());
          tick += kIrTick;
          continue;
        }
        const u64 cancel = lib.Mark();
        m_cfg.SetIrInstruct(rules::IrStudyTimeoutItem());
        // Waits for the device to take the cancel before the connection goes.
        AwaitIr(cancel, {QHC_NTF_INFRARED, QHC_NTF_IR_LEARNING}, Clock::now() + m_inv.timeout);
        return {kExitRequest, what + ": " + kIrLearnFailedText};
      }
      if (a.outcome == Outcome::LinkClosed)
        return {kExitRequest, what + ": " + OutcomeText(a.outcome)};
      from = a.note.seq + 1;
      if (a.Refused()) {
        // wOptRtn 0: the device gave up learning by itself.
        if (a.note.lParam == 0) return {kExitRequest, what + ": " + kIrLearnFailedText};
        return IrRefused(what, a.note);
      }
      if (a.note.wParam == 1) break;  // learned
      if (m_inv.json)
        std::printf("%s\n", Json{{"learning", slot}}.dump().c_str());
      else
        std::printf("learning slot %d ...\n", slot);
      std::fflush(stdout);
    }
    TIrinstruct now{};
    const Result reread = ReadIr(&now);
    if (reread.code) return {reread.code, "learned, but " + reread.error};
    if (m_inv.json)
      Emit(IrSlotJson(now, slot));
    else
      Say("learned slot " + std::to_string(slot) + ": " +
          IrSlotJson(now, slot)["name"].get<std::string>());
    return {};
  }

  Result IrRename() {
    const std::string what = "ir rename";
    const int slot = IrSlotOf(m_inv.command[2]);
    const std::string& name = m_inv.command[3];
    TIrinstruct table;
    QHC_TRY(ReadIr(&table));
    if (const char* refused = rules::CheckIrName(table, slot, name))
      return InputError(what, refused);
    QHC_TRY(RequireUsed(what, table, slot));
    if (rules::IrNameUnchanged(table, slot, name)) return Saved({}, IrSlotJson(table, slot), false);
    QHC_TRY(WriteIr(what, rules::IrSaveItem(table, slot, name), QHC_NTF_IR_SAVED));
    TIrinstruct now{};
    const Result r = ReadIr(&now);
    return Saved(r, IrSlotJson(now, slot), true);
  }

  Result IrDelete() {
    const std::string what = "ir delete";
    TIrinstruct table;
    QHC_TRY(ReadIr(&table));
    std::vector<int> slots;
    for (size_t i = 2; i < m_inv.command.size(); ++i) {
      const int slot = IrSlotOf(m_inv.command[i]);
      QHC_TRY(RequireUsed(what, table, slot));
      if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
    }
    Json deleted = Json::array();
    for (const int slot : slots) {
      QHC_TRY(WriteIr(what + " " + std::to_string(slot), rules::IrDeleteItem(table, slot),
                      QHC_NTF_IR_SAVED));
      deleted.push_back(slot);
      Say("deleted slot " + std::to_string(slot));
    }
    if (m_inv.json) Emit(Json{{"deleted", deleted}});
    return {};
  }

  Result IrSend() {
    const std::string what = "ir send";
    const int slot = IrSlotOf(m_inv.command[2]);
    const int emitters = *EmitterChoice(*m_inv.emitter);
    TIrinstruct table;
    QHC_TRY(ReadIr(&table));
    QHC_TRY(RequireUsed(what, table, slot));
    QHC_TRY(WriteIr(what, *rules::IrSendItem(table, slot, emitters), QHC_NTF_IR_SENT));
    Say("sent slot " + std::to_string(slot) + " on emitter " + *m_inv.emitter);
    if (m_inv.json) Emit(Json{{"sent", slot}, {"emitter", *m_inv.emitter}});
    return {};
  }

  // ---- firmware upgrade ----

  // Ends the TFTP server however the upgrade ends.
  struct TftpServer {
    CQhcSysCtrl& sys;
    bool running = false;
    ~TftpServer() {
      if (running) sys.StopTftpServer();
    }
  };

  static Result StepFailed(const std::string& what, const Reply& r, std::chrono::milliseconds waited) {
    if (!r.Answered()) return {kExitRequest, "upgrade: " + what + ": " + NoAnswerText(r.outcome, waited)};
    return {kExitRequest, "upgrade: " + what + ": refused by the device (wOptRtn " + Hex(u16(r.lParam)) + ")"};
  }

  Result Upgrade() {
    const std::string file = fs::absolute(m_inv.command[1]).lexically_normal().string();
    // Under --tftp-shared FILE is the fleet job's private copy, the bytes its server serves.
    u32 size = u32(fs::file_size(file));
    const u16 tftpPort = m_inv.tftpPort ? u16(*Unsigned(*m_inv.tftpPort, 65535)) : kTftpDefaultPort;
    std::string address;
    if (m_inv.tftpAddress) {
      address = *m_inv.tftpAddress;
    } else if (const auto local = LocalAddressTowards(m_inv.ip, m_inv.port)) {
      address = *local;
    } else {
      return {kExitLocal, "upgrade: cannot tell the local address towards " + m_inv.ip + "; give --tftp-address"};
    }
    const std::string where = address + ":" + std::to_string(tftpPort);

    TQH250BrdInfo board;
    bool newFormat = false;
    QHC_TRY(Board(&board, &newFormat));
    const std::string current = Text(board.SoftVersion, sizeof board.SoftVersion);

    CQhcSysCtrl& sys = m_client.Lib().Sys();
    TftpServer server{sys};  // its stop also removes the private copy
    std::string device;      // the one peer the server answers
    // A fleet job serves one file to many devices from one server of its own.
    if (!m_inv.tftpShared) {
      // Listening only where the device is told to fetch from.
      qhcsearch::SetTftpProgramArgs({"--address", address, "--port", std::to_string(tftpPort)});
      if (!sys.StartTftpServer()) return {kExitLocal, "upgrade: the TFTP server could not be started (" + qhcsearch::TftpProgramPath() + ")"};
      server.running = true;
      // The server sees a folder holding the firmware alone, and answers the device alone: the
      // file's own folder may be a home folder, the LAN may hold anyone.
      qhcsearch::RemoveTftpCopyOnSignals();
      qhcsearch::TftpCopy copy;
      std::string why;
      if (!qhcsearch::MakeTftpCopy(file, kFirmwareName, &copy, &why)) return {kExitLocal, "upgrade: no private copy of " + file + " to serve: " + why};
      size = u32(copy.size);
      device = AddrToText(AddrFromText(m_inv.ip.c_str()));
      if (!sys.AllowTftpPeer(device.c_str())) return {kExitLocal, "upgrade: the TFTP server did not take the device's address " + device};
      if (!sys.SetTftpRoot(copy.folder.c_str())) return {kExitLocal, "upgrade: the TFTP server did not take the folder " + copy.folder};
    }
    // The device tries once; it must find the server listening.
    Listening held = Listening::No;
    for (int i = 0; i < 40 && (held = UdpPortHeld(address, tftpPort)) == Listening::No; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (held == Listening::No)
      return {kExitLocal, "upgrade: the TFTP server is not listening on " + where + " (port 69 needs root or CAP_NET_BIND_SERVICE)"};
    if (!m_inv.tftpShared)
      Hint("serving a private copy of " + file + " (" + std::to_string(size) + " bytes) by TFTP on " + where + " to " + device + " only");

    TQH250UpdateInfo info{};
    info.dwTftpIP = AddrFromText(address.c_str());
    info.dwFileSize = size;
    std::strncpy(info.TargetName, kFirmwareTarget, sizeof info.TargetName - 1);
    std::strncpy(info.FileName, kFirmwareName, sizeof info.FileName - 1);
    Library& lib = m_client.Lib();
    if (!m_client.Connected()) return {kExitRequest, "upgrade: " + std::string(OutcomeText(Outcome::LinkClosed))};
    const u64 from = lib.Mark();
    m_cfg.TftpUpdateFirst(info);
    const Reply ack = m_client.Await(from, QHC_NTF_UPDATE_FIRST, QH250_EVT_TFTP_UPDATE_FIRST_ACK, Clock::now() + m_inv.timeout);
    if (!ack.Ok()) return StepFailed("first step", ack, m_inv.timeout);
    const Reply fetched = m_client.Await(from, QHC_NTF_UPDATE_FIRST_NOTIFY, 0, Clock::now() + kUpgradeStepWait);
    if (!fetched.Answered()) return StepFailed("fetching the file", fetched, kUpgradeStepWait);
    if (fetched.wParam == 0 && fetched.lParam == QHC_RTN_INCOMPLETE)
      return {kExitRequest, "upgrade: fetching the file: " + IncompleteText()};
    if (fetched.wParam != 1)
      return {kExitRequest, "upgrade: the device could not fetch or check " + std::string(kFirmwareName) + " from " + where +
                                " (wOptRtn " + Hex(u16(fetched.lParam)) + ")"};
    TQH250UpdateNotify notify{};
    m_cfg.GetUpdateNotify(&notify);
    // A close clears the cache: the version counts only when the link still stood after the copy.
    if (!m_client.Connected()) return {kExitRequest, "upgrade: " + std::string(OutcomeText(Outcome::LinkClosed))};
    const std::string version = Text(notify.Version, sizeof notify.Version);
    Say("current version: " + current);
    Say("fetched version: " + version);
    std::fflush(stdout);

    if (!m_inv.yes) {
      bool asked = false;
      const bool agreed = Confirm("install version " + version + " on " + m_inv.ip + "?", &asked);
      if (!asked)
        return {kExitUsage, "upgrade: the device fetched version " + version + "; no terminal to confirm the installation: repeat with --yes"};
      if (!agreed) return {kExitRequest, "upgrade: installation of version " + version + " cancelled"};
    }

    if (!m_client.Connected()) return {kExitRequest, "upgrade: " + std::string(OutcomeText(Outcome::LinkClosed))};
    const u64 second = lib.Mark();
    m_cfg.TftpUpdateSecond();
    const Reply done = m_client.Await(second, QHC_NTF_UPDATE_SECOND_NOTIFY, QH250_EVT_TFTP_UPDATE_SECOND_ACK,
                             Clock::now() + kUpgradeStepWait);
    if (!done.Answered()) return StepFailed("installing", done, kUpgradeStepWait);
    if (done.wParam != 1)
      return {kExitRequest, "upgrade: the device could not install version " + version + " (wOptRtn " + Hex(u16(done.lParam)) + ")"};
    if (server.running) sys.StopTftpServer();
    server.running = false;
    // The device may be restarting by itself already; then the order finds the link closed.
    if (m_client.Connected()) m_client.Ask(kReboot.ack, kReboot.notification, [&] { m_cfg.Reboot(); });
    Say("installed version " + version + "; the device restarts");
    if (m_inv.json) Emit(Json{{"upgrade", "ok"}, {"currentVersion", current}, {"version", version}, {"size", size}});
    return {};
  }

  // ---- configuration backup ----

  // The backup file's variant and the model it is made for follow the device's generation.
  Result BackupTarget(rules::BackupVariant* variant, std::string* model) {
    TQH250BrdInfo board;
    bool newFormat = false;
    QHC_TRY(Board(&board, &newFormat));
    *variant = newFormat ? rules::BackupVariant::kNew : rules::BackupVariant::kOld;
    *model = DeviceModelName(newFormat, board.wHardType);
    return {};
  }

  static const char* FormatName(rules::BackupVariant variant) {
    return variant == rules::BackupVariant::kNew ? "new" : "old";
  }

  Result Backup() {
    const std::string& file = m_inv.command[1];
    rules::BackupContent content;
    rules::BackupVariant variant{};
    QHC_TRY(BackupTarget(&variant, &content.model));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    content.time = rules::BackupTimeText(local);
    // Every value fresh from the device; one failed read and nothing is written.
    QHC_TRY(ReadNet(&content.net));
    if (variant == rules::BackupVariant::kOld) {
      QHC_TRY(ReadTable(&content.oldTable));
    } else {
      for (u32 i = 0; i < content.modes.size(); ++i) QHC_TRY(ReadMode(i, &content.modes[i]));
      TQH250WorkMode unused;
      QHC_TRY(ReadRadio(true, &content.radio, &unused));
      QHC_TRY(ReadUart(&content.uart));
      QHC_TRY(ReadIr(&content.infrared));
    }
    QHC_TRY(SaveBackup(file, content, variant));
    Say("saved the configuration of the " + content.model + " at " + m_inv.ip + " to " + file);
    if (m_inv.json) {
      Emit(Json{{"backup", "ok"}, {"file", file}, {"model", content.model},
                {"time", content.time}, {"format", FormatName(variant)}});
    }
    return {};
  }

  Result Restore() {
    const std::string& file = m_inv.command[1];
    rules::BackupVariant variant{};
    std::string model;
    QHC_TRY(BackupTarget(&variant, &model));
    rules::BackupContent content;
    QHC_TRY(LoadBackup(file, model, variant, &content));
    // Every read before the first write: a failing one leaves the device as it was.
    TQH250NetParam current;
    QHC_TRY(ReadNet(&current));
    TQH250WorkMode table{};
    if (variant == rules::BackupVariant::kOld) {
      TQH250WorkMode device;
      QHC_TRY(ReadTable(&device));
      table = rules::KeepUnstoredOldFields(device, content.oldTable);
    }
    // The change of the device's network identity is what a restore can cut it off by.
    const std::string change = "configuration of a " + content.model + " saved " + content.time +
                               "\n" + NetChangeText(current, content.net);
    std::fputs(change.c_str(), m_inv.json ? stderr : stdout);
    std::fflush(stdout);
    if (!m_inv.yes) {
      bool asked = false;
      const bool agreed = Confirm("restore " + file + " to " + m_inv.ip + "?", &asked);
      if (!asked)
        return {kExitUsage, "restore: no terminal to confirm the restore: repeat with --yes"};
      if (!agreed) return {kExitRequest, "restore: cancelled"};
    }

    QHC_TRY(Ask(kWriteNet, [&] { m_cfg.SetNetParam(content.net); }));
    if (variant == rules::BackupVariant::kOld) {
      QHC_TRY(Ask(kWriteTable, [&] { m_cfg.SetOldWorkMode(table); }));
    } else {
      for (const TQH250SigleMode& mode : content.modes) {
        Step step = kWriteMode;
        step.what = "writing work mode " + std::to_string(mode.Mode);
        QHC_TRY(Ask(step, [&] { m_cfg.SetWorkMode(mode); }));
      }
      QHC_TRY(Ask(kWriteRadio, [&] { m_cfg.SetRadioSet(content.radio); }));
      QHC_TRY(Ask(kWriteUart, [&] { m_cfg.SetUartSet(content.uart); }));
    }
    Say("restored " + file + " to " + m_inv.ip);
    const bool uart = variant == rules::BackupVariant::kNew;
    Hint(std::string("the device uses the new network") + (uart ? " and serial" : "") +
         " settings after a reboot ('qhc reboot')");
    if (m_inv.json) {
      Emit(Json{{"restore", "ok"}, {"file", file}, {"model", content.model},
                {"time", content.time}, {"format", FormatName(variant)},
                {"network", NetChangeJson(current, content.net)}});
    }
    return {};
  }

  // Confirmed with the login's password: the device checks its digest once more.
  Result FactoryReset() {
    const std::string what = "factory-reset";
    if (!m_inv.yes) {
      bool asked = false;
      const bool agreed =
          Confirm("reset " + m_inv.ip + " to its factory settings and password?", &asked);
      if (!asked)
        return {kExitUsage, what + ": no terminal to confirm the reset: repeat with --yes"};
      if (!agreed) return {kExitRequest, what + ": cancelled"};
    }
    TQH250LoginInfo info{};
    std::strncpy(info.UserName, m_inv.user.c_str(), sizeof info.UserName - 1);
    PasswordDigest(m_inv.password.c_str(), info.Password);
    const Reply r =
        m_client.Ask(QH250_EVT_RESTORE_ACK, QHC_NTF_RESTORE, [&] { m_cfg.Restore(info); });
    if (!r.Answered()) return {kExitRequest, what + ": " + Why(r.outcome)};
    if (r.wParam != 1) {
      const u16 code = u16(r.lParam);
      const char* why = code == QHC_RTN_BAD_PASSWORD ? "wrong password: the device refused"
                                                     : "the device refused";
      return {kExitRequest, what + ": " + why + " the reset (wOptRtn " + Hex(code) + ")"};
    }
    Say("factory settings restored; the device restarts");
    if (m_inv.json) Emit(Json{{"factory-reset", "ok"}});
    return {};
  }

  const Invocation& m_inv;
  Client m_client;
  CQhcConfigCtrl& m_cfg;
  bool m_defaultPassword = false;
};

std::span<const CommandDef> Command::Table() {
  static const CommandDef table[] = {
      {"login", 1, "log in and report the result", NoArguments, &Command::ReportLogin, true},
      {"get net|board|power|debug|radio|uart|ir|oldworkmode", 2, "", NoArguments, &Command::Get,
       false},
      {"get workmode N", 2, "work mode N (0..2) of a device with the new work-mode format",
       ModeArgument, &Command::Get, false},
      {"set net [--reboot]", 2,
       "with --ip-addr A --mask M --gateway G --mqtt-ip A --mqtt-port P,\n"
       "or a JSON object on standard input; fields left out keep the\n"
       "device's values. Checked as the tool's network page checks\n"
       "them: an empty --mqtt-ip is no server, an empty --mqtt-port 1883.\n"
       "The device takes them when it restarts: --reboot orders that\n"
       "(also with nothing to change); the output says whether it did",
       NoArguments, &Command::SetNet, false},
      {"set debug 0|1|on|off", 2, "", DebugArgument, &Command::SetDebug, false},
      {"set workmode|radio|uart", 2,
       "a JSON object on standard input, edited over the device's\n"
       "current record. set workmode: new-format devices need\n"
       "\"Mode\", the mode becomes the active one unless \"CurrMod\" says\n"
       "otherwise, ModeOperate and the result bytes are ignored;\n"
       "old-format devices take the table as 'get oldworkmode' shows it",
       NoArguments, &Command::SetRecord, false},
      {"run workmode N --power on|off", 2,
       "simulate a power-on or power-off of work mode N (0..2; a QH250-L\n"
       "has mode 0 only) as the working-mode page's Send does: the mode\n"
       "is read, checked as the page checks it, and written once a second\n"
       "until the device's final report. One line per report: \"intermediate\"\n"
       "or \"final\" and each used output's state (--json: one object per\n"
       "line with every result byte). --timeout S bounds the whole run\n"
       "(default 300); exit 5 when no final report came by then",
       RunWorkModeArguments, &Command::RunWorkMode, false},
      {"ir list", 2, "the ten infrared instruction slots: SLOT, name, used", NoArguments,
       &Command::IrList, false},
      {"ir learn SLOT NAME", 2,
       "teach the device an instruction into SLOT (0..9) under NAME\n"
       "(letters A-Z, a-z only, cut to 19; no other slot's name): one\n"
       "line per progress report until it is learned. Exit 5 when the\n"
       "device gives up, or after 11 s, when qhc cancels the learning",
       IrNameArguments, &Command::IrLearn, false},
      {"ir rename SLOT NAME", 2, "rename the instruction in SLOT, checked as for learn",
       IrNameArguments, &Command::IrRename, false},
      {"ir delete SLOT...", 2, "delete the instructions in the slots", IrSlotArguments,
       &Command::IrDelete, false},
      {"ir send SLOT --emitter 1|2|both", 2, "send the instruction in SLOT through the emitters",
       IrSendArguments, &Command::IrSend, false},
      {"passwd", 1, "new password from --new-password-env VAR or --new-password-file F",
       PasswdArguments, &Command::Passwd, true},
      {"reboot", 1, "", NoArguments, &Command::Reboot, false},
      {"upgrade FILE [--tftp-port P] [--tftp-address A] [--tftp-shared] [--yes]", 1,
       "firmware upgrade: FILE must be named qh250.bin (the name the\n"
       "device fetches); a private copy of it, alone in a folder of\n"
       "its own that goes when qhc ends, is served to the device only\n"
       "by the tftp program beside qhc (port 69 unless --tftp-port;\n"
       "port 69 needs root or CAP_NET_BIND_SERVICE) at --tftp-address,\n"
       "by default the local address towards the device (--tftp-shared:\n"
       "a server started elsewhere, such as a fleet job's, serves FILE\n"
       "there already). The device fetches the file and\n"
       "reports its version; qhc asks before it is installed (--yes:\n"
       "without asking; no terminal and no --yes: stop there)",
       UpgradeArguments, &Command::Upgrade, false},
      {"backup FILE", 1,
       "save the configuration in the Windows tool's file format: network,\n"
       "the three work modes (old devices: their table), radio, serial\n"
       "ports, infrared, read fresh from the device. FILE is replaced\n"
       "whole, or left as it was when a read fails",
       FileArgument, &Command::Backup, false},
      {"restore FILE [--yes]", 1,
       "send a backup file to a device of its model, checked whole first\n"
       "(a damaged file is refused and nothing sent); the infrared\n"
       "instructions are not restored. Shows the device's address, mask\n"
       "and gateway beside the file's and asks (--yes: without asking;\n"
       "no terminal and no --yes: stop there)",
       FileArgument, &Command::Restore, false},
      {"factory-reset [--yes]", 1,
       "restore the factory settings and password, confirmed with the\n"
       "device password (--password-env/--password-file); the device\n"
       "restarts. Asks unless --yes",
       NoArguments, &Command::FactoryReset, false},
  };
  return table;
}

#undef QHC_TRY

const CommandDef* FindCommand(const std::vector<std::string>& words) {
  for (const CommandDef& def : Command::Table()) {
    if (NameMatches(def, words)) return &def;
  }
  return nullptr;
}

bool TakesYes(const std::string& verb) {
  for (const CommandDef& def : Command::Table()) {
    const std::string_view synopsis = def.synopsis;
    if (Split(synopsis, ' ')[0] == verb && synopsis.find("[--yes]") != std::string_view::npos)
      return true;
  }
  return false;
}

// The commands whose synopsis offers --yes: "'upgrade', 'restore' and 'factory-reset'".
std::string YesCommands() {
  std::vector<std::string> names;
  for (const CommandDef& def : Command::Table()) {
    const std::string_view synopsis = def.synopsis;
    if (synopsis.find("[--yes]") != std::string_view::npos)
      names.push_back("'" + std::string(Split(synopsis, ' ')[0]) + "'");
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

// For a first word that starts commands but a second one that none has: what may follow it.
std::string UnknownCommand(const std::string& verb) {
  std::string choices;
  for (const CommandDef& def : Command::Table()) {
    const std::vector<std::string_view> words = Split(def.synopsis, ' ');
    if (def.nameWords < 2 || words[0] != verb) continue;
    const std::vector<std::string_view> second = Split(words[1], '|');
    for (const std::string_view choice : second) {
      choices += (choices.empty() ? "" : ", ") + std::string(choice);
      // The arguments are shown with a single choice only.
      if (second.size() == 1) {
        for (size_t i = 2; i < words.size(); ++i) choices += " " + std::string(words[i]);
      }
    }
  }
  if (choices.empty()) return "unknown command '" + verb + "'";
  return verb + ": expected one of " + choices;
}

}  // namespace

std::string FirmwareError(const std::string& path) {
  std::error_code ec;
  if (fs::path(path).filename() != kFirmwareName)
    return "upgrade: the device fetches \"" + std::string(kFirmwareName) + "\"; rename the firmware file to that name";
  if (!fs::is_regular_file(path, ec)) return "upgrade: " + path + " is no readable file";
  const auto size = fs::file_size(path, ec);
  if (ec || access(path.c_str(), R_OK) != 0) return "upgrade: " + path + " is no readable file";
  if (size == 0) return "upgrade: " + path + " is empty";
  if (size > 0xFFFFFFFFu) return "upgrade: " + path + " is larger than 4 GiB";
  return {};
}

bool Confirm(const std::string& question, bool* asked) {
  *asked = isatty(STDIN_FILENO) != 0;
  if (!*asked) return false;
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

std::string CheckCommand(const Invocation& inv) {
  const auto& w = inv.command;
  if (w.empty()) return "no command given";
  const std::string& verb = w[0];
  if (inv.reboot && !(w.size() == 2 && verb == "set" && w[1] == "net"))
    return "--reboot belongs to 'set net'";
  if (verb == "ipcheck") return CheckIpcheck(inv);
  if (verb == "fleet") return CheckFleet(inv);
  const bool setNet = w.size() == 2 && verb == "set" && w[1] == "net";
  const bool netFlags = inv.ipAddr || inv.mask || inv.gateway || inv.mqttIp || inv.mqttPort;
  if (netFlags && !setNet) return "--ip-addr, --mask, --gateway, --mqtt-ip and --mqtt-port belong to 'set net'";
  if (!inv.newPassword.empty() && verb != "passwd") return "a new password belongs to 'passwd'";
  if ((inv.range || inv.adapters || inv.searchPort || inv.seconds) && verb != "search")
    return "--range, --adapters, --search-port and --seconds belong to 'search'";
  if (inv.devices || inv.jobs || inv.start || inv.fleetSearch)
    return "--devices, --jobs, --start and --search belong to 'fleet'";
  if ((inv.tftpPort || inv.tftpAddress || inv.tftpShared) && verb != "upgrade")
    return "--tftp-port, --tftp-address and --tftp-shared belong to 'upgrade'";
  if (inv.yes && !TakesYes(verb)) return "--yes belongs to " + YesCommands();
  if (inv.power && !(w.size() >= 2 && verb == "run" && w[1] == "workmode"))
    return "--power belongs to 'run workmode'";
  if (inv.emitter && !(w.size() >= 2 && verb == "ir" && w[1] == "send"))
    return "--emitter belongs to 'ir send'";

  if (verb == "search") {
    if (w.size() != 1) return "'search' takes no arguments";
    return CheckSearchOptions(inv);
  }
  const CommandDef* def = FindCommand(w);
  if (def == nullptr) return UnknownCommand(verb);
  return def->check(*def, inv);
}

std::string CheckSearchOptions(const Invocation& inv) {
  if (inv.range && !SearchRange(*inv.range))
    return "--range: FIRST-LAST, two IPv4 addresses, FIRST not above LAST, at most " +
           std::to_string(qhcsearch::kMaxSweep) + " addresses";
  if (inv.adapters && qhcsearch::ParseAdapterList(*inv.adapters).empty())
    return "--adapters: a comma-separated list of interface names";
  if (inv.searchPort && (!Unsigned(*inv.searchPort, 65535) || *Unsigned(*inv.searchPort, 65535) == 0))
    return "--search-port: the port is 1..65535";
  if (inv.seconds && !Seconds(*inv.seconds, 600)) return "--seconds: seconds above 0, at most 600";
  return {};
}

std::string CommandsUsage() {
  constexpr size_t kColumn = 30;  // where the descriptions start
  std::string out;
  for (const CommandDef& def : Command::Table()) {
    const std::vector<std::string_view> lines = Split(def.help, '\n');
    std::string head = "  " + std::string(def.synopsis);
    size_t next = 0;
    if (!lines.empty() && head.size() < kColumn) {
      head.resize(kColumn, ' ');
      head += lines[next++];
    }
    out += head + "\n";
    for (; next < lines.size(); ++next)
      out += std::string(kColumn, ' ') + std::string(lines[next]) + "\n";
  }
  return out;
}

bool WantsJsonInput(const Invocation& inv) {
  const auto& w = inv.command;
  if (w.size() != 2 || w[0] != "set") return false;
  if (w[1] == "net") return !(inv.ipAddr || inv.mask || inv.gateway || inv.mqttIp || inv.mqttPort);
  return w[1] == "workmode" || w[1] == "radio" || w[1] == "uart";
}

Result RunCommand(const Invocation& inv) { return Command(inv).Run(*FindCommand(inv.command)); }

bool RefusedCredentials(int code, const std::string& reason) {
  if (code != kExitLogin) return false;
  for (const u16 refused : {QHC_RTN_BAD_USER, QHC_RTN_BAD_PASSWORD}) {
    if (reason.find(CredentialsRefusedMark(refused)) != std::string::npos) return true;
  }
  return false;
}

Result SearchDevices(const Invocation& inv, std::vector<TDevSearchInfo>* found) {
  Library& lib = Library::Get();
  CQhcSearchCtrl& search = lib.Search();
  search.ClearResults();
  if (inv.range) {
    const auto [first, last] = *SearchRange(*inv.range);
    search.SetSearchRange(1, first, last);
  }
  search.StartSearch();  // a sweep returns after its last probe
  if (qhcsearch::CurrentSearchAdapters().empty()) {
    return {kExitLocal, inv.adapters ? "search: none of the adapters " + *inv.adapters + " has an IPv4 address"
                                     : "search: no physical network adapter with an IPv4 address"};
  }
  std::this_thread::sleep_for(inv.seconds ? *Seconds(*inv.seconds, 600) : std::chrono::milliseconds(3000));
  search.GetResults(found);
  std::sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.dwIP < b.dwIP; });
  return {};
}

Result RunSearch(const Invocation& inv) {
  std::vector<TDevSearchInfo> found;
  if (Result r = SearchDevices(inv, &found); r.code) return r;
  Json all = Json::array();
  std::string text;
  for (const TDevSearchInfo& d : found) {
    const Json one{{"model", Text(d.ModelName, sizeof d.ModelName)},
                   {"address", AddrToText(htonl(d.dwIP))},
                   {"mac", MacToText(d.Mac)},
                   {"serial", Text(d.SerialNo, sizeof d.SerialNo)},
                   {"version", Text(d.SoftVersion, sizeof d.SoftVersion)},
                   {"ndt2", d.IsNdt2 != 0}};
    const auto field = [&](const char* key) {
      const std::string v = TerminalText(one[key].get<std::string>());
      return v.empty() ? std::string("-") : v;
    };
    char line[256];
    std::snprintf(line, sizeof line, "%-7s  %-15s  %s  %-10s  %s  %s\n", field("model").c_str(), field("address").c_str(),
                  field("mac").c_str(), field("serial").c_str(), field("version").c_str(), d.IsNdt2 ? "NDT2" : "NDT1");
    text += line;
    all.push_back(one);
  }
  if (inv.json) text = DumpJson(all);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (found.empty() && !inv.json) std::fprintf(stderr, "note: no device answered\n");
  // The JSON stays the plain array that scripts and 'qhc fleet --devices' read.
  CQhcSearchCtrl& search = Library::Get().Search();
  if (const u32 bound = search.MaxResults(); found.size() >= bound && search.DroppedResults() > 0) {
    std::fprintf(stderr,
                 "note: the device limit of %u was reached (%s); further devices are not listed\n",
                 bound, kSearchMaxDevicesVar);
  }
  return {};
}

}  // namespace qhc::cli
