#include "commands.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>

#include "qhccli/client.h"
#include "qhccli/password.h"
#include "qhccli/render.h"
#include "qhclib/tcplink.h"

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
    const std::string noAnswer = "login: no answer from the device (wOptRtn " + Hex(QHC_RTN_NO_ANSWER) + ")";
    if (r.outcome == Outcome::LinkTimeout) return {kExitRequest, noAnswer};
    if (!(r.outcome == Outcome::Answered)) return {kExitRequest, std::string("login: ") + OutcomeText(r.outcome)};
    const std::string code = "wOptRtn " + Hex(r.optRtn);
    switch (r.optRtn) {
      case QHC_RTN_OK: return {};
      case QHC_RTN_DEFAULT_PASSWORD: *defaultPassword = true; return {};
      case QHC_RTN_BAD_USER:
      case QHC_RTN_BAD_PASSWORD: {
        const std::string what = r.optRtn == QHC_RTN_BAD_USER ? "wrong user name" : "wrong password";
        const std::string tries = std::to_string(r.tryCount) + " of " + std::to_string(QHC_MAX_TRIES) + " attempts used";
        if (r.tryCount >= QHC_MAX_TRIES)
          return {kExitLogin, "login refused: " + what + ", the account is now locked (" + code + ", " + tries + ")"};
        return {kExitLogin, "login refused: " + what + " (" + code + ", " + tries + ")"};
      }
      case QHC_RTN_LOCKED: return {kExitLogin, "login refused: the account is locked, try again later (" + code + ")"};
      case QHC_RTN_NO_ANSWER: return {kExitRequest, noAnswer};
      default: return {kExitLogin, "login refused (" + code + ")"};
    }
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
    TQH250NetParam next = current;
    if (m_inv.input) {
      std::string error;
      if (!FromJson(*m_inv.input, next, &error)) return InputError("set net", error);
    } else {
      if (m_inv.ipAddr) next.dwIP = AddrFromText(m_inv.ipAddr->c_str());
      if (m_inv.mask) next.dwSubMask = AddrFromText(m_inv.mask->c_str());
      if (m_inv.gateway) next.dwGateway = AddrFromText(m_inv.gateway->c_str());
      if (m_inv.mqttIp) next.dwMqttIP = AddrFromText(m_inv.mqttIp->c_str());
      if (m_inv.mqttPort) next.MqttPort = u16(*Unsigned(*m_inv.mqttPort, 65535));
    }
    // The device needs its own address, mask and gateway.
    const std::pair<const char*, u32 TQH250NetParam::*> required[] = {
        {"dwIP", &TQH250NetParam::dwIP}, {"dwSubMask", &TQH250NetParam::dwSubMask}, {"dwGateway", &TQH250NetParam::dwGateway}};
    for (const auto& [name, field] : required) {
      if (next.*field == 0 && current.*field != 0) return InputError("set net", std::string(name) + ": may not be 0.0.0.0");
    }
    if (Same(next, current)) return Saved({}, ToJson(current), false);
    QHC_TRY(Ask(kWriteNet, [&] { m_cfg.SetNetParam(next); }));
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
    error = CheckWorkMode(next);
    if (!error.empty()) return InputError("set workmode", error);
    if (next.CurrMod == current.CurrMod && Same(next.FuncMod, current.FuncMod))
      return Saved({}, ToJson(current), false);
    // A save: the operation code the device stores a mode with, no result bytes.
    TQH250SigleMode request{};
    request.Mode = index;
    request.ModeOperate = 1;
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
  const bool setNet = w.size() == 2 && verb == "set" && w[1] == "net";
  const bool netFlags = inv.ipAddr || inv.mask || inv.gateway || inv.mqttIp || inv.mqttPort;
  if (netFlags && !setNet) return "--ip-addr, --mask, --gateway, --mqtt-ip and --mqtt-port belong to 'set net'";
  if (!inv.newPassword.empty() && verb != "passwd") return "a new password belongs to 'passwd'";

  if (verb == "login" || verb == "reboot") {
    if (w.size() != 1) return "'" + verb + "' takes no arguments";
    return {};
  }
  if (verb == "passwd") {
    if (w.size() != 1) return "'passwd' takes no arguments";
    if (inv.newPassword.empty()) return "passwd: give the new password with --new-password-env VAR or --new-password-file F";
    if (inv.newPassword.size() > kMaxPasswordBytes)
      return "passwd: the new password may have at most " + std::to_string(kMaxPasswordBytes) + " bytes";
    if (inv.newPassword == inv.password) return "passwd: the new password equals the current one";
    switch (RatePassword(inv.newPassword)) {
      case PasswordRating::TooShort: return "passwd: the new password needs at least 8 characters";
      case PasswordRating::Unacceptable:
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
    if (setNet) {
      const std::pair<const char*, const std::optional<std::string>*> addresses[] = {
          {"--ip-addr", &inv.ipAddr}, {"--mask", &inv.mask}, {"--gateway", &inv.gateway}};
      for (const auto& [flag, value] : addresses) {
        if (*value && !IsAddress(**value, false)) return std::string(flag) + ": \"" + **value + "\" is no IPv4 address other than 0.0.0.0";
      }
      if (inv.mqttIp && !IsAddress(*inv.mqttIp, true)) return "--mqtt-ip: \"" + *inv.mqttIp + "\" is no IPv4 address";
      if (inv.mqttPort && (!Unsigned(*inv.mqttPort, 65535) || *Unsigned(*inv.mqttPort, 65535) == 0))
        return "--mqtt-port: the port is 1..65535";
      return {};
    }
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

}  // namespace qhc::cli
