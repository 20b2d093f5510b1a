#include "qhcrules/workmode.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "qhcrules/hextext.h"

namespace qhc::rules {
namespace {

constexpr const char* kRelayDelayText = "继电延迟在0-180s之间。";
constexpr const char* kSwitchDelayText = "开关延迟在0-180s之间。";  // also the page-level delays
constexpr const char* kSerialDelayText = "串口延迟在0-180s之间。";
constexpr const char* kIrDelayText = "红外延迟在0-180s之间。";

// A refusal names the power event and the item as the page labels them.
constexpr const char* kEventNames[2] = {"开机", "关机"};
constexpr const char* kRelayItem = "交流继电器";
constexpr const char* kSwitchItem = "开关继电器";
constexpr const char* kSerialGroupItem = "串口指令";
constexpr const char* kIrGroupItem = "红外指令";
constexpr const char* kNoNumberText = "延迟不是数字。";
constexpr const char* kSendNotHexText = "发送指令不是十六进制字节。";
constexpr const char* kExpectNotHexText = "反馈指令不是十六进制字节。";
constexpr const char* kSendTooLongText = "发送指令超过36个字节。";
constexpr const char* kExpectTooLongText = "反馈指令超过36个字节。";
constexpr const char* kNoSendText = "没有发送指令。";
constexpr const char* kNoInstructionText = "没有选择红外指令。";

bool InRange(long long seconds) { return seconds >= 0 && seconds <= kMaxDelaySeconds; }

int ChoiceOr0(int selection, int count) {
  return selection >= 0 && selection < count ? selection : 0;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

enum class BytesText { Ok, NotHex, TooLong };

// Serial bytes as typed: hexadecimal digits, paired as the hexadecimal reading pairs them, and
// blanks between them; any other character, or more bytes than a command holds, is refused
// rather than dropped.
BytesText ReadSerialBytes(std::string_view text, std::vector<u8>& bytes) {
  size_t digits = 0;
  for (const char c : text) {
    if (IsHexDigit(c)) {
      ++digits;
    } else if (!IsBlank(c)) {
      return BytesText::NotHex;
    }
  }
  if ((digits + 1) / 2 > kMaxSerialBytes) return BytesText::TooLong;
  bytes = ReadHexBytes(text, kMaxSerialBytes);
  return BytesText::Ok;
}

// Collects one page; stops at the first refusal.
class PageCollector {
 public:
  PageCollector(int event, WorkModeUse use, bool full, TQH250FuncMod& out)
      : m_event(event),
        m_checked(use == WorkModeUse::Write || (full && use == WorkModeUse::Send)),
        // The change check refuses only what stands for no value; the rest waits for the save.
        m_items(use != WorkModeUse::ChangeCheck),
        m_out(out) {}

  std::string error;

  bool Relays(PowerEventFields& f) {
    m_out.AcFlag = f.ac ? 1 : 0;
    m_out.SwFlag = f.sw ? 1 : 0;
    return Delay(f.acDelay, m_out.AcDelay, kRelayItem, kRelayDelayText) &&
           Delay(f.swDelay, m_out.SwDelay, kSwitchItem, kSwitchDelayText);
  }

  bool Serial(PowerEventFields& f) {
    m_out.UartFlag = f.serial ? 1 : 0;
    if (!Delay(f.serialDelay, m_out.UartDelay, kSerialGroupItem, kSwitchDelayText)) return false;
    const size_t count = std::min<size_t>(f.serialItems.size(), kMaxSerialItems);
    for (size_t p = 0; p < count; ++p) {
      SerialItemFields& item = f.serialItems[p];
      const int s = ChoiceOr0(item.port, kMaxSerialItems);
      const std::string name = "COM" + std::to_string(s + 1);
      TQH250UartModParam& port = m_out.UartModParam[s];
      port.UartFlag = 1;
      m_out.UartExcOrd[p] = static_cast<u8>(s + 1);
      if (!Delay(item.delay, port.UartDelay, name.c_str(), kSerialDelayText) ||
          !Bytes(item.send, port.UartSndDat, port.UartSndLen, name, kSendNotHexText,
                 kSendTooLongText) ||
          !Bytes(item.expect, port.UartRevDat, port.UartRevLen, name, kExpectNotHexText,
                 kExpectTooLongText)) {
        return false;
      }
      // An item that sends nothing does nothing, however it was meant.
      if (m_items && f.serial && port.UartSndLen == 0) return Refuse(name.c_str(), kNoSendText);
    }
    return true;
  }

  bool Infrared(PowerEventFields& f) {
    m_out.IrSend = f.ir ? 1 : 0;
    if (!Delay(f.irDelay, m_out.IrSendDelay, kIrGroupItem, kSwitchDelayText)) return false;
    const size_t count = std::min<size_t>(f.irItems.size(), kMaxIrItems);
    for (size_t p = 0; p < count; ++p) {
      IrItemFields& item = f.irItems[p];
      const int e = ChoiceOr0(item.emitter, kMaxIrItems);
      const std::string name = "IR SENT" + std::to_string(e + 1);
      TQH250IrModParam& emitter = m_out.IrModParam[e];
      emitter.IrFlag = 1;
      emitter.IrIndex = static_cast<u8>(ChoiceOr0(item.instruction, QHC_IR_SLOTS));
      m_out.IrExcOrd[p] = static_cast<u8>(e + 1);
      if (!Delay(item.delay, emitter.IrDelay, name.c_str(), kIrDelayText)) return false;
      // No choice would be stored as slot 0, which then sends whatever is learned there.
      const bool chosen = item.instruction >= 0 && item.instruction < QHC_IR_SLOTS && item.named;
      if (m_items && f.ir && !chosen) return Refuse(name.c_str(), kNoInstructionText);
    }
    return true;
  }

  bool SecondIrDelay() {
    if (const char* refusal = CheckSecondIrDelay(m_out)) error = refusal;
    return error.empty();
  }

 private:
  bool Refuse(const char* item, const char* problem) {
    error = std::string(kEventNames[m_event]) + " " + item + "：" + problem;
    return false;
  }

  // A delay text into its field: checked (the range message) or clamped (the text shows "180");
  // a text that is no number is refused either way.
  bool Delay(std::string& text, u8& field, const char* item, const char* rangeText) {
    const std::optional<long long> seconds = DelayOfText(text);
    if (!seconds) return Refuse(item, kNoNumberText);
    if (InRange(*seconds)) {
      field = static_cast<u8>(*seconds);
      return true;
    }
    if (m_checked) {
      error = rangeText;
      return false;
    }
    field = static_cast<u8>(ClampDelay(*seconds));
    text = std::to_string(field);
    return true;
  }

  bool Bytes(const std::string& text, u8 (&data)[kMaxSerialBytes], u8& length,
             const std::string& item, const char* notHex, const char* tooLong) {
    std::vector<u8> bytes;
    switch (ReadSerialBytes(text, bytes)) {
      case BytesText::NotHex:
        return Refuse(item.c_str(), notHex);
      case BytesText::TooLong:
        return Refuse(item.c_str(), tooLong);
      case BytesText::Ok:
        break;
    }
    std::copy(bytes.begin(), bytes.end(), data);
    length = static_cast<u8>(bytes.size());
    return true;
  }

  int m_event;
  bool m_checked;
  bool m_items;
  TQH250FuncMod& m_out;
};

std::string DelayText(u8 seconds) { return std::to_string(seconds); }

std::string BytesText(const u8* data, u8 length) {
  return HexBytesText({data, std::min<size_t>(length, kMaxSerialBytes)});
}

bool SameBytes(const u8* a, u8 aLength, const u8* b, u8 bLength) {
  const size_t n = std::min<size_t>(aLength, kMaxSerialBytes);
  return aLength == bLength && std::memcmp(a, b, n) == 0;
}

bool SameFuncMod(const TQH250FuncMod& a, const TQH250FuncMod& b) {
  if (a.AcFlag != b.AcFlag || a.AcDelay != b.AcDelay || a.SwFlag != b.SwFlag ||
      a.SwDelay != b.SwDelay || a.UartFlag != b.UartFlag || a.UartDelay != b.UartDelay ||
      a.IrSend != b.IrSend || a.IrSendDelay != b.IrSendDelay) {
    return false;
  }
  for (u32 s = 0; s < kMaxSerialItems; ++s) {
    const TQH250UartModParam& pa = a.UartModParam[s];
    const TQH250UartModParam& pb = b.UartModParam[s];
    if (a.UartExcOrd[s] != b.UartExcOrd[s] || pa.UartFlag != pb.UartFlag ||
        pa.UartDelay != pb.UartDelay ||
        !SameBytes(pa.UartSndDat, pa.UartSndLen, pb.UartSndDat, pb.UartSndLen) ||
        !SameBytes(pa.UartRevDat, pa.UartRevLen, pb.UartRevDat, pb.UartRevLen)) {
      return false;
    }
  }
  for (u32 e = 0; e < kMaxIrItems; ++e) {
    const TQH250IrModParam& ia = a.IrModParam[e];
    const TQH250IrModParam& ib = b.IrModParam[e];
    if (a.IrExcOrd[e] != b.IrExcOrd[e] || ia.IrFlag != ib.IrFlag || ia.IrIndex != ib.IrIndex ||
        ia.IrDelay != ib.IrDelay) {
      return false;
    }
  }
  return true;
}

}  // namespace

u32 ClampDelay(long long seconds) {
  return InRange(seconds) ? static_cast<u32>(seconds) : kMaxDelaySeconds;
}

std::optional<long long> DelayOfText(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return 0;
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Saturates: any such number is out of range all the same.
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::optional<std::string> CorrectedDelayText(std::string_view typed) {
  const std::optional<long long> seconds = DelayOfText(typed);
  if (!seconds || InRange(*seconds)) return std::nullopt;
  return std::to_string(kMaxDelaySeconds);
}

u32 WorkModeIndex(int selection) { return static_cast<u32>(ChoiceOr0(selection, 3)); }

int LowestFreeChoice(std::span<const int> taken, int count) {
  for (int choice = 0; choice < count; ++choice) {
    if (std::find(taken.begin(), taken.end(), choice) == taken.end()) return choice;
  }
  return 0;
}

WorkModeFields WorkModeFieldsOf(const TQH250SigleMode& record) {
  WorkModeFields fields;
  fields.mode = record.Mode <= 2 ? static_cast<int>(record.Mode) : 0;
  for (int i = 0; i < 2; ++i) {
    const TQH250FuncMod& m = record.FuncMod[i];
    PowerEventFields& f = fields.events[i];
    f.ac = m.AcFlag != 0;
    f.acDelay = DelayText(m.AcDelay);
    f.sw = m.SwFlag != 0;
    f.swDelay = DelayText(m.SwDelay);
    f.serial = m.UartFlag != 0;
    f.serialDelay = DelayText(m.UartDelay);
    for (const u8 order : m.UartExcOrd) {
      if (order < 1 || order > kMaxSerialItems) continue;
      const TQH250UartModParam& port = m.UartModParam[order - 1];
      if (port.UartFlag != 1) continue;
      f.serialItems.push_back({order - 1, DelayText(port.UartDelay),
                               BytesText(port.UartSndDat, port.UartSndLen),
                               BytesText(port.UartRevDat, port.UartRevLen)});
    }
    f.ir = m.IrSend != 0;
    f.irDelay = DelayText(m.IrSendDelay);
    for (const u8 order : m.IrExcOrd) {
      if (order < 1 || order > kMaxIrItems) continue;
      const TQH250IrModParam& emitter = m.IrModParam[order - 1];
      if (emitter.IrFlag != 1) continue;
      f.irItems.push_back({order - 1, emitter.IrIndex, DelayText(emitter.IrDelay)});
    }
  }
  return fields;
}

WorkModeComposition ComposeWorkMode(const WorkModeFields& fields, WorkModeLayout layout,
                                    WorkModeUse use) {
  WorkModeComposition out;
  out.shown = fields;
  const bool full = layout == WorkModeLayout::QH250;
  const u32 mode = full ? WorkModeIndex(fields.mode) : 0;
  out.record.Mode = mode;
  out.record.CurrMod = mode;
  for (int i = 0; i < 2; ++i) {
    PowerEventFields& f = out.shown.events[i];
    PageCollector page(i, use, full, out.record.FuncMod[i]);
    const bool ok =
        page.Relays(f) && (!full || (page.Serial(f) && page.Infrared(f) &&
                                     (use == WorkModeUse::ChangeCheck || page.SecondIrDelay())));
    if (!ok) {
      out.error = page.error;
      return out;
    }
  }
  return out;
}

const char* CheckSecondIrDelay(const TQH250FuncMod& actions) {
  const u8 second = actions.IrExcOrd[1];
  const bool both = actions.IrModParam[0].IrFlag == 1 && actions.IrModParam[1].IrFlag == 1;
  if (actions.IrSend == 1 && both && (second == 1 || second == 2) &&
      actions.IrModParam[second - 1].IrDelay == 0) {
    return kSecondIrDelayText;
  }
  return nullptr;
}

bool SameWorkMode(const TQH250SigleMode& a, const TQH250SigleMode& b) {
  return a.Mode == b.Mode && a.CurrMod == b.CurrMod && SameFuncMod(a.FuncMod[0], b.FuncMod[0]) &&
         SameFuncMod(a.FuncMod[1], b.FuncMod[1]);
}

bool SameWorkMode(const TQH250SigleMode& page, const TQH250SigleMode& device,
                  WorkModeLayout layout) {
  if (layout == WorkModeLayout::QH250) return SameWorkMode(page, device);
  for (int i = 0; i < 2; ++i) {
    const TQH250FuncMod& a = page.FuncMod[i];
    const TQH250FuncMod& b = device.FuncMod[i];
    if (a.AcFlag != b.AcFlag || a.AcDelay != b.AcDelay || a.SwFlag != b.SwFlag ||
        a.SwDelay != b.SwDelay) {
      return false;
    }
  }
  return true;
}

}  // namespace qhc::rules
