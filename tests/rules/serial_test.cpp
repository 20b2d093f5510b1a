// The serial page's rules: the record composed from the combo choices of the three ports, the
// change it makes, and the choices a stored record shows.
#include <gtest/gtest.h>

#include <cstring>

#include "qhcrules/serial.h"

namespace {

using namespace qhc::rules;

// 9600 8N1 on every port, protocol type 1 on the third.
TQH250UartSet Stored() {
  TQH250UartSet r{};
  for (TQH250UartSetParam& p : r.UartSetParam) p = {0, 0x30000, 0, 0, 9600};
  r.UartSetParam[2].Protocl = 1;
  return r;
}

UartChoices ChoicesOfStored() {
  UartChoices c;
  for (UartPortChoices& p : c) p = {5, 0, 2, 0, 0};
  c[2].type = 1;
  return c;
}

bool Same(const TQH250UartSet& a, const TQH250UartSet& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(UartComposition, EachChoiceStoresTheValueOfItsIndex) {
  struct Case {
    const char* what;
    void (*choose)(UartChoices&);
    void (*expect)(TQH250UartSet&);
    bool changed;
  };
  const Case cases[] = {
      {"nothing chosen", [](UartChoices&) {}, [](TQH250UartSet&) {}, false},
      {"rate 43000 on port 1", [](UartChoices& c) { c[0].rate = 8; },
       [](TQH250UartSet& r) { r.UartSetParam[0].Baud = 43000; }, true},
      {"rate 115200 on port 3", [](UartChoices& c) { c[2].rate = 11; },
       [](TQH250UartSet& r) { r.UartSetParam[2].Baud = 115200; }, true},
      {"odd parity on port 2", [](UartChoices& c) { c[1].parity = 1; },
       [](TQH250UartSet& r) { r.UartSetParam[1].Parity = 8; }, true},
      {"even parity on port 3", [](UartChoices& c) { c[2].parity = 2; },
       [](TQH250UartSet& r) { r.UartSetParam[2].Parity = 24; }, true},
      {"6 data bits on port 1", [](UartChoices& c) { c[0].data = 0; },
       [](TQH250UartSet& r) { r.UartSetParam[0].Date = 0x10000; }, true},
      {"7 data bits on port 2", [](UartChoices& c) { c[1].data = 1; },
       [](TQH250UartSet& r) { r.UartSetParam[1].Date = 0x20000; }, true},
      {"2 stop bits on port 2", [](UartChoices& c) { c[1].stop = 1; },
       [](TQH250UartSet& r) { r.UartSetParam[1].Stop = 256; }, true},
      {"protocol type 0 on port 3", [](UartChoices& c) { c[2].type = 0; },
       [](TQH250UartSet& r) { r.UartSetParam[2].Protocl = 0; }, true},
      // Ports 1 and 2 have no protocol type: their combo choice is never read.
      {"a type on port 1", [](UartChoices& c) { c[0].type = 1; }, [](TQH250UartSet&) {}, false},
      {"no rate chosen counts as the first", [](UartChoices& c) { c[1].rate = -1; },
       [](TQH250UartSet& r) { r.UartSetParam[1].Baud = 300; }, true},
      {"the entry after the set keeps the stored rate", [](UartChoices& c) { c[1].rate = 12; },
       [](TQH250UartSet&) {}, false},
      {"a rate past that counts as the first", [](UartChoices& c) { c[1].rate = 13; },
       [](TQH250UartSet& r) { r.UartSetParam[1].Baud = 300; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UartChoices choices = ChoicesOfStored();
    c.choose(choices);
    TQH250UartSet expected = Stored();
    c.expect(expected);
    const UartComposition r = ComposeUartSet(Stored(), choices);
    EXPECT_TRUE(Same(r.record, expected));
    EXPECT_EQ(r.changed, c.changed);
  }
}

TEST(UartComposition, ProtocolOfTheFirstTwoPortsIsWrittenAsZeroWithoutCountingAsAChange) {
  TQH250UartSet stored = Stored();
  stored.UartSetParam[0].Protocl = 5;
  stored.UartSetParam[1].Protocl = 1;
  const UartComposition same = ComposeUartSet(stored, UartChoicesOf(stored));
  EXPECT_FALSE(same.changed);
  EXPECT_TRUE(Same(same.record, Stored()));

  UartChoices choices = UartChoicesOf(stored);
  choices[0].stop = 1;
  const UartComposition changed = ComposeUartSet(stored, choices);
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.record.UartSetParam[0].Protocl, 0u);
  EXPECT_EQ(changed.record.UartSetParam[1].Protocl, 0u);
  EXPECT_EQ(changed.record.UartSetParam[0].Stop, 256u);
}

// Devices report values the page does not offer: a port never set up (every setting 0), or a
// rate like 14400. They show as one more entry and go back as they came.
TEST(UartChoices, AStoredValueOutsideItsSetIsShownAfterItAndKeptUnlessAnotherIsChosen) {
  TQH250UartSet stored = Stored();
  stored.UartSetParam[0] = {0, 0, 0, 0, 0};  // never set up
  stored.UartSetParam[1].Baud = 14400;
  stored.UartSetParam[2].Protocl = 7;  // no type of the page
  stored.UartSetParam[2].Parity = 16;
  const UartChoices shown = UartChoicesOf(stored);
  EXPECT_EQ(shown[0].rate, 12);
  EXPECT_EQ(shown[0].parity, 0);
  EXPECT_EQ(shown[0].data, 3);
  EXPECT_EQ(shown[0].stop, 0);
  EXPECT_EQ(shown[1].rate, 12);
  EXPECT_EQ(shown[2].rate, 5);
  EXPECT_EQ(shown[2].parity, 3);
  EXPECT_EQ(shown[2].type, 2);

  const UartComposition same = ComposeUartSet(stored, shown);
  EXPECT_FALSE(same.changed);
  EXPECT_TRUE(Same(same.record, stored));

  // Another choice replaces the value; the others stay as the device has them.
  UartChoices choices = shown;
  choices[1].rate = 5;
  choices[0].stop = 1;
  const UartComposition r = ComposeUartSet(stored, choices);
  EXPECT_TRUE(r.changed);
  TQH250UartSet expected = stored;
  expected.UartSetParam[1].Baud = 9600;
  expected.UartSetParam[0].Stop = 256;
  EXPECT_TRUE(Same(r.record, expected));
}

TEST(UartChoices, EveryChoiceReadsBackAsItself) {
  for (int rate = 0; rate < int(std::size(kBaudRates)); ++rate) {
    for (int parity = 0; parity < int(std::size(kParities)); ++parity) {
      UartChoices choices{};
      choices[0] = {rate, parity, rate % 3, rate % 2, 0};
      choices[1] = {11 - rate, 2 - parity, (rate + 1) % 3, (rate + 1) % 2, 0};
      choices[2] = {rate, parity, 2, 1, rate % 2};
      const TQH250UartSet record = ComposeUartSet(TQH250UartSet{}, choices).record;
      const UartChoices back = UartChoicesOf(record);
      for (int p = 0; p < kUartPorts; ++p) {
        SCOPED_TRACE(testing::Message()
                     << "rate " << rate << ", parity " << parity << ", port " << p);
        EXPECT_EQ(back[p].rate, choices[p].rate);
        EXPECT_EQ(back[p].parity, choices[p].parity);
        EXPECT_EQ(back[p].data, choices[p].data);
        EXPECT_EQ(back[p].stop, choices[p].stop);
        EXPECT_EQ(back[p].type, choices[p].type);
      }
    }
  }
}

}  // namespace
