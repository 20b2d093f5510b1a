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
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "qhccli/client.h"
#include "qhccli/devtext.h"
#include "qhccli/password.h"
#include "qhccli/render.h"
#include "qhclib/tcplink.h"
#include "qhcrules/login.h"
#include "qhcrules/network.h"
#include "qhcrules/password.h"
#include "qhcrules/workmode.h"
#include "qhcsearch/search.h"
#include "qhcsearch/tftp_launcher.h"

namespace qhc::cli {

namespace {

std::string Hex(u16 v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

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

// The address this host uses towards `device`: connecting a UDP socket only picks the route.
std::optional<std::string> LocalAddressTowards(const std::string& device, u16 port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = AddrFromText(device.c_str());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  close(fd);
  if (!ok || local.sin_addr.s_addr == 0) return std::nullopt;
  return AddrToText(local.sin_addr.s_addr);
}

enum class Listening { Yes, No, Unknown };

// Whether something holds the UDP port: our own bind fails with "in use" exactly then.
Listening UdpPortHeld(const std::string& address, u16 port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Listening::Unknown;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = AddrFromText(address.c_str());
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  const int error = errno;
  close(fd);
  if (rc == 0) return Listening::No;
  return error == EADDRINUSE ? Listening::Yes : Listening::Unknown;
}

std::string Text(const char* field, size_t size) { return DeviceTextToUtf8(field, size); }

std::string MacText(const u8* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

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
const Step kReadPower{"reading the power values", QH250_EVT_GET_POWER_ACK, QHC_NTF_POWER, Answer::Plain};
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

class Command {
 public:
  explicit Command(const Invocation& inv) : m_inv(inv), m_client(inv.timeout), m_cfg(m_client.Config()) {}

  Result Run() {
    const u8 connected = m_client.Connect(m_inv.ip, m_inv.port);
    if (connected != 0) {
      const u32 ms = CQhcTcpLink::Instance().GetTiming().connectTimeoutMs;
      const std::string why = connected == 104 ? "no socket could be created"
                                               : "refused, or no answer within " + std::to_string(ms / 1000) + " s";
      return {kExitConnect, "cannot connect to " + m_inv.ip + ":" + std::to_string(m_inv.port) + " (" + why + ")"};
    }
    bool defaultPassword = false;
    QHC_TRY(Login(&defaultPassword));
    const std::string& verb = m_inv.command[0];
    if (verb == "login") return ReportLogin(defaultPassword);
    if (defaultPassword && verb != "passwd") {
      return {kExitLogin, "the device still uses its default password: change it first with 'qhc passwd' (wOptRtn " +
                              Hex(QHC_RTN_DEFAULT_PASSWORD) + ")"};
    }
    if (verb == "passwd") return Passwd();
    if (verb == "reboot") return Reboot();
    if (verb == "upgrade") return Upgrade();
    if (verb == "get") return Get(m_inv.command[1]);
    return Set(m_inv.command[1]);
  }

 private:
  // ---- plumbing ----

  Result Ask(const Step& step, const std::function<void()>& send,
             const std::function<bool(const Note&)>& match = nullptr) {
    const Reply r = m_client.Ask(step.ack, step.notification, send, match);
    if (!r.Answered()) return {kExitRequest, step.what + ": " + OutcomeText(r.outcome)};
    if (step.answer != Answer::Plain && r.wParam != 1) {
      std::string error = step.what + ": refused by the device";
      if (step.answer == Answer::OkAndRtn) error += " (wOptRtn " + Hex(u16(r.lParam)) + ")";
      return {kExitRequest, error};
    }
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

  void Say(const std::string& line) {
    if (!m_inv.json) std::printf("%s\n", line.c_str());
  }

  static void Hint(const std::string& line) { std::fprintf(stderr, "note: %s\n", line.c_str()); }

  static Result InputError(const std::string& what, const std::string& error) {
    return {kExitUsage, what + ": " + error};
  }

  // ---- login ----

  Result Login(bool* defaultPassword) {
    const LoginReply r = m_client.Login(m_inv.user, m_inv.password);
    // The link's own time-out line is the device's "no answer".
    const u16 code = r.outcome == Outcome::LinkTimeout ? QHC_RTN_NO_ANSWER : r.optRtn;
    if (r.outcome != Outcome::Answered && r.outcome != Outcome::LinkTimeout)
      return {kExitRequest, std::string("login: ") + OutcomeText(r.outcome)};
    const rules::LoginOutcome outcome = rules::DescribeLogin(code, r.tryCount);
    *defaultPassword = outcome.defaultPassword;
    if (outcome.loggedIn) return {};
    std::string detail = "wOptRtn " + Hex(code);
    if (code == QHC_RTN_BAD_USER || code == QHC_RTN_BAD_PASSWORD)
      detail += ", " + std::to_string(r.tryCount) + " of " + std::to_string(rules::kMaxLoginTries) + " attempts used";
    return {code == QHC_RTN_NO_ANSWER ? kExitRequest : kExitLogin, outcome.english + " (" + detail + ")"};
  }

  Result ReportLogin(bool defaultPassword) {
    TQhcMsgHead head{};
    m_client.Lib().Sys().GetLoginRsp(&head);
    if (m_inv.json) {
      Json out = Json::object();
      out["login"] = "ok";
      out["wOptRtn"] = head.wOptRtn;
      out["wTryCount"] = head.wTryCount;
      out["defaultPassword"] = defaultPassword;
      Emit(out);
    } else {
      Say("login ok: " + m_inv.user + "@" + m_inv.ip + ":" + std::to_string(m_inv.port));
    }
    if (defaultPassword) {
      std::fprintf(stderr, "warning: the device still uses its default password; change it with 'qhc passwd' (wOptRtn %s)\n",
                   Hex(QHC_RTN_DEFAULT_PASSWORD).c_str());
    }
    return {};
  }

  // ---- reading ----

  Result Board(TQH250BrdInfo* board, bool* newFormat) {
    const Reply r = m_client.ReadBoard(board, newFormat);
    if (!r.Answered()) return {kExitRequest, kReadBoard.what + ": " + OutcomeText(r.outcome)};
    if (r.wParam != 1) return {kExitRequest, kReadBoard.what + ": refused by the device (wOptRtn " + Hex(u16(r.lParam)) + ")"};
    return {};
  }

  Result ReadNet(TQH250NetParam* net) {
    QHC_TRY(Ask(kReadNet, [&] { m_cfg.QueryNetParam(); }));
    m_cfg.GetNetParam(net);
    return {};
  }
  Result ReadDebug(u8* value) {
    QHC_TRY(Ask(kReadDebug, [&] { m_cfg.QueryDebugMode(); }));
    m_cfg.GetDebugMode(value);
    return {};
  }
  Result ReadUart(TQH250UartSet* uart) {
    QHC_TRY(Ask(kReadUart, [&] { m_cfg.QueryUartSet(); }));
    m_cfg.GetUartSet(uart);
    return {};
  }
  Result ReadMode(u32 index, TQH250SigleMode* mode) {
    Step step = kReadMode;
    step.what = "reading work mode " + std::to_string(index);
    // The notification of a new-format answer carries the mode it belongs to.
    QHC_TRY(Ask(step, [&] { m_cfg.QueryWorkMode(index); }, [&](const Note& n) { return n.lParam == index; }));
    *mode = TQH250SigleMode{};
    mode->Mode = index;
    m_cfg.GetWorkMode(mode);
    return {};
  }
  Result ReadTable(TQH250WorkMode* table) {
    QHC_TRY(Ask(kReadTable, [&] { m_cfg.QueryOldWorkMode(); }));
    m_cfg.GetOldWorkMode(table);
    return {};
  }
  Result ReadRadio(bool newFormat, TQH250RadioSet* radio, TQH250WorkMode* table) {
    if (!newFormat) {
      QHC_TRY(ReadTable(table));
      *radio = RadioOfTable(*table);
      return {};
    }
    QHC_TRY(Ask(kReadRadio, [&] { m_cfg.QueryRadioSet(); }));
    m_cfg.GetRadioSet(radio);
    return {};
  }

  Result Get(const std::string& what) {
    if (what == "net") {
      TQH250NetParam net;
      QHC_TRY(ReadNet(&net));
      Emit(ToJson(net));
    } else if (what == "board") {
      TQH250BrdInfo board;
      bool newFormat = false;
      QHC_TRY(Board(&board, &newFormat));
      Emit(ToJson(board));
      Say(std::string("work-mode format: ") + (newFormat ? "new" : "old"));
    } else if (what == "power") {
      QHC_TRY(Ask(kReadPower, [&] { m_cfg.QueryPower(); }));
      TQH250Power power;
      m_cfg.GetPower(&power);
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
      QHC_TRY(Ask(kReadIr, [&] { m_cfg.QueryIrInstruct(); }));
      TIrinstruct ir;
      m_cfg.GetIrInstruct(&ir);
      Emit(ToJson(ir));
    } else if (what == "workmode") {
      QHC_TRY(RequireFormat(true, "get workmode", "get oldworkmode"));
      TQH250SigleMode mode;
      QHC_TRY(ReadMode(*Unsigned(m_inv.command[2], 2), &mode));
      Emit(ToJson(mode));
    } else {  // oldworkmode
      QHC_TRY(RequireFormat(false, "get oldworkmode", "get workmode N"));
      TQH250WorkMode table;
      QHC_TRY(ReadTable(&table));
      Emit(ToJson(table));
    }
    return {};
  }

  Result RequireFormat(bool wantNew, const std::string& command, const std::string& instead) {
    TQH250BrdInfo board;
    bool newFormat = false;
    QHC_TRY(Board(&board, &newFormat));
    if (newFormat == wantNew) return {};
    char version[sizeof board.SoftVersion + 1] = {};
    std::memcpy(version, board.SoftVersion, sizeof board.SoftVersion);
    return {kExitUsage, command + ": the device (version \"" + version + "\") speaks the " +
                            (newFormat ? "new" : "old") + " work-mode format; use '" + instead + "'"};
  }

  // ---- writing ----

  // After a write: the values as the device reports them now.
  Result Saved(const Result& reread, const Json& value, bool changed) {
    if (reread.code) return {reread.code, "saved, but " + reread.error};
    Emit(value, changed ? "saved; the device now reports:" : "nothing to change; the device reports:");
    return {};
  }

  Result Set(const std::string& what) {
    if (what == "net") return SetNet();
    if (what == "debug") return SetDebug();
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
    if (!next.changed) return Saved({}, ToJson(current), false);
    QHC_TRY(Ask(kWriteNet, [&] { m_cfg.SetNetParam(next.record); }));
    TQH250NetParam now{};
    const Result r = ReadNet(&now);
    Hint("the device uses new network settings after a reboot ('qhc reboot')");
    return Saved(r, ToJson(now), true);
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
    TQH250SigleMode current;
    QHC_TRY(ReadMode(index, &current));
    TQH250SigleMode next = current;
    if (!FromJson(in, next, &error)) return InputError("set workmode", error);
    // Saving a mode makes it the active one unless the input says otherwise.
    if (!in.contains("CurrMod")) next.CurrMod = index;
    // What the working-mode page refuses when it shows this record and saves it, in its words.
    const rules::WorkModeLayout layout =
        board.wHardType != 0 ? rules::WorkModeLayout::QH250 : rules::WorkModeLayout::QH250L;
    const rules::WorkModeComposition page =
        rules::ComposeWorkMode(rules::WorkModeFieldsOf(next), layout, rules::WorkModeUse::Save);
    if (page.error != nullptr) return InputError("set workmode", page.error);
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

  // ---- firmware upgrade ----

  // Ends the TFTP server however the upgrade ends.
  struct TftpServer {
    CQhcSysCtrl& sys;
    bool running = false;
    ~TftpServer() {
      if (running) sys.StopTftpServer();
    }
  };

  static Result StepFailed(const std::string& what, const Reply& r) {
    if (!r.Answered()) return {kExitRequest, "upgrade: " + what + ": " + OutcomeText(r.outcome)};
    return {kExitRequest, "upgrade: " + what + ": refused by the device (wOptRtn " + Hex(u16(r.lParam)) + ")"};
  }

  // Asks on the terminal; false without one.
  static bool Confirm(const std::string& question, bool* asked) {
    *asked = isatty(STDIN_FILENO) != 0;
    if (!*asked) return false;
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
  }

  Result Upgrade() {
    const std::string file = fs::absolute(m_inv.command[1]).lexically_normal().string();
    const std::string folder = fs::path(file).parent_path().string();
    const u32 size = u32(fs::file_size(file));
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

    // Listening only where the device is told to fetch from.
    qhcsearch::SetTftpProgramArgs({"--address", address, "--port", std::to_string(tftpPort)});
    CQhcSysCtrl& sys = m_client.Lib().Sys();
    TftpServer server{sys};
    if (!sys.StartTftpServer()) return {kExitLocal, "upgrade: the TFTP server could not be started (" + qhcsearch::TftpProgramPath() + ")"};
    server.running = true;
    if (!sys.SetTftpRoot(folder.c_str())) return {kExitLocal, "upgrade: the TFTP server did not take the folder " + folder};
    // The device tries once; it must find the server listening.
    Listening held = Listening::No;
    for (int i = 0; i < 40 && (held = UdpPortHeld(address, tftpPort)) == Listening::No; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (held == Listening::No)
      return {kExitLocal, "upgrade: the TFTP server is not listening on " + where + " (port 69 needs root or CAP_NET_BIND_SERVICE)"};
    Hint("serving " + file + " (" + std::to_string(size) + " bytes) by TFTP on " + where);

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
    if (!ack.Ok()) return StepFailed("first step", ack);
    const Reply fetched = m_client.Await(from, QHC_NTF_UPDATE_FIRST_NOTIFY, 0, Clock::now() + kUpgradeStepWait);
    if (!fetched.Answered()) return StepFailed("fetching the file", fetched);
    if (fetched.wParam != 1)
      return {kExitRequest, "upgrade: the device could not fetch or check " + std::string(kFirmwareName) + " from " + where +
                                " (wOptRtn " + Hex(u16(fetched.lParam)) + ")"};
    TQH250UpdateNotify notify{};
    m_cfg.GetUpdateNotify(&notify);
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
    if (!done.Answered()) return StepFailed("installing", done);
    if (done.wParam != 1)
      return {kExitRequest, "upgrade: the device could not install version " + version + " (wOptRtn " + Hex(u16(done.lParam)) + ")"};
    sys.StopTftpServer();
    server.running = false;
    // The device may be restarting by itself already; then the order finds the link closed.
    if (m_client.Connected()) m_client.Ask(kReboot.ack, kReboot.notification, [&] { m_cfg.Reboot(); });
    Say("installed version " + version + "; the device restarts");
    if (m_inv.json) Emit(Json{{"upgrade", "ok"}, {"currentVersion", current}, {"version", version}, {"size", size}});
    return {};
  }

  const Invocation& m_inv;
  Client m_client;
  CQhcConfigCtrl& m_cfg;
};

#undef QHC_TRY

}  // namespace

std::string CheckCommand(const Invocation& inv) {
  const auto& w = inv.command;
  if (w.empty()) return "no command given";
  const std::string& verb = w[0];
  if (verb == "ipcheck") return CheckIpcheck(inv);
  const bool setNet = w.size() == 2 && verb == "set" && w[1] == "net";
  const bool netFlags = inv.ipAddr || inv.mask || inv.gateway || inv.mqttIp || inv.mqttPort;
  if (netFlags && !setNet) return "--ip-addr, --mask, --gateway, --mqtt-ip and --mqtt-port belong to 'set net'";
  if (!inv.newPassword.empty() && verb != "passwd") return "a new password belongs to 'passwd'";
  if ((inv.range || inv.adapters || inv.searchPort || inv.seconds) && verb != "search")
    return "--range, --adapters, --search-port and --seconds belong to 'search'";
  if ((inv.tftpPort || inv.tftpAddress || inv.yes) && verb != "upgrade")
    return "--tftp-port, --tftp-address and --yes belong to 'upgrade'";

  if (verb == "search") {
    if (w.size() != 1) return "'search' takes no arguments";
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
  if (verb == "upgrade") {
    if (w.size() != 2) return "upgrade: give the firmware file: upgrade FILE";
    if (inv.tftpPort && (!Unsigned(*inv.tftpPort, 65535) || *Unsigned(*inv.tftpPort, 65535) == 0))
      return "--tftp-port: the port is 1..65535";
    if (inv.tftpAddress && !IsAddress(*inv.tftpAddress, false))
      return "--tftp-address: \"" + *inv.tftpAddress + "\" is no IPv4 address other than 0.0.0.0";
    return FirmwareError(w[1]);
  }

  if (verb == "login" || verb == "reboot") {
    if (w.size() != 1) return "'" + verb + "' takes no arguments";
    return {};
  }
  if (verb == "passwd") {
    if (w.size() != 1) return "'passwd' takes no arguments";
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
  if (verb == "get") {
    if (w.size() == 3 && w[1] == "workmode") {
      if (!Unsigned(w[2], 2)) return "get workmode: the mode is 0, 1 or 2";
      return {};
    }
    static const char* const targets[] = {"net", "board", "power", "debug", "radio", "uart", "ir", "oldworkmode"};
    for (const char* t : targets) {
      if (w.size() == 2 && w[1] == t) return {};
    }
    return "get: expected one of net, board, power, debug, radio, uart, ir, workmode N, oldworkmode";
  }
  if (verb == "set") {
    if (w.size() == 3 && w[1] == "debug") {
      if (!DebugValue(w[2])) return "set debug: the value is 0, 1, on or off";
      return {};
    }
    // The fields of 'set net' are checked against the device's record once it is read.
    if (setNet) return {};
    if (w.size() == 2 && (w[1] == "workmode" || w[1] == "radio" || w[1] == "uart")) return {};
    return "set: expected one of net, debug V, workmode, radio, uart";
  }
  return "unknown command '" + verb + "'";
}

bool WantsJsonInput(const Invocation& inv) {
  const auto& w = inv.command;
  if (w.size() != 2 || w[0] != "set") return false;
  if (w[1] == "net") return !(inv.ipAddr || inv.mask || inv.gateway || inv.mqttIp || inv.mqttPort);
  return w[1] == "workmode" || w[1] == "radio" || w[1] == "uart";
}

Result RunCommand(const Invocation& inv) { return Command(inv).Run(); }

Result RunSearch(const Invocation& inv) {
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
  std::vector<TDevSearchInfo> found;
  search.GetResults(&found);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.dwIP < b.dwIP; });

  Json all = Json::array();
  std::string text;
  for (const TDevSearchInfo& d : found) {
    const Json one{{"model", Text(d.ModelName, sizeof d.ModelName)},
                   {"address", AddrToText(htonl(d.dwIP))},
                   {"mac", MacText(d.Mac)},
                   {"serial", Text(d.SerialNo, sizeof d.SerialNo)},
                   {"version", Text(d.SoftVersion, sizeof d.SoftVersion)},
                   {"ndt2", d.IsNdt2 != 0}};
    const auto field = [&](const char* key) {
      const std::string v = one[key].get<std::string>();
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
  return {};
}

}  // namespace qhc::cli
