#include "qhcrules/serial.h"

#include <algorithm>

namespace qhc::rules {

int ChoiceIndex(std::span<const u32> set, u32 value) {
  return static_cast<int>(std::find(set.begin(), set.end(), value) - set.begin());
}

u32 ChoiceValue(std::span<const u32> set, int index, u32 kept) {
  if (index >= 0 && size_t(index) < set.size()) return set[size_t(index)];
  return size_t(index) == set.size() ? kept : set.front();
}

UartChoices UartChoicesOf(const TQH250UartSet& record) {
  UartChoices choices;
  for (int p = 0; p < kUartPorts; ++p) {
    const TQH250UartSetParam& port = record.UartSetParam[p];
    UartPortChoices& c = choices[size_t(p)];
    c.rate = ChoiceIndex(kBaudRates, port.Baud);
    c.parity = ChoiceIndex(kParities, port.Parity);
    c.data = ChoiceIndex(kDataBits, port.Date);
    c.stop = ChoiceIndex(kStopBits, port.Stop);
    c.type = p == kTypedUartPort ? ChoiceIndex(kProtocolTypes, port.Protocl) : 0;
  }
  return choices;
}

UartComposition ComposeUartSet(const TQH250UartSet& cached, const UartChoices& choices) {
  UartComposition out{cached, false};
  auto take = [&out](u32& field, std::span<const u32> set, int choice) {
    const u32 value = ChoiceValue(set, choice, field);
    if (field == value) return;
    field = value;
    out.changed = true;
  };
  for (int p = 0; p < kUartPorts; ++p) {
    TQH250UartSetParam& port = out.record.UartSetParam[p];
    const UartPortChoices& c = choices[size_t(p)];
    take(port.Baud, kBaudRates, c.rate);
    take(port.Parity, kParities, c.parity);
    take(port.Date, kDataBits, c.data);
    take(port.Stop, kStopBits, c.stop);
    if (p == kTypedUartPort) {
      take(port.Protocl, kProtocolTypes, c.type);
    } else {
      port.Protocl = 0;
    }
  }
  return out;
}

}  // namespace qhc::rules
