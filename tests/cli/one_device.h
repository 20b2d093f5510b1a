// One simulated device on 127.0.0.1 and qhc run against it with the right password.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qhc_child.h"
#include "sim/device.h"

class OneDeviceTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Right.pw1";

  void StartDevice(qh250sim::Config config = {}) {
    config.address = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    m_device = std::make_unique<qh250sim::Device>(config);
    std::string why;
    ASSERT_TRUE(m_device->Start(&why)) << why;
  }
  // qhc with the device's address and port and the password's source before `tail`.
  ChildRun Run(const std::vector<std::string>& tail) {
    std::vector<std::string> args{"--ip", "127.0.0.1", "--port", std::to_string(m_device->Port()),
                                  "--password-env", "QHC_TEST_PW"};
    args.insert(args.end(), tail.begin(), tail.end());
    return Qhc(args, {std::string("QHC_TEST_PW=") + kPassword});
  }

  std::unique_ptr<qh250sim::Device> m_device;
};
