// The self-test agent: a full round over a loopback node, written to "log/MoxAgent.log".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mox_env.h"
#include "support/net_support.h"

namespace {

namespace fs = std::filesystem;

TEST(Agent, RoundOverALoopbackNodeIsLogged) {
  const fs::path old = fs::current_path();
  std::string tmpl = (fs::temp_directory_path() / "moxagent-XXXXXX").string();
  ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
  // The log is read back below by a relative path, so the test first moves into a fresh temporary
  // directory, where no log of an earlier run can satisfy the searches.
  fs::current_path(tmpl);

  ASSERT_TRUE(MoxAgentStart(0));
  EXPECT_FALSE(MoxAgentStart(0));  // one at a time
  u32 passed = 0, failed = 0;
  EXPECT_TRUE(moxtest::WaitUntil([&] { return MoxAgentResult(&passed, &failed); }, 30000));
  EXPECT_EQ(10u, passed);
  EXPECT_EQ(0u, failed);
  MoxAgentExit();
  // After the exit neither of the agent's two applications may still have a mailbox under its id.
  EXPECT_EQ(nullptr, SendQueIdFind(MOX_AGENT_SERVER_APP));
  EXPECT_EQ(nullptr, SendQueIdFind(MOX_AGENT_CLIENT_APP));

  std::ifstream in("log/MoxAgent.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(std::string::npos, text.str().find("MoxAgent: test passed: 10 of 10 instances"))
      << text.str();
  EXPECT_NE(std::string::npos, text.str().find("MoxAgent: cltInst10 passed (5 answers, 0 faults)"));

  fs::current_path(old);
  std::error_code ec;
  // Taking the error code keeps a failed clean-up from throwing.
  fs::remove_all(tmpl, ec);
}

}  // namespace
