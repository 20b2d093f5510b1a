// Value sets and limits: serial choices, work-mode delays, the debug switch.
#include <gtest/gtest.h>

#include <climits>

#include "qhcrules/debugmode.h"
#include "qhcrules/serial.h"
#include "qhcrules/workmode.h"

namespace {

using namespace qhc::rules;

TEST(SerialChoices, StoredValueShowsItsIndexAndAnythingElseOneMoreEntry) {
  struct Case {
    const char* what;
    std::span<const u32> set;
    u32 value;
    int index;
  };
  const Case cases[] = {
      {"rate 43000", kBaudRates, 43000, 8},
      {"rate 14400 is not offered", kBaudRates, 14400, 12},
      {"rate 0 of a port never set up", kBaudRates, 0, 12},
      {"rate 300", kBaudRates, 300, 0},
      {"rate 115200", kBaudRates, 115200, 11},
      {"even parity", kParities, 24, 2},
      {"parity 16", kParities, 16, 3},
      {"8 data bits", kDataBits, 0x30000, 2},
      {"data bits 8 as a plain number", kDataBits, 8, 3},
      {"2 stop bits", kStopBits, 256, 1},
      {"stop bits 2 as a plain number", kStopBits, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChoiceIndex(c.set, c.value), c.index);
    // Each choice stands for its entry; the one after the set for the value kept.
    EXPECT_EQ(ChoiceValue(c.set, c.index, c.value), c.value);
  }
  // No choice counts as the first entry, and so does one past the kept value's.
  EXPECT_EQ(ChoiceValue(kBaudRates, -1, 14400), 300u);
  EXPECT_EQ(ChoiceValue(kBaudRates, 13, 14400), 300u);
}

TEST(WorkModeDelay, AnythingOutsideThreeMinutesBecomesThreeMinutes) {
  const std::pair<long long, u32> cases[] = {
      {0, 0}, {1, 1}, {180, 180}, {181, 180}, {-1, 180}, {LLONG_MAX, 180}, {LLONG_MIN, 180}};
  for (const auto& [typed, delay] : cases) EXPECT_EQ(ClampDelay(typed), delay) << typed;
}

TEST(DebugMode, OnlyARealSwitchIsWritten) {
  struct Case {
    bool selected;
    u8 device;
    std::optional<u8> write;
  };
  const Case cases[] = {
      {true, 0, 1},
      {false, 1, 0},
      {true, 1, std::nullopt},
      {false, 0, std::nullopt},
      {true, 2, std::nullopt},  // a value that is neither on nor off never counts as a change
      {false, 2, std::nullopt},
      {true, 255, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DebugModeToWrite(c.selected, c.device), c.write)
        << "option " << c.selected << ", device " << int(c.device);
  }
}

}  // namespace
