#include "qhccli/json_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "qhccli/devtext.h"
#include "qhcrules/serial.h"
#include "qhcrules/workmode.h"

namespace qhc::cli {

namespace {

template <class S, class T>
concept Is = std::same_as<std::remove_const_t<S>, T>;

template <class T>
constexpr u64 Max() {
  return std::numeric_limits<std::remove_const_t<T>>::max();
}

using RadioIdTable = u8[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES];

std::string IdText(const u8* entry) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", entry[1], entry[2], entry[3], entry[4]);
  return text;
}

bool IdFromText(const std::string& text, u8* entry) {
  if (text.size() != 8) return false;
  for (size_t i = 0; i < 4; ++i) {
    unsigned v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      unsigned d;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else return false;
      v = v * 16 + d;
    }
    entry[1 + i] = u8(v);
  }
  return true;
}

bool IdEmpty(const u8* entry) { return entry[1] == 0 && entry[2] == 0 && entry[3] == 0 && entry[4] == 0; }

// ---- structure to JSON --------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(Json& out) : m_out(out) {}

  template <class T>
  void Num(const char* name, T& v, u64 = 0, u64 = 0) {
    m_out[name] = v;
  }
  template <class T, size_t N>
  void OneOf(const char* name, T& v, const u32 (&)[N]) {
    m_out[name] = v;
  }
  void Addr(const char* name, const u32& v) { m_out[name] = AddrToText(v); }
  template <size_t N>
  void Text(const char* name, const char (&v)[N]) {
    m_out[name] = DeviceTextToUtf8(v, N);
  }
  template <size_t N>
  void Bytes(const char* name, const u8 (&v)[N], u64 = 0, u64 = 0) {
    Json a = Json::array();
    for (u8 b : v) a.push_back(b);
    m_out[name] = std::move(a);
  }
  template <class S, size_t N>
  void Records(const char* name, const S (&v)[N]);
  void RadioIds(const char* name, const RadioIdTable& ids) {
    Json a = Json::array();
    for (const auto& entry : ids) {
      Json e = Json::object();
      e["Open"] = entry[0];
      e["ID"] = IdText(entry);
      a.push_back(std::move(e));
    }
    m_out[name] = std::move(a);
  }

 private:
  Json& m_out;
};

// ---- JSON over a structure ----------------------------------------------------------------------

