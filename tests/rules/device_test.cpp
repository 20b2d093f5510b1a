// What the tool decides from a device's identity: work-mode format, model variant, power.
#include <gtest/gtest.h>

#include <cstring>

#include "qhcrules/device.h"

namespace {

using qhc::rules::ModelVariant;

TEST(WorkModeFormat, NewOnlyAboveTheLastOldVersion) {
  struct Case {
    const char* version;
    bool isNew;
  };
  const Case cases[] = {
      {"V5.2.0.4.0.20181226", false},
      {"V5.2.0.4.0.20181227", true},
      {"V5.2.0.4.0.20181225", false},
      {"V5.2.0.4.0.201812260", true},  // longer with the reference as prefix
      {"V5.2.0.4.0.2018122", false},
      {"V6", true},
      {"", false},
      {"V5.2.0.4.0.2018122\xB0", true},  // bytes compare unsigned
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "(null)");
    EXPECT_EQ(qhc::rules::UsesNewWorkModeFormat(c.version), c.isNew);
  }
}

TEST(WorkModeFormat, SearchRecordVersionFirstThenTheBoards) {
  constexpr const char* kOld = "V5.2.0.4.0.20181226";
  constexpr const char* kNew = "V5.3.0.2.0.20200815";
  struct Case {
    const char* what;
    const char* found;  // search record's version; null = no record
    const char* board;  // board information's version; null = not read
    bool isNew;
  };
  const Case cases[] = {
      {"record only, new", kNew, nullptr, true},
      {"record only, old", kOld, nullptr, false},
      {"the record wins over the board", kOld, kNew, false},
      {"the record wins, the other way", kNew, kOld, true},
      {"record without a version: the board", "", kNew, true},
      {"record without a version, old board", "", kOld, false},
      {"board only", nullptr, kNew, true},
      {"neither", nullptr, nullptr, false},
      {"no version anywhere", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDevSearchInfo found{};
    TQH250BrdInfo board{};
    if (c.found) std::strcpy(found.SoftVersion, c.found);
    if (c.board) std::strcpy(board.SoftVersion, c.board);
    EXPECT_EQ(qhc::rules::UsesNewWorkModeFormat(c.found ? &found : nullptr,
                                                c.board ? &board : nullptr),
              c.isNew);
  }
  // Fields filled to their end carry no NUL; the comparison stays inside them.
  TDevSearchInfo full{};
  std::memset(full.SoftVersion, 'V', sizeof full.SoftVersion);
  EXPECT_TRUE(qhc::rules::UsesNewWorkModeFormat(&full, nullptr));
  TQH250BrdInfo fullBoard;
  std::memset(&fullBoard, 'V', sizeof fullBoard);
  EXPECT_TRUE(qhc::rules::UsesNewWorkModeFormat(nullptr, &fullBoard));
}

TEST(ModelVariant, ByHardwareTypeWithinEachFormatAndPowerReadings) {
  struct Case {
    bool newFormat;
    u16 hardType;
    ModelVariant model;
    bool measuresPower;
  };
  const Case cases[] = {
      {false, 1374, ModelVariant::QH250L, true},
      {false, 0, ModelVariant::OldQH250, true},
      {false, 1, ModelVariant::OldQH250, true},
      {true, 0, ModelVariant::QH250L, false},
      {true, 1374, ModelVariant::QH250, true},
      {true, 1, ModelVariant::QH250, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.newFormat ? "new " : "old ") << c.hardType);
    EXPECT_EQ(qhc::rules::ModelFromHardType(c.newFormat, c.hardType), c.model);
    EXPECT_EQ(qhc::rules::MeasuresPower(c.newFormat, c.hardType), c.measuresPower);
  }
}

TEST(ModelVariant, ByTheSearchRecordsModelNameExactly) {
  const std::pair<const char*, ModelVariant> cases[] = {
      {"QH250-L", ModelVariant::QH250L},
      {"QH250", ModelVariant::QH250},
      {"QH250-L2", ModelVariant::QH250},
      {"qh250-l", ModelVariant::QH250},
      {"", ModelVariant::QH250},
  };
  for (const auto& [name, model] : cases) {
    TDevSearchInfo d{};
    std::strcpy(d.ModelName, name);
    EXPECT_EQ(qhc::rules::ModelFromName(d.ModelName, sizeof d.ModelName), model) << name;
  }
  // A field without its NUL is read up to its size only.
  const char unterminated[7] = {'Q', 'H', '2', '5', '0', '-', 'L'};
  EXPECT_EQ(qhc::rules::ModelFromName(unterminated, sizeof unterminated), ModelVariant::QH250L);
  EXPECT_EQ(qhc::rules::ModelFromName(nullptr, 0), ModelVariant::QH250);
}

}  // namespace
