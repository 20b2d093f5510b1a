// 'qhc ir' against a simulated QH250 on 127.0.0.1: the infrared page's checks and items, learning
// with its progress lines, and the device's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qhc_child.h"
#include "qhccli/json_map.h"
#include "sim/device.h"

namespace {

constexpr const char* kPassword = "Right.pw1";

class QhcIr : public ::testing::Test {
 protected:
  void SetUp() override { StartDevice({}); }

  // Slot 1 holds "Tv", slot 5 "Fan", both learned; `faults` as given.
  void StartDevice(qh250sim::Faults faults) {
    qh250sim::Config config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    config.search.port = 0;
    // Progress comes only as answers to the ticks: the link reads the device only while it
    // waits for an answer, so reports sent on their own would queue up behind each other.
    config.learnMs = 1500;
    config.learnProgressMs = 0;
    config.faults = faults;
    qh250sim::Settings factory = qh250sim::DefaultSettings(config.address);
    std::strcpy(factory.ir.ir_instruct[1].ir_name, "Tv");
    std::strcpy(factory.ir.ir_instruct[5].ir_name, "Fan");
    config.settings = factory;
    config.log = [this](std::string_view line) {
      if (line.find(" <- QH250_EVT_SET_INFRARED ") == std::string_view::npos) return;
      std::lock_guard lock(m_lock);
      ++m_irWrites;
    };
    m_device.reset();
    m_device = std::make_unique<qh250sim::Device>(config);
    std::string why;
    ASSERT_TRUE(m_device->Start(&why)) << why;
  }

  ChildRun Qhc(std::vector<std::string> tail) {
    std::vector<std::string> args{"--ip",           "127.0.0.1",
                                  "--port",         std::to_string(m_device->Port()),
                                  "--password-env", "QHC_TEST_PW"};
    args.insert(args.end(), tail.begin(), tail.end());
    return ::Qhc(args, {std::string("QHC_TEST_PW=") + kPassword});
  }

  std::string Name(int slot) { return m_device->State().settings.ir.ir_instruct[slot].ir_name; }
  int IrWrites() {
    std::lock_guard lock(m_lock);
    return m_irWrites;
  }