class Reader {
 public:
  Reader(const Json& in, std::string path) : m_in(in), m_path(std::move(path)) {}

  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }

  template <class T>
  void Num(const char* name, T& v, u64 lo = 0, u64 hi = Max<T>()) {
    const Json* j = Take(name);
    u64 x;
    if (j == nullptr || !Whole(name, *j, &x)) return;
    if (x != v && (x < lo || x > hi)) {
      return Fail(name, std::to_string(x) + " is out of range " + std::to_string(lo) + ".." +
                            std::to_string(hi));
    }
    v = T(x);
  }

  template <class T, size_t N>
  void OneOf(const char* name, T& v, const u32 (&set)[N]) {
    const Json* j = Take(name);
    u64 x;
    if (j == nullptr || !Whole(name, *j, &x)) return;
    if (x != v && std::find(std::begin(set), std::end(set), x) == std::end(set)) {
      std::string list;
      for (u32 s : set) list += (list.empty() ? "" : ", ") + std::to_string(s);
      return Fail(name, std::to_string(x) + " is not one of " + list);
    }
    v = T(x);
  }

  void Addr(const char* name, u32& v) {
    const Json* j = Take(name);
    if (j == nullptr) return;
    if (!j->is_string()) return Fail(name, "expected an IPv4 address as text, got " + j->dump());
    const std::string text = j->get<std::string>();
    const u32 addr = AddrFromText(text.c_str());
    if (addr == 0 && text != "0.0.0.0") return Fail(name, "\"" + text + "\" is no IPv4 address");
    v = addr;
  }

  template <size_t N>
  void Text(const char* name, char (&v)[N]) {
    const Json* j = Take(name);
    if (j == nullptr) return;
    if (!j->is_string()) return Fail(name, "expected text, got " + j->dump());
    const std::string text = j->get<std::string>();
    std::string device;
    if (text.find('\0') != std::string::npos || !Utf8ToDeviceText(text, &device))
      return Fail(name, "text has characters the device cannot store");
    if (device.size() > N - 1)
      return Fail(name, "text is " + std::to_string(device.size()) + " bytes, at most " +
                            std::to_string(N - 1) + " fit");
    std::memset(v, 0, N);
    std::memcpy(v, device.data(), device.size());
  }

  template <size_t N>
  void Bytes(const char* name, u8 (&v)[N], u64 lo = 0, u64 hi = 255) {
    const Json* j = Take(name);
    if (j == nullptr) return;
    if (!j->is_array() || j->size() > N)
      return Fail(name, "expected an array of at most " + std::to_string(N) + " numbers");
    u8 out[N] = {};
    for (size_t i = 0; i < j->size(); ++i) {
      const std::string at = std::string(name) + "[" + std::to_string(i) + "]";
      u64 x;
      if (!Whole(at.c_str(), (*j)[i], &x)) return;
      if (x != v[i] && (x < lo || x > hi)) {
        return Fail(at.c_str(), std::to_string(x) + " is out of range " + std::to_string(lo) +
                                    ".." + std::to_string(hi));
      }
      out[i] = u8(x);
    }
    std::memcpy(v, out, N);
  }

  template <class S, size_t N>
  void Records(const char* name, S (&v)[N]);

  void RadioIds(const char* name, RadioIdTable& ids) {
    const Json* j = Take(name);
    if (j == nullptr) return;
    if (!j->is_array() || j->size() > QHC_RADIO_IDS)
      return Fail(name, "expected an array of at most " + std::to_string(QHC_RADIO_IDS) + " entries");
    RadioIdTable out = {};
    for (size_t k = 0; k < j->size() && Ok(); ++k) {
      const std::string at = std::string(name) + "[" + std::to_string(k) + "]";
      const Json& e = (*j)[k];
      if (!e.is_object()) return Fail(at.c_str(), "expected an object {\"Open\": 0|1, \"ID\": \"8 hex digits\"}");
      std::memcpy(out[k], ids[k], QHC_RADIO_ID_BYTES);
      Reader entry(e, m_path + at + ".");
      entry.Num("Open", out[k][0], 0, 1);
      if (const Json* id = entry.Take("ID"); id != nullptr && entry.Ok()) {
        if (!id->is_string() || !IdFromText(id->get<std::string>(), out[k]))
          entry.Fail("ID", "expected eight hexadecimal digits, got " + id->dump());
      }
      entry.Finish();
      if (!entry.Ok()) {
        m_error = entry.Error();
        return;
      }
      // A changed entry may not repeat an ID listed before it.
      if (std::memcmp(out[k], ids[k], QHC_RADIO_ID_BYTES) != 0 && !IdEmpty(out[k])) {
        for (size_t p = 0; p < k; ++p) {
          if (std::memcmp(out[p] + 1, out[k] + 1, 4) == 0)
            return Fail((at + ".ID").c_str(), IdText(out[k]) + " is already in the list");
        }
      }
    }
    std::memcpy(ids, out, sizeof out);
  }

  // Refuses the keys that no field took.
  void Finish() {
    if (!Ok()) return;
    for (auto it = m_in.begin(); it != m_in.end(); ++it) {
      if (std::find(m_taken.begin(), m_taken.end(), it.key()) == m_taken.end())
        return Fail(it.key().c_str(), "no such field");
    }
  }

 private:
  const Json* Take(const char* name) {
    m_taken.emplace_back(name);
    if (!Ok()) return nullptr;
    auto it = m_in.find(name);
    return it == m_in.end() ? nullptr : &*it;
  }
  bool Whole(const char* name, const Json& j, u64* out) {
    if (!j.is_number_unsigned()) {
      Fail(name, "expected a whole number of at least 0, got " + j.dump());
      return false;
    }
    *out = j.get<u64>();
    return true;
  }
  void Fail(const char* name, const std::string& reason) {
    if (Ok()) m_error = m_path + name + ": " + reason;
  }

  const Json& m_in;
  std::string m_path;
  std::string m_error;
  std::vector<std::string> m_taken;
};

