// The platform runs once per test process (the engine prints through its log). Searches stay on
// loopback unless a test names other adapters of its own namespace.
#include <gtest/gtest.h>

#include "mox/mox.h"
#include "qhcsearch/search.h"

namespace {

class SearchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qhcsearch::SetSearchAdapters("lo");
    ASSERT_TRUE(MoxInit(FALSE, 0, "searchtest", 512, 1024));
  }
  void TearDown() override {
    ExitMspSearch();
    MoxQuit();
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SearchEnvironment);

}  // namespace
