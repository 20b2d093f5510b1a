#include "qhcrules/backupfile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "qhcrules/address.h"
#include "qhcrules/codepage.h"
#include "qhcrules/hextext.h"
#include "qhcrules/serial.h"
#include "qhcrules/workmode.h"

namespace qhc::rules {
namespace {

constexpr const char* kInfoSection = "CONFIGINFO";
constexpr u32 kMaxByte = 255;
constexpr u32 kMaxIrIndex = QHC_IR_SLOTS - 1;
constexpr u32 kMaxPort = 65535;
constexpr size_t kMaxInfoChars = 31;  // what the Windows tool reads of TIME and MODEL
constexpr size_t kSerialDataBytes = sizeof(TQH250UartModParam::UartSndDat);

struct FaultText {
  BackupFault fault;
  const char* text;
};
constexpr FaultText kFaultTexts[] = {
    {BackupFault::kMissing, "配置文件缺少数据："},
    {BackupFault::kNotNumber, "配置文件数据错误："},
    {BackupFault::kOutOfRange, "配置文件数据超出范围："},
    {BackupFault::kBadAddress, "配置文件地址错误："},
};

template <class... Args>
std::string Format(const char* format, Args... args) {
  char text[96];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Up to `count` characters of UTF-8 text.
std::string FirstChars(std::string text, size_t count) {
  for (size_t i = 0; i < text.size(); ++i) {
    const bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (lead && count-- == 0) {
      text.resize(i);
      break;
    }
  }
  return text;
}

enum class AddressUse { kOwn, kOther };  // the device's own address may not be 0.0.0.0

// The walks below are the file's layout: each names the fields of one section in file order,
// and the writer and the reader below both follow them.
template <class V>
void WalkNet(V& v, TQH250NetParam& n) {
  v.Section("TQH250NetParam");
  v.Address("dwIP", n.dwIP, AddressUse::kOwn);
  v.Address("dwSubMask", n.dwSubMask, AddressUse::kOther);
  v.Address("dwGateway", n.dwGateway, AddressUse::kOther);
  v.Address("dwMqttIP", n.dwMqttIP, AddressUse::kOther);
  v.Number("MqttPort", n.MqttPort, kMaxPort);
}

template <class V>
void WalkRadioIds(V& v, const std::string& prefix, u8 (&ids)[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES]) {
  for (int k = 0; k < QHC_RADIO_IDS; ++k) {
    v.Flag(prefix + Format(".RfID[%d][0]", k), ids[k][0]);
    v.RadioId(prefix + Format(".RfID[%d][1-4]", k), ids[k] + 1);
  }
}

template <class V>
void WalkOldTable(V& v, TQH250WorkMode& table) {
  v.Section("TQH250WorkMode");
  for (int i = 0; i < 2; ++i) {
    v.Number(Format("FuncMod[%d].AcFlag", i), table.FuncMod[i].AcFlag, kMaxByte);
    v.Number(Format("FuncMod[%d].AcDelay", i), table.FuncMod[i].AcDelay, kMaxDelaySeconds);
  }
  v.Flag("FuncMod[0].RfFlag", table.FuncMod[0].RfFlag);
  WalkRadioIds(v, "FuncMod[0]", table.FuncMod[0].RfID);
}

template <class V>
void WalkActions(V& v, const std::string& p, TQH250FuncMod& m) {
  v.Number(p + ".AcFlag", m.AcFlag, kMaxByte);
  v.Number(p + ".AcDelay", m.AcDelay, kMaxDelaySeconds);
  v.Number(p + ".SwFlag", m.SwFlag, kMaxByte);
  v.Number(p + ".SwDelay", m.SwDelay, kMaxDelaySeconds);
  v.Number(p + ".UartFlag", m.UartFlag, kMaxByte);
  v.Number(p + ".UartDelay", m.UartDelay, kMaxDelaySeconds);
  for (int j = 0; j < 3; ++j) {
    const std::string q = p + Format(".UartModParam[%d]", j);
    TQH250UartModParam& u = m.UartModParam[j];
    v.Number(q + ".UartFlag", u.UartFlag, kMaxByte);
    v.Number(q + ".UartDelay", u.UartDelay, kMaxDelaySeconds);
    v.Number(q + ".UartSndLen", u.UartSndLen, kMaxSerialBytes);
    v.Bytes(q + ".UartSndDat", u.UartSndDat, u.UartSndLen);
    v.Number(q + ".UartRevLen", u.UartRevLen, kMaxSerialBytes);
    v.Bytes(q + ".UartRevDat", u.UartRevDat, u.UartRevLen);
  }
  // Orders name a port or emitter counted from 1; 0 is an unused slot.
  for (int j = 0; j < 3; ++j) {
    v.Number(p + Format(".UartExcOrd[%d]", j), m.UartExcOrd[j], kMaxSerialItems);
  }
  v.Number(p + ".IrSend", m.IrSend, kMaxByte);
  v.Number(p + ".IrSendDelay", m.IrSendDelay, kMaxDelaySeconds);
  for (int j = 0; j < 2; ++j) {
    const std::string q = p + Format(".IrModParam[%d]", j);
    TQH250IrModParam& e = m.IrModParam[j];
    v.Number(q + ".IrFlag", e.IrFlag, kMaxByte);
    v.Number(q + ".IrDelay", e.IrDelay, kMaxDelaySeconds);
    v.Number(q + ".IrIndex", e.IrIndex, kMaxIrIndex);
  }
  for (int j = 0; j < 2; ++j) {
    v.Number(p + Format(".IrExcOrd[%d]", j), m.IrExcOrd[j], kMaxIrItems);
  }
}

template <class V>
void WalkNewRecords(V& v, BackupContent& c) {
  for (int mode = 0; mode < 3; ++mode) {
    v.Section(Format("TQH250SigleMode%d", mode));
    for (int i = 0; i < 2; ++i) {
      WalkActions(v, Format("FuncMod[%d]", i), c.modes[mode].FuncMod[i]);
    }
  }
  v.Section("TQH250RadioSet");
  v.Flag("tQH250RadioSet.RfFlag", c.radio.RfFlag);
  WalkRadioIds(v, "tQH250RadioSet", c.radio.RfID);
  v.Section("TQH250UartSet");
  for (int i = 0; i < kUartPorts; ++i) {
    const std::string q = Format("tQH250UartSet.UartSetParam[%d]", i);
    TQH250UartSetParam& s = c.uart.UartSetParam[i];
    // Any number: these are what the device reported, values the page does not offer included
    // (a port never set up holds zeros), and they go back as they are.
    v.Number(q + ".Baud", s.Baud, UINT32_MAX);
    v.Number(q + ".Date", s.Date, UINT32_MAX);
    v.Number(q + ".Parity", s.Parity, UINT32_MAX);
    v.Number(q + ".Protocl", s.Protocl, UINT32_MAX);
    v.Number(q + ".Stop", s.Stop, UINT32_MAX);
  }
}

// Written for reference only: the import does not restore it.
template <class V>
void WalkInfrared(V& v, TIrinstruct& table) {
  v.Section("TIrinstruct");
  for (int i = 0; i < QHC_IR_SLOTS; ++i) {
    const std::string q = Format("tIrinstruct.ir_instruct[%d]", i);
    TIrinstructItem& item = table.ir_instruct[i];
    v.Number(q + ".Ir1Open", item.Ir1Open, kMaxByte);
    v.Number(q + ".Ir2Open", item.Ir2Open, kMaxByte);
    v.Number(q + ".IrIndex", item.IrIndex, kMaxByte);
    v.Number(q + ".IrSave", item.IrSave, kMaxByte);
    v.Number(q + ".Irsend", item.Irsend, kMaxByte);
    v.Number(q + ".Irstudy", item.Irstudy, kMaxByte);
    v.Number(q + ".IrStudyEnd", item.IrStudyEnd, kMaxByte);
    v.Number(q + ".IrStudytimeout", item.IrStudytimeout, kMaxByte);
    v.Text(q + ".ir_name", item.ir_name);
  }
}

class CWriter {
 public:
  explicit CWriter(CPrivateProfile& ini) : m_ini(ini) {}

  void Section(std::string name) { m_section = std::move(name); }
  template <class T>
  void Number(const std::string& key, const T& field, u32) {
    Put(key, std::to_string(field));
  }
  void Flag(const std::string& key, const u8& field) { Put(key, field != 0 ? "1" : "0"); }
  void Address(const std::string& key, const u32& field, AddressUse) {
    Put(key, field == 0 ? "0.0.0.0" : AddressToDottedOrEmpty(field));
  }
  void RadioId(const std::string& key, const u8* id) {
    Put(key, Format("%02X%02X%02X%02X", id[0], id[1], id[2], id[3]));
  }
  void Bytes(const std::string& key, const u8 (&data)[kSerialDataBytes], u8 length) {
    const size_t count = std::min<size_t>(length, kSerialDataBytes);
    // Each byte ends in a blank, the last one too, as the Windows tool writes them.
    m_ini.SetString(m_section, key, HexBytesText({data, count}), false);
  }
  void Text(const std::string& key, const char (&text)[sizeof(TIrinstructItem::ir_name)]) {
    Put(key, ConvertText("UTF-8", "GBK", {text, strnlen(text, sizeof text)}, "?"));
  }

 private:
  void Put(const std::string& key, const std::string& value) {
    m_ini.SetString(m_section, key, value);
  }

  CPrivateProfile& m_ini;
  std::string m_section;
};

class CReader {
 public:
  CReader(const CPrivateProfile& ini, BackupReading& out) : m_ini(ini), m_out(out) {}

  void Section(std::string name) { m_section = std::move(name); }
  template <class T>
  void Number(const std::string& key, T& field, u32 max) {
    if (const std::optional<u32> n = Decimal(key, max)) field = static_cast<T>(*n);
  }
  // Any byte: devices keep values other than 1 and treat every non-zero one as on.
  void Flag(const std::string& key, u8& field) { Number(key, field, kMaxByte); }
  void Address(const std::string& key, u32& field, AddressUse use) {
    const std::optional<std::string> text = Value(key);
    if (!text) return;
    const bool dotted = IsDottedAddress(*text) || *text == "0.0.0.0";
    const u32 address = DottedToAddress(*text);
    if (!dotted || (use == AddressUse::kOwn && address == 0)) {
      return Fail(BackupFault::kBadAddress, key);
    }
    field = address;
  }
  // Exactly eight hexadecimal digits; lower case reads as the bytes it names.
  void RadioId(const std::string& key, u8* id) {
    const std::optional<std::string> text = Value(key);
    if (!text) return;
    if (text->size() != 8 || text->find_first_not_of(kHexDigits) != std::string::npos) {
      return Fail(BackupFault::kNotNumber, key);
    }
    const std::vector<u8> bytes = ReadHexBytes(*text, 4);
    std::copy(bytes.begin(), bytes.end(), id);
  }
  // Hexadecimal bytes separated by blanks, as many as the length read before says.
  void Bytes(const std::string& key, u8 (&data)[kSerialDataBytes], u8 length) {
    const std::optional<std::string> text = Value(key);
    if (!text) return;
    if (text->find_first_not_of(std::string(kHexDigits) + " \t") != std::string::npos) {
      return Fail(BackupFault::kNotNumber, key);
    }
    const std::vector<u8> bytes = ReadHexBytes(*text, kSerialDataBytes + 1);
    if (bytes.size() != length) {
      return Fail(BackupFault::kOutOfRange, key);
    }
    std::copy(bytes.begin(), bytes.end(), data);
  }

 private:
  static constexpr const char* kHexDigits = "0123456789ABCDEFabcdef";

  void Fail(BackupFault fault, const std::string& key) {
    m_out.fault = fault;
    m_out.section = m_section;
    m_out.key = key;
  }
  // Nothing once a key has failed: the first bad key is the one reported.
  std::optional<std::string> Value(const std::string& key) {
    if (m_out.fault != BackupFault::kNone) return std::nullopt;
    std::optional<std::string> text = m_ini.Find(m_section, key);
    if (!text) Fail(BackupFault::kMissing, key);
    return text;
  }
  // A decimal number as the Windows tool writes it: digits, perhaps a sign.
  std::optional<u32> Decimal(const std::string& key, u32 max) {
    const std::optional<std::string> text = Value(key);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      Fail(BackupFault::kNotNumber, key);
      return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char c : digits) {
      value = std::min<unsigned long long>(value * 10 + static_cast<unsigned>(c - '0'),
                                           1ull << 40);  // saturates far above any field
    }
    if ((negative && value != 0) || value > max) {
      Fail(BackupFault::kOutOfRange, key);
      return std::nullopt;
    }
    return static_cast<u32>(value);
  }

  const CPrivateProfile& m_ini;
  BackupReading& m_out;
  std::string m_section;
};

std::string FaultMessage(const BackupReading& r) {
  for (const FaultText& t : kFaultTexts) {
    if (t.fault == r.fault) return std::string(t.text) + "[" + r.section + "] " + r.key;
  }
  return {};
}

}  // namespace

std::string BackupTimeText(const std::tm& local) {
  return Format("%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string BackupFileName(const std::tm& local) {
  return Format("Config%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

bool WriteBackup(CPrivateProfile& ini, const BackupContent& content, BackupVariant variant) {
  ini.SetString(kInfoSection, "TIME", content.time);
  ini.SetString(kInfoSection, "MODEL", content.model);
  // Never read from the device: a file of zeros would only mislead an import.
  if (content.net.dwIP == 0) return false;
  BackupContent c = content;  // the walks take their fields by reference
  CWriter w(ini);
  WalkNet(w, c.net);
  if (variant == BackupVariant::kOld) {
    WalkOldTable(w, c.oldTable);
  } else {
    WalkNewRecords(w, c);
    WalkInfrared(w, c.infrared);
  }
  return true;
}

std::string BackupModel(const CPrivateProfile& ini) {
  return FirstChars(ini.GetString(kInfoSection, "MODEL"), kMaxInfoChars);
}

BackupReading ReadBackup(const CPrivateProfile& ini, BackupVariant variant) {
  BackupReading r;
  r.content.time = FirstChars(ini.GetString(kInfoSection, "TIME"), kMaxInfoChars);
  r.content.model = BackupModel(ini);
  CReader reader(ini, r);
  WalkNet(reader, r.content.net);
  if (variant == BackupVariant::kOld) {
    WalkOldTable(reader, r.content.oldTable);
  } else {
    for (u32 mode = 0; mode < 3; ++mode) r.content.modes[mode].Mode = mode;
    WalkNewRecords(reader, r.content);
  }
  if (r.fault != BackupFault::kNone) {
    // Nothing of a refused file may be sent by mistake.
    r.content = BackupContent{r.content.time, r.content.model};
    r.error = FaultMessage(r);
  }
  return r;
}

TQH250WorkMode KeepUnstoredOldFields(const TQH250WorkMode& device, const TQH250WorkMode& file) {
  TQH250WorkMode out = device;
  for (int i = 0; i < 2; ++i) {
    out.FuncMod[i].AcFlag = file.FuncMod[i].AcFlag;
    out.FuncMod[i].AcDelay = file.FuncMod[i].AcDelay;
  }
  out.FuncMod[0].RfFlag = file.FuncMod[0].RfFlag;
  std::memcpy(out.FuncMod[0].RfID, file.FuncMod[0].RfID, sizeof out.FuncMod[0].RfID);
  return out;
}

}  // namespace qhc::rules