  std::mutex m_lock;
  int m_irWrites = 0;
  std::unique_ptr<qh250sim::Device> m_device;
};

TEST_F(QhcIr, ListShowsTheTenSlots) {
  const ChildRun text = Qhc({"ir", "list"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "0  (free)\n1  Tv\n2  (free)\n3  (free)\n4  (free)\n5  Fan\n6  (free)\n7  (free)\n"
            "8  (free)\n9  (free)\n");

  const ChildRun json = Qhc({"--json", "ir", "list"});
  ASSERT_EQ(json.code, 0) << json.err;
  const qhc::cli::Json all = qhc::cli::Json::parse(json.out);
  ASSERT_EQ(all.size(), 10u);
  for (int slot = 0; slot < 10; ++slot) {
    const std::string name = slot == 1 ? "Tv" : slot == 5 ? "Fan" : "";
    EXPECT_EQ(all[slot],
              (qhc::cli::Json{{"index", slot}, {"name", name}, {"used", !name.empty()}}));
  }
}

// Refused input ends before anything is written, with the page's texts and in the page's order.
TEST_F(QhcIr, RefusedNamesAndSlotsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"ir", "learn", "3", "Tv1"}, "ir learn: 红外指令名称只能为英文字符"},
      {{"ir", "learn", "3", "Tv On"}, "ir learn: 红外指令名称只能为英文字符"},
      {{"ir", "learn", "3", "电视"}, "ir learn: 红外指令名称只能为英文字符"},
      {{"ir", "learn", "3", ""}, "ir learn: 红外指令名称不能为空"},
      {{"ir", "learn", "10", "Radio"}, "ir learn: 红外指令编号只能为0到9之间"},
      {{"ir", "learn", "x", "Tv1"}, "ir learn: 红外指令名称只能为英文字符"},
      {{"ir", "learn", "3", "Fan"}, "ir learn: 红外指令名称重复"},
      {{"ir", "rename", "1", "Fan"}, "ir rename: 红外指令名称重复"},
      {{"ir", "rename", "3", "Radio"}, "ir rename: slot 3 holds no instruction"},
      {{"ir", "delete", "1", "3"}, "ir delete: slot 3 holds no instruction"},
      {{"ir", "delete", "1", "12"}, "ir delete: 红外指令编号只能为0到9之间"},
      {{"ir", "send", "3", "--emitter", "1"}, "ir send: slot 3 holds no instruction"},
      {{"ir", "send", "1", "--emitter", "3"}, "ir send: --emitter 1, 2 or both is required"},
  };
  for (const Case& c : cases) {
    const ChildRun run = Qhc(c.args);
    EXPECT_EQ(run.code, 2) << c.error;
    EXPECT_EQ(run.err, "qhc: " + c.error + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(IrWrites(), 0);
  EXPECT_EQ(Name(1), "Tv");
  EXPECT_TRUE(m_device->State().irLearned[1]);
}

TEST_F(QhcIr, LearnReportsProgressUntilTheDeviceHasLearned) {
  const ChildRun run = Qhc({"ir", "learn", "3", "Radio"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("learning slot 3 ...\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("learned slot 3: Radio\n")) << run.out;
  EXPECT_EQ(Name(3), "Radio");
  EXPECT_TRUE(m_device->State().irLearned[3]);

  // Learning again into a used slot under its own name is the page's modify and study.
  const ChildRun again = Qhc({"--json", "ir", "learn", "1", "Tv"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("{\"learning\":1}\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"used\": true"), std::string::npos) << again.out;
}

TEST_F(QhcIr, ALearningTheDeviceGivesUpFailsWithThePagesText) {
  qh250sim::Faults faults;
  faults.learnFails = true;
  StartDevice(faults);
  const ChildRun run = Qhc({"ir", "learn", "3", "Radio"});
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.err, "qhc: ir learn: 红外指令学习失败请重试\n");
  EXPECT_EQ(Name(3), "");
  EXPECT_FALSE(m_device->State().irLearned[3]);
}

TEST_F(QhcIr, RenameKeepsTheCodeAndAnUnchangedNameWritesNothing) {
  const ChildRun same = Qhc({"ir", "rename", "1", "Tv"});
  ASSERT_EQ(same.code, 0) << same.err;
  EXPECT_TRUE(same.out.starts_with("nothing to change")) << same.out;
  EXPECT_EQ(IrWrites(), 0);

  const ChildRun renamed = Qhc({"ir", "rename", "1", "Television"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  EXPECT_TRUE(renamed.out.starts_with("saved")) << renamed.out;
  EXPECT_EQ(IrWrites(), 1);
  EXPECT_EQ(Name(1), "Television");
  EXPECT_TRUE(m_device->State().irLearned[1]);
}

TEST_F(QhcIr, DeleteWritesOneItemPerSlotAndFreesThem) {
  const ChildRun run = Qhc({"ir", "delete", "1", "5"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "deleted slot 1\ndeleted slot 5\n");
  EXPECT_EQ(IrWrites(), 2);
  const qh250sim::DeviceState st = m_device->State();
  for (int slot : {1, 5}) {
    EXPECT_EQ(st.settings.ir.ir_instruct[slot].ir_name[0], 0) << slot;
    EXPECT_FALSE(st.irLearned[slot]) << slot;
  }
}

TEST_F(QhcIr, SendUsesTheChosenEmitters) {
  for (const char* emitter : {"1", "2", "both"}) {
    const ChildRun run = Qhc({"ir", "send", "5", "--emitter", emitter});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, std::string("sent slot 5 on emitter ") + emitter + "\n");
  }
  const qh250sim::DeviceState st = m_device->State();
  EXPECT_EQ(st.irSent[0], 2u);
  EXPECT_EQ(st.irSent[1], 2u);
}

TEST_F(QhcIr, DeviceRefusalsEndWithTheirCode) {
  qh250sim::Faults faults;
  faults.refuseInfrared = true;
  StartDevice(faults);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"ir", "send", "1", "--emitter", "both"}, "ir send: refused by the device (wOptRtn 0xFFFF)"},
      {{"ir", "rename", "1", "Radio"}, "ir rename: refused by the device (wOptRtn 0xFFFF)"},
      {{"ir", "delete", "5"}, "ir delete 5: refused by the device (wOptRtn 0xFFFF)"},
      {{"ir", "learn", "3", "Radio"}, "ir learn: refused by the device (wOptRtn 0xFFFF)"},
  };
  for (const Case& c : cases) {
    const ChildRun run = Qhc(c.args);
    EXPECT_EQ(run.code, 5) << c.error;
    EXPECT_EQ(run.err, "qhc: " + c.error + "\n");
  }
  EXPECT_EQ(Name(1), "Tv");
  EXPECT_EQ(Name(5), "Fan");
  EXPECT_EQ(m_device->State().irSent[0], 0u);
}

}  // namespace
