// Serial line settings on the simulated device: stored at once, in effect only after a restart.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/device.h"
#include "sim_client.h"

namespace {

using namespace simtest;

bool Same(const TQH250UartSet& a, const TQH250UartSet& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(SimSerialTest, NewLineSettingsTakeEffectAtTheNextReboot) {
  qh250sim::Device device(FastConfig());
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  const TQH250UartSet factory = device.State().settings.uart;
  EXPECT_TRUE(Same(device.State().uartInEffect, factory));

  TQH250UartSet changed = factory;
  changed.UartSetParam[0].Baud = 115200;
  changed.UartSetParam[2].Parity = 24;
  {
    Client client(device);
    ASSERT_EQ(client.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
    ASSERT_EQ(Head(client.Request(QH250_EVT_SET_UART, changed)).wOptRtn, QHC_RTN_OK);
    EXPECT_TRUE(Same(device.State().settings.uart, changed));
    EXPECT_TRUE(Same(device.State().uartInEffect, factory));
    ASSERT_EQ(Head(client.Request(QH250_EVT_REBOOT)).wOptRtn, QHC_RTN_OK);
  }
  EXPECT_EQ(device.State().reboots, 1u);
  EXPECT_TRUE(Same(device.State().uartInEffect, changed));
  ASSERT_TRUE(Eventually([&] { return !device.State().rebooting; }));

  // A factory restore restarts the device with the factory settings.
  Client client(device);
  ASSERT_EQ(client.Login("admin", "admin"), QHC_RTN_DEFAULT_PASSWORD);
  ASSERT_EQ(Head(client.Request(QH250_EVT_RESTORE, LoginInfo("admin", "admin"))).wOptRtn,
            QHC_RTN_OK);
  EXPECT_TRUE(Same(device.State().uartInEffect, factory));
}

}  // namespace
