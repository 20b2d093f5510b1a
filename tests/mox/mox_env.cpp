#include <gtest/gtest.h>

#include "mox/mox.h"

namespace {

// Every test process runs on one started platform, stopped at the end so the sanitizer build
// sees every pool block given back.
class PlatformEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(MoxInit(FALSE, 0, "moxtest", 512, 1024)); }
  void TearDown() override { MoxQuit(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PlatformEnvironment);

}  // namespace
