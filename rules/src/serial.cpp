#include "qhcrules/serial.h"

#include <algorithm>

namespace qhc::rules {

int ChoiceIndex(std::span<const u32> set, u32 value) {
  const auto it = std::find(set.begin(), set.end(), value);
  return it == set.end() ? 0 : static_cast<int>(it - set.begin());
}

bool InSet(std::span<const u32> set, u32 value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

u32 ChoiceValue(std::span<const u32> set, int index) {
  return index >= 0 && size_t(index) < set.size() ? set[size_t(index)] : set.front();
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
  auto take = [&out](u32& field, u32 value) {
    if (field == value) return;
    field = value;
    out.changed = true;
  };
  for (int p = 0; p < kUartPorts; ++p) {
    TQH250UartSetParam& port = out.record.UartSetParam[p];
    const UartPortChoices& c = choices[size_t(p)];
    take(port.Baud, ChoiceValue(kBaudRates, c.rate));
    take(port.Parity, ChoiceValue(kParities, c.parity));
    take(port.Date, ChoiceValue(kDataBits, c.data));
    take(port.Stop, ChoiceValue(kStopBits, c.stop));
    if (p == kTypedUartPort) {
      take(port.Protocl, ChoiceValue(kProtocolTypes, c.type));
    } else {
      port.Protocl = 0;
    }
  }
  return out;
}

}  // namespace qhc::rules