// ---- the fields of every structure --------------------------------------------------------------

template <class V, Is<TQhcMsgHead> S>
void Describe(V& v, S& s) {
  v.Num("dwReserved0", s.dwReserved0);
  v.Num("dwReserved4", s.dwReserved4);
  v.Num("dwReserved8", s.dwReserved8);
  v.Num("wReserved12", s.wReserved12);
  v.Num("wTryCount", s.wTryCount);
  v.Num("dwReserved16", s.dwReserved16);
  v.Num("dwEvent", s.dwEvent);
  v.Num("dwReserved24", s.dwReserved24);
  v.Num("wOptRtn", s.wOptRtn);
  v.Num("wBodyLen", s.wBodyLen);
}

template <class V, Is<TQH250LoginInfo> S>
void Describe(V& v, S& s) {
  v.Text("UserName", s.UserName);
  v.Text("Password", s.Password);
}

template <class V, Is<TQH250BrdInfo> S>
void Describe(V& v, S& s) {
  v.Bytes("Unknown0", s.Unknown0);
  v.Num("wBoardFlag", s.wBoardFlag);
  v.Num("wHardType", s.wHardType);
  v.Bytes("Unknown10", s.Unknown10);
  v.Num("dwBoardValue", s.dwBoardValue);
  v.Text("SoftVersion", s.SoftVersion);
}

template <class V, Is<TQH250NetParam> S>
void Describe(V& v, S& s) {
  v.Num("wReserved", s.wReserved);
  v.Num("MqttPort", s.MqttPort, 1, 65535);
  v.Addr("dwIP", s.dwIP);
  v.Addr("dwSubMask", s.dwSubMask);
  v.Addr("dwGateway", s.dwGateway);
  v.Addr("dwMqttIP", s.dwMqttIP);
}

template <class V, Is<TQH250UartModParam> S>
void Describe(V& v, S& s) {
  v.Num("UartFlag", s.UartFlag, 0, 1);
  v.Num("UartSndLen", s.UartSndLen, 0, rules::kMaxSerialBytes);
  v.Num("UartRevLen", s.UartRevLen, 0, rules::kMaxSerialBytes);
  v.Num("UartDelay", s.UartDelay, 0, rules::kMaxDelaySeconds);
  v.Bytes("UartSndDat", s.UartSndDat);
  v.Bytes("UartRevDat", s.UartRevDat);
}

template <class V, Is<TQH250IrModParam> S>
void Describe(V& v, S& s) {
  v.Num("IrFlag", s.IrFlag, 0, 1);
  v.Num("IrIndex", s.IrIndex, 0, QHC_IR_SLOTS - 1);
  v.Num("IrDelay", s.IrDelay, 0, rules::kMaxDelaySeconds);
  v.Num("Reserved", s.Reserved);
}

template <class V, Is<TQH250FuncMod> S>
void Describe(V& v, S& s) {
  v.Num("AcFlag", s.AcFlag, 0, 1);
  v.Num("AcDelay", s.AcDelay, 0, rules::kMaxDelaySeconds);
  v.Num("SwFlag", s.SwFlag, 0, 1);
  v.Num("SwDelay", s.SwDelay, 0, rules::kMaxDelaySeconds);
  v.Num("UartFlag", s.UartFlag, 0, 1);
  v.Num("UartDelay", s.UartDelay, 0, rules::kMaxDelaySeconds);
  v.Bytes("UartExcOrd", s.UartExcOrd, 0, 3);
  v.Bytes("Reserved", s.Reserved);
  v.Records("UartModParam", s.UartModParam);
  v.Num("IrSend", s.IrSend, 0, 1);
  v.Num("IrSendDelay", s.IrSendDelay, 0, rules::kMaxDelaySeconds);
  v.Bytes("IrExcOrd", s.IrExcOrd, 0, 2);
  v.Records("IrModParam", s.IrModParam);
}

