// The network page's rules: composing the record from the five fields, the settings that would
// cut a device off, change tracking and the address conflict comparison.
#include <gtest/gtest.h>

#include <cstring>

#include "qhcrules/address.h"
#include "qhcrules/network.h"

namespace {

using namespace qhc::rules;

TQH250NetParam Cached() {
  TQH250NetParam p{};
  p.wReserved = 0xBEEF;
  p.MqttPort = 1883;
  p.dwIP = DottedToAddress("192.168.1.2");
  p.dwSubMask = DottedToAddress("255.255.255.0");
  p.dwGateway = DottedToAddress("192.168.1.1");
  p.dwMqttIP = DottedToAddress("10.0.0.5");
  return p;
}

NetFields Typed() { return {"192.168.1.2", "255.255.255.0", "192.168.1.1", "10.0.0.5", "1883"}; }

bool Same(const TQH250NetParam& a, const TQH250NetParam& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(NetComposition, EachFieldInPageOrderGivesItsText) {
  struct Case {
    const char* what;
    void (*edit)(NetFields&);
    const char* error;
  };
  const Case cases[] = {
      {"empty address", [](NetFields& f) { f.ip = ""; }, "本机IP地址不能为空"},
      {"bad address", [](NetFields& f) { f.ip = "1.2.3"; }, "本机IP地址非法"},
      {"empty mask", [](NetFields& f) { f.mask = ""; }, "本机子网掩码不能为空"},
      {"bad mask", [](NetFields& f) { f.mask = "255.255.255.256"; }, "本机子网掩码非法"},
      {"empty gateway", [](NetFields& f) { f.gateway = ""; }, "本机网关不能为空"},
      {"bad gateway", [](NetFields& f) { f.gateway = "0.0.0.0"; }, "本机网关非法"},
      {"mask with a hole", [](NetFields& f) { f.mask = "255.0.255.0"; }, "本机子网掩码不连续"},
      {"mask with a low bit set", [](NetFields& f) { f.mask = "255.255.255.1"; },
       "本机子网掩码不连续"},
      {"mask of ones at the bottom", [](NetFields& f) { f.mask = "1.255.255.255"; },
       "本机子网掩码不连续"},
      {"gateway in the next subnet", [](NetFields& f) { f.gateway = "192.168.2.1"; },
       "本机网关与本机IP地址不在同一网段"},
      {"gateway outside a narrower subnet",
       [](NetFields& f) { f.mask = "255.255.255.128"; f.gateway = "192.168.1.200"; },
       "本机网关与本机IP地址不在同一网段"},
      {"gateway of another network",
       [](NetFields& f) { f.gateway = "10.0.0.1"; }, "本机网关与本机IP地址不在同一网段"},
      {"a new address leaves the gateway behind",
       [](NetFields& f) { f.ip = "192.168.7.2"; }, "本机网关与本机IP地址不在同一网段"},
      {"the mask's hole before an empty gateway",
       [](NetFields& f) { f.mask = "255.0.255.0"; f.gateway = ""; }, "本机子网掩码不连续"},
      {"the gateway's subnet before the MQTT address",
       [](NetFields& f) { f.gateway = "10.0.0.1"; f.mqttIp = "x"; },
       "本机网关与本机IP地址不在同一网段"},
      {"bad MQTT address", [](NetFields& f) { f.mqttIp = "10.0.0."; }, "平台IP地址非法"},
      {"port 0", [](NetFields& f) { f.mqttPort = "0"; }, "端口号在1-65535之间"},
      {"port 65536", [](NetFields& f) { f.mqttPort = "65536"; }, "端口号在1-65535之间"},
      {"port with letters", [](NetFields& f) { f.mqttPort = "18a3"; }, "端口号在1-65535之间"},
      {"negative port", [](NetFields& f) { f.mqttPort = "-1"; }, "端口号在1-65535之间"},
      {"huge port", [](NetFields& f) { f.mqttPort = "99999999999"; }, "端口号在1-65535之间"},
      {"everything wrong: the address first",
       [](NetFields& f) { f = {"", "x", "", "y", "0"}; }, "本机IP地址不能为空"},
      {"mask before gateway",
       [](NetFields& f) { f.mask = "1.2.3"; f.gateway = ""; }, "本机子网掩码非法"},
      {"gateway before the MQTT address",
       [](NetFields& f) { f.gateway = "1.2.3"; f.mqttIp = "x"; }, "本机网关非法"},
      {"MQTT address before the port",
       [](NetFields& f) { f.mqttIp = "1.2.3"; f.mqttPort = "0"; }, "平台IP地址非法"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetFields fields = Typed();
    c.edit(fields);
    const NetComposition r = ComposeNetParam(Cached(), fields);
    ASSERT_NE(r.error, nullptr);
    EXPECT_STREQ(r.error, c.error);
    EXPECT_FALSE(r.changed);
    EXPECT_FALSE(NetFieldsMatch(Cached(), fields));  // the save button stays on for the message
  }
}

TEST(NetComposition, AppliesFieldsToTheCachedRecordAndSaysWhetherAnythingChanged) {
  struct Case {
    const char* what;
    void (*cache)(TQH250NetParam&);  // the device's record before
    void (*edit)(NetFields&);
    bool changed;
    void (*expect)(TQH250NetParam&);  // the record to write, from the cached one
  };
  const auto none = [](TQH250NetParam&) {};
  const auto keep = [](NetFields&) {};
  const Case cases[] = {
      {"nothing typed differently", none, keep, false, none},
      {"leading zeros normalised away", none,
       [](NetFields& f) { f.ip = "192.168.001.002"; f.gateway = "192.168.1.001"; }, false, none},
      {"new address", none, [](NetFields& f) { f.ip = "192.168.1.20"; }, true,
       [](TQH250NetParam& p) { p.dwIP = DottedToAddress("192.168.1.20"); }},
      {"new mask and gateway", none,
       [](NetFields& f) { f.mask = "255.255.0.0"; f.gateway = "192.168.0.1"; }, true,
       [](TQH250NetParam& p) {
         p.dwSubMask = DottedToAddress("255.255.0.0");
         p.dwGateway = DottedToAddress("192.168.0.1");
       }},
      {"empty MQTT address is 0", none, [](NetFields& f) { f.mqttIp = ""; }, true,
       [](TQH250NetParam& p) { p.dwMqttIP = 0; }},
      {"empty MQTT address against 0", [](TQH250NetParam& p) { p.dwMqttIP = 0; },
       [](NetFields& f) { f.mqttIp = ""; }, false, none},
      {"empty port is 1883", none, [](NetFields& f) { f.mqttPort = ""; }, false, none},
      {"empty port against another port", [](TQH250NetParam& p) { p.MqttPort = 8883; },
       [](NetFields& f) { f.mqttPort = ""; }, true,
       [](TQH250NetParam& p) { p.MqttPort = 1883; }},
      {"port alone", none, [](NetFields& f) { f.mqttPort = "65535"; }, true,
       [](TQH250NetParam& p) { p.MqttPort = 65535; }},
      {"port 1", none, [](NetFields& f) { f.mqttPort = "1"; }, true,
       [](TQH250NetParam& p) { p.MqttPort = 1; }},
      {"a narrow subnet that still holds the gateway", none,
       [](NetFields& f) { f.mask = "255.255.255.252"; }, true,
       [](TQH250NetParam& p) { p.dwSubMask = DottedToAddress("255.255.255.252"); }},
      {"address and gateway move to another subnet together", none,
       [](NetFields& f) { f.ip = "10.20.30.40"; f.mask = "255.0.0.0"; f.gateway = "10.0.0.1"; },
       true,
       [](TQH250NetParam& p) {
         p.dwIP = DottedToAddress("10.20.30.40");
         p.dwSubMask = DottedToAddress("255.0.0.0");
         p.dwGateway = DottedToAddress("10.0.0.1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQH250NetParam cached = Cached();
    c.cache(cached);
    NetFields fields = Typed();
    c.edit(fields);
    TQH250NetParam expected = cached;
    c.expect(expected);
    const NetComposition r = ComposeNetParam(cached, fields);
    EXPECT_EQ(r.error, nullptr);
    EXPECT_EQ(r.changed, c.changed);
    EXPECT_TRUE(Same(r.record, expected));
    EXPECT_EQ(r.record.wReserved, 0xBEEF);  // the reserved word goes back as it was read
    EXPECT_EQ(NetFieldsMatch(cached, fields), !c.changed);
  }
}

// A record as a backup file or a device holds it, checked before it is sent.
TEST(NetReach, MaskAndGatewayOfAWholeRecord) {
  struct Case {
    const char* what;
    void (*edit)(TQH250NetParam&);
    const char* error;
  };
  const Case cases[] = {
      {"as the device has it", [](TQH250NetParam&) {}, nullptr},
      {"no gateway", [](TQH250NetParam& p) { p.dwGateway = 0; }, nullptr},
      {"a wider subnet", [](TQH250NetParam& p) {
         p.dwSubMask = DottedToAddress("255.255.0.0");
         p.dwGateway = DottedToAddress("192.168.200.1");
       }, nullptr},
      {"mask with a hole", [](TQH250NetParam& p) { p.dwSubMask = DottedToAddress("255.0.255.0"); },
       "本机子网掩码不连续"},
      {"no mask", [](TQH250NetParam& p) { p.dwSubMask = 0; }, "本机子网掩码不连续"},
      {"no mask and no gateway",
       [](TQH250NetParam& p) { p.dwSubMask = 0; p.dwGateway = 0; }, "本机子网掩码不连续"},
      {"gateway elsewhere", [](TQH250NetParam& p) { p.dwGateway = DottedToAddress("192.168.9.1"); },
       "本机网关与本机IP地址不在同一网段"},
      {"both wrong: the mask first", [](TQH250NetParam& p) {
         p.dwSubMask = DottedToAddress("255.255.0.255");
         p.dwGateway = DottedToAddress("10.0.0.1");
       }, "本机子网掩码不连续"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQH250NetParam p = Cached();
    c.edit(p);
    const char* got = CheckNetReach(p);
    if (c.error == nullptr) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      EXPECT_STREQ(got, c.error);
    }
  }
}

TEST(NetComposition, PageShowsTheRecordAndAnUnsetValueAsAnEmptyField) {
  const NetFields shown = NetFieldsOf(Cached());
  EXPECT_EQ(shown.ip, "192.168.1.2");
  EXPECT_EQ(shown.mask, "255.255.255.0");
  EXPECT_EQ(shown.gateway, "192.168.1.1");
  EXPECT_EQ(shown.mqttIp, "10.0.0.5");
  EXPECT_EQ(shown.mqttPort, "1883");
  EXPECT_TRUE(NetFieldsMatch(Cached(), shown));

  const NetFields blank = NetFieldsOf(TQH250NetParam{});
  for (const std::string* f : {&blank.ip, &blank.mask, &blank.gateway, &blank.mqttIp,
                               &blank.mqttPort}) {
    EXPECT_EQ(*f, "");
  }
}

TEST(NetComposition, DeviceAddressFieldAlone) {
  const std::pair<const char*, bool> current[] = {
      {"192.168.1.2", true}, {"192.168.001.2", true}, {"192.168.1.3", false}, {"", false},
      {"192.168.1", false}};
  for (const auto& [text, same] : current) {
    EXPECT_EQ(IsCurrentDeviceAddress(Cached(), text), same) << text;
  }

  const std::pair<const char*, const char*> checks[] = {
      {"", "本机IP地址不能为空"}, {"0.0.0.0", "本机IP地址非法"}, {"1.2.3.4.", "本机IP地址非法"},
      {"192.168.1.10", nullptr}};
  for (const auto& [text, error] : checks) {
    const char* got = CheckDeviceAddressField(text);
    if (error == nullptr) {
      EXPECT_EQ(got, nullptr) << text;
    } else {
      EXPECT_STREQ(got, error) << text;
    }
  }
}

TEST(AddressConflict, AnswersCompareAsTheirText) {
  EXPECT_EQ(HardwareAnswerText(std::nullopt), "FF: FF: FF: FF: FF: FF ");
  EXPECT_EQ(HardwareAnswerText(std::array<u8, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
            "00: 1A: 2B: 3C: 4D: 5E ");

  const std::string nobody = HardwareAnswerText(std::nullopt);
  const std::string device = HardwareAnswerText(std::array<u8, 6>{2, 0, 0, 0, 0, 1});
  const std::string other = HardwareAnswerText(std::array<u8, 6>{2, 0, 0, 0, 0, 2});
  const u32 address = DottedToAddress("192.168.1.20");
  struct Case {
    const char* what;
    u32 checked;
    const std::string& deviceAnswer;
    const std::string& checkedAnswer;
    bool free;
  };
  const Case cases[] = {
      {"nobody answers", address, device, nobody, true},
      {"the device itself answers", address, device, device, true},
      {"another station answers", address, device, other, false},
      {"the device is silent, another station answers", address, nobody, other, false},
      {"address 0", 0, device, nobody, false},
      {"address 0, even the device's own", 0, device, device, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressIsFree(c.checked, c.deviceAnswer, c.checkedAnswer), c.free) << c.what;
  }
}

TEST(AddressConflict, TheToolsOwnListCountsEveryDeviceButTheOneLoggedIn) {
  const auto record = [](const char* address, u8 macEnd) {
    TDevSearchInfo d{};
    d.dwIP = DottedToHostOrder(address);
    const u8 mac[6] = {2, 0x50, 0, 0, 0, macEnd};
    std::memcpy(d.Mac, mac, sizeof mac);
    return d;
  };
  const TDevSearchInfo self = record("192.168.1.2", 1);
  // The logged-in device listed as well; a device that took another address since keeps its
  // MAC; a record without a MAC is told apart by its address.
  TDevSearchInfo noMac{};
  noMac.dwIP = DottedToHostOrder("192.168.1.40");
  const std::vector<TDevSearchInfo> listed = {self, record("192.168.1.30", 3),
                                              record("192.168.1.2", 4), noMac};
  struct Case {
    const char* address;
    std::vector<TDevSearchInfo> listed;
    bool taken;
  };
  const Case cases[] = {
      {"192.168.1.30", listed, true},
      {"192.168.1.40", listed, true},
      {"192.168.1.31", listed, false},
      {"192.168.1.2", {self}, false},  // its own row
      {"192.168.1.2", listed, true},   // another device answers at it too
      {"192.168.1.30", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListedForAnother(DottedToHostOrder(c.address), self, c.listed), c.taken)
        << c.address << " among " << c.listed.size();
  }
  // The same record taken for the logged-in one after a move keeps being itself.
  TDevSearchInfo moved = self;
  moved.dwIP = DottedToHostOrder("192.168.1.50");
  EXPECT_FALSE(ListedForAnother(moved.dwIP, self, {moved}));
}

}  // namespace
