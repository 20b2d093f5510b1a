#include "qhcrules/workmode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qhcrules/hextext.h"

namespace qhc::rules {
namespace {

constexpr const char* kRelayDelayText = "继电延迟在0-180s之间。";
constexpr const char* kSwitchDelayText = "开关延迟在0-180s之间。";  // also the page-level delays
constexpr const char* kSerialDelayText = "串口延迟在0-180s之间。";
constexpr const char* kIrDelayText = "红外延迟在0-180s之间。";

bool InRange(long long seconds) { return seconds >= 0 && seconds <= kMaxDelaySeconds; }

int ChoiceOr0(int selection, int count) {
  return selection >= 0 && selection < count ? selection : 0;
}

// Collects one page; stops at the first refusal.
class PageCollector {
 public:
  PageCollector(bool checked, TQH250FuncMod& out) : m_checked(checked), m_out(out) {}

  const char* error = nullptr;

  // A delay text into its field: checked (a message) or clamped (the text shows "180").
  bool Delay(std::string& text, u8& field, const char* rangeText) {
    const long long seconds = DelayOfText(text);
    if (InRange(seconds)) {
      field = static_cast<u8>(seconds);
      return true;
    }
    if (m_checked) {
      error = rangeText;
      return false;
    }
    field = static_cast<u8>(ClampDelay(seconds));
    text = std::to_string(field);
    return true;
  }

  bool Relays(PowerEventFields& f) {
    m_out.AcFlag = f.ac ? 1 : 0;
    m_out.SwFlag = f.sw ? 1 : 0;
    return Delay(f.acDelay, m_out.AcDelay, kRelayDelayText) &&
           Delay(f.swDelay, m_out.SwDelay, kSwitchDelayText);
  }

  bool Serial(PowerEventFields& f) {
    m_out.UartFlag = f.serial ? 1 : 0;
    if (!Delay(f.serialDelay, m_out.UartDelay, kSwitchDelayText)) return false;
    const size_t count = std::min<size_t>(f.serialItems.size(), kMaxSerialItems);
    for (size_t p = 0; p < count; ++p) {
      SerialItemFields& item = f.serialItems[p];
      const int s = ChoiceOr0(item.port, kMaxSerialItems);
      TQH250UartModParam& port = m_out.UartModParam[s];
      port.UartFlag = 1;
      m_out.UartExcOrd[p] = static_cast<u8>(s + 1);
      if (!Delay(item.delay, port.UartDelay, kSerialDelayText)) return false;
      Bytes(item.send, port.UartSndDat, port.UartSndLen);
      Bytes(item.expect, port.UartRevDat, port.UartRevLen);
    }
    return true;
  }

  bool Infrared(PowerEventFields& f) {
    m_out.IrSend = f.ir ? 1 : 0;
    if (!Delay(f.irDelay, m_out.IrSendDelay, kSwitchDelayText)) return false;
    const size_t count = std::min<size_t>(f.irItems.size(), kMaxIrItems);
    for (size_t p = 0; p < count; ++p) {
      IrItemFields& item = f.irItems[p];
      const int e = ChoiceOr0(item.emitter, kMaxIrItems);
      TQH250IrModParam& emitter = m_out.IrModParam[e];
      emitter.IrFlag = 1;
      emitter.IrIndex = static_cast<u8>(ChoiceOr0(item.instruction, QHC_IR_SLOTS));
      m_out.IrExcOrd[p] = static_cast<u8>(e + 1);
      if (!Delay(item.delay, emitter.IrDelay, kIrDelayText)) return false;
    }
    return true;
  }

  bool SecondIrDelay() {
    error = CheckSecondIrDelay(m_out);
    return error == nullptr;
  }

 private:
  static void Bytes(const std::string& text, u8 (&data)[kMaxSerialBytes], u8& length) {
    const std::vector<u8> bytes = ReadHexBytes(text, kMaxSerialBytes);
    std::copy(bytes.begin(), bytes.end(), data);
    length = static_cast<u8>(bytes.size());
  }

  bool m_checked;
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

long long DelayOfText(std::string_view text) {
  const std::string terminated(text);
  return std::strtoll(terminated.c_str(), nullptr, 10);
}

std::optional<std::string> CorrectedDelayText(std::string_view typed) {
  if (InRange(DelayOfText(typed))) return std::nullopt;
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
  const bool checked = full && use == WorkModeUse::Send;
  for (int i = 0; i < 2; ++i) {
    PowerEventFields& f = out.shown.events[i];
    PageCollector page(checked, out.record.FuncMod[i]);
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

}  // namespace qhc::rules