template <class V, Is<TQH250SigleMode> S>
void Describe(V& v, S& s) {
  v.Num("Mode", s.Mode, 0, 2);
  v.Num("ModeOperate", s.ModeOperate);
  v.Num("CurrMod", s.CurrMod, 0, 2);
  v.Records("FuncMod", s.FuncMod);
  v.Num("ACFlag", s.ACFlag);
  v.Num("SwFlag", s.SwFlag);
  v.Num("Uart0Send", s.Uart0Send);
  v.Num("Uart0Feedback", s.Uart0Feedback);
  v.Num("Uart1Send", s.Uart1Send);
  v.Num("Uart1Feedback", s.Uart1Feedback);
  v.Num("Uart2Send", s.Uart2Send);
  v.Num("Uart2Feedback", s.Uart2Feedback);
  v.Num("IrSend1", s.IrSend1);
  v.Num("IrSend2", s.IrSend2);
  v.Bytes("Reserved", s.Reserved);
}

template <class V, Is<TQH250OldFuncMod> S>
void Describe(V& v, S& s) {
  v.Num("AcFlag", s.AcFlag, 0, 1);
  v.Num("AcDelay", s.AcDelay);
  v.Bytes("Unknown2", s.Unknown2);
  v.Num("RfFlag", s.RfFlag, 0, 1);
  v.RadioIds("RfID", s.RfID);
}

template <class V, Is<TQH250WorkMode> S>
void Describe(V& v, S& s) {
  v.Records("FuncMod", s.FuncMod);
}

template <class V, Is<TQH250RadioSet> S>
void Describe(V& v, S& s) {
  v.Num("RfFlag", s.RfFlag, 0, 1);
  v.Bytes("Reserved", s.Reserved);
  v.RadioIds("RfID", s.RfID);
}

template <class V, Is<TQH250UartSetParam> S>
void Describe(V& v, S& s) {
  v.OneOf("Parity", s.Parity, rules::kParities);
  v.OneOf("Date", s.Date, rules::kDataBits);
  v.OneOf("Stop", s.Stop, rules::kStopBits);
  v.Num("Protocl", s.Protocl);
  v.OneOf("Baud", s.Baud, rules::kBaudRates);
}

template <class V, Is<TQH250UartSet> S>
void Describe(V& v, S& s) {
  v.Records("UartSetParam", s.UartSetParam);
}

template <class V, Is<TIrinstructItem> S>
void Describe(V& v, S& s) {
  v.Num("Irstudy", s.Irstudy);
  v.Num("IrIndex", s.IrIndex, 0, QHC_IR_SLOTS - 1);
  v.Num("Irsend", s.Irsend);
  v.Num("Ir1Open", s.Ir1Open);
  v.Num("Ir2Open", s.Ir2Open);
  v.Num("IrStudyEnd", s.IrStudyEnd);
  v.Num("IrStudytimeout", s.IrStudytimeout);
  v.Num("IrSave", s.IrSave);
  v.Text("ir_name", s.ir_name);
}

template <class V, Is<TIrinstruct> S>
void Describe(V& v, S& s) {
  v.Records("ir_instruct", s.ir_instruct);
}

template <class V, Is<TQH250UpdateInfo> S>
void Describe(V& v, S& s) {
  v.Addr("dwTftpIP", s.dwTftpIP);
  v.Num("dwFileSize", s.dwFileSize);
  v.Text("TargetName", s.TargetName);
  v.Text("FileName", s.FileName);
  v.Num("Flag", s.Flag);
  v.Bytes("Reserved", s.Reserved);
}

template <class V, Is<TQH250UpdateNotify> S>
void Describe(V& v, S& s) {
  v.Num("dwValue", s.dwValue);
  v.Num("Unknown4", s.Unknown4);
  v.Text("Version", s.Version);
}

template <class V, Is<TQH250Power> S>
void Describe(V& v, S& s) {
  v.Num("dwCurrent", s.dwCurrent);
  v.Num("dwEnergy", s.dwEnergy);
}

template <class S, size_t N>
void Writer::Records(const char* name, const S (&v)[N]) {
  Json a = Json::array();
  for (const S& s : v) {
    Json o = Json::object();
    Writer w(o);
    Describe(w, s);
    a.push_back(std::move(o));
  }
  m_out[name] = std::move(a);
}

template <class S, size_t N>
void Reader::Records(const char* name, S (&v)[N]) {
  const Json* j = Take(name);
  if (j == nullptr) return;
  if (!j->is_array() || j->size() != N)
    return Fail(name, "expected an array of " + std::to_string(N) + " objects");
  for (size_t i = 0; i < N; ++i) {
    const std::string at = std::string(name) + "[" + std::to_string(i) + "]";
    if (!(*j)[i].is_object()) return Fail(at.c_str(), "expected an object");
    Reader element((*j)[i], m_path + at + ".");
    Describe(element, v[i]);
    element.Finish();
    if (!element.Ok()) {
      m_error = element.Error();
      return;
    }
  }
}

}  // namespace

// The visitors take references to fields of packed records. Every multi-byte field sits at an
// offset that is a multiple of its size, so in a copy aligned like this each reference is aligned.
template <JsonMapped T>
Json ToJson(const T& value) {
  alignas(8) const T copy = value;
  Json out = Json::object();
  Writer w(out);
  Describe(w, copy);
  return out;
}

template <JsonMapped T>
bool FromJson(const Json& in, T& inout, std::string* error) {
  if (!in.is_object()) {
    if (error != nullptr) *error = "expected a JSON object";
    return false;
  }
  alignas(8) T copy = inout;
  Reader r(in, "");
  Describe(r, copy);
  r.Finish();
  if (!r.Ok()) {
    if (error != nullptr) *error = r.Error();
    return false;
  }
  inout = copy;
  return true;
}

#define QHC_JSON_MAPPED(T)                  \
  template Json ToJson<T>(const T& value); \
  template bool FromJson<T>(const Json& in, T& inout, std::string* error);
QHC_JSON_MAPPED(TQhcMsgHead)
QHC_JSON_MAPPED(TQH250LoginInfo)
QHC_JSON_MAPPED(TQH250BrdInfo)
QHC_JSON_MAPPED(TQH250NetParam)
QHC_JSON_MAPPED(TQH250UartModParam)
QHC_JSON_MAPPED(TQH250IrModParam)
QHC_JSON_MAPPED(TQH250FuncMod)
QHC_JSON_MAPPED(TQH250SigleMode)
QHC_JSON_MAPPED(TQH250OldFuncMod)
QHC_JSON_MAPPED(TQH250WorkMode)
QHC_JSON_MAPPED(TQH250RadioSet)
QHC_JSON_MAPPED(TQH250UartSetParam)
QHC_JSON_MAPPED(TQH250UartSet)
QHC_JSON_MAPPED(TIrinstructItem)
QHC_JSON_MAPPED(TIrinstruct)
QHC_JSON_MAPPED(TQH250UpdateInfo)
QHC_JSON_MAPPED(TQH250UpdateNotify)
QHC_JSON_MAPPED(TQH250Power)
#undef QHC_JSON_MAPPED

std::string CheckWorkMode(const TQH250SigleMode& mode) {
  for (int i = 0; i < 2; ++i) {
    const TQH250FuncMod& f = mode.FuncMod[i];
    const std::string at = "FuncMod[" + std::to_string(i) + "].";
    bool port[3] = {};
    for (u8 order : f.UartExcOrd) {
      if (order == 0 || order > 3) continue;
      if (port[order - 1]) return at + "UartExcOrd: serial port " + std::to_string(order) + " is listed twice";
      port[order - 1] = true;
    }
    if (f.IrExcOrd[0] != 0 && f.IrExcOrd[0] == f.IrExcOrd[1])
      return at + "IrExcOrd: IR emitter " + std::to_string(f.IrExcOrd[0]) + " is listed twice";
    // In the page's words, also for orders the page cannot show.
    if (const char* refusal = rules::CheckSecondIrDelay(f)) return refusal;
  }
  return {};
}

}  // namespace qhc::cli
