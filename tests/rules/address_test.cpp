// Dotted addresses as typed into the pages: the field check, normalisation and the two number
// forms the device records carry.
#include <gtest/gtest.h>

#include "qhcrules/address.h"

namespace {

using namespace qhc::rules;

TEST(DottedAddress, FieldCheckAcceptsOnlyPlainDottedQuads) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"192.168.1.10", true},
      {"1.2.3.4", true},
      {"255.255.255.255", true},
      {"10.0.0.1", true},
      {"192.168.001.010", true},  // 15 characters; only the first group may not start with 0
      {"0.0.0.0", false},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.", false},
      {".1.2.3.4", false},
      {"1.2.3.4.5", false},
      {"10.2..34", false},
      {"256.1.1.1", false},
      {"1.1.1.256", false},
      {"1.300.1.1", false},
      {"1234.1.1.1", false},        // four digits in a group
      {"1.1.1.0255", false},        // ... also in the last one
      {"192.168.001.0010", false},  // 16 characters
      {"1.2.3.", false},            // 6 characters
      {"a.b.c.d", false},
      {"1.2.3.4a", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"1.2.3.-4", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDottedAddress(c.text), c.valid) << '"' << c.text << '"';
}

TEST(DottedAddress, NormalisationDropsLeadingZerosAndLeavesOtherTextsAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"010.001.2.3", "10.1.2.3"},
      {"192.168.001.010", "192.168.1.10"},
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"", ""},
      {"1.2.3", "1.2.3"},          // not four numbers: unchanged, and no address
      {"1.2.3.256", "1.2.3.256"},
      {"abc", "abc"},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(NormalizeDotted(text), normal) << text;
}

TEST(DottedAddress, SocketFormHasTheFirstGroupInTheLowByte) {
  const std::pair<const char*, u32> cases[] = {
      {"192.168.1.2", 0x0201A8C0},
      {"255.255.255.0", 0x00FFFFFF},
      {"1.0.0.0", 0x00000001},
      {"0.0.0.1", 0x01000000},
      {"01.2.3.4", 0x04030201},  // numbers, whatever the field check says of them
      {"", 0},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"1.2.3.4x", 0},
      {"256.1.1.1", 0},
      {"1..2.3", 0},
  };
  for (const auto& [text, address] : cases) EXPECT_EQ(DottedToAddress(text), address) << text;

  // On the way back 0 turns into empty text, while 0x01000000 must still print although its three
  // low bytes are zero.
  EXPECT_EQ(AddressToDottedOrEmpty(0), "");
  EXPECT_EQ(AddressToDottedOrEmpty(0x0201A8C0), "192.168.1.2");
  EXPECT_EQ(AddressToDottedOrEmpty(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(AddressToDottedOrEmpty(0x01000000), "0.0.0.1");
}

TEST(DottedAddress, MasksAreOneRunOfOnesFromTheTop) {
  const std::pair<const char*, bool> cases[] = {
      {"255.255.255.0", true},   {"255.255.254.0", true},   {"128.0.0.0", true},
      {"255.255.255.252", true}, {"255.255.255.255", true}, {"255.0.0.0", true},
      {"255.0.255.0", false},    {"255.255.0.255", false},  {"255.255.255.1", false},
      {"0.255.255.255", false},  {"254.255.255.255", false}, {"0.0.0.0", false},
      {"255.255.253.0", false},
  };
  for (const auto& [text, contiguous] : cases) {
    EXPECT_EQ(IsContiguousMask(DottedToAddress(text)), contiguous) << text;
  }
  // 252 leaves two host bits in the third group, so 4 to 7 share a subnet and 8 begins the next.
  const u32 mask = DottedToAddress("255.255.252.0");
  EXPECT_TRUE(InSameSubnet(DottedToAddress("10.1.4.9"), DottedToAddress("10.1.7.254"), mask));
  EXPECT_FALSE(InSameSubnet(DottedToAddress("10.1.4.9"), DottedToAddress("10.1.8.1"), mask));
  EXPECT_FALSE(InSameSubnet(DottedToAddress("10.1.4.9"), DottedToAddress("11.1.4.9"), mask));
}

TEST(DottedAddress, HostOrderIsTheSearchRecordsForm) {
  EXPECT_EQ(HostOrderToDotted(0xC0A80102), "192.168.1.2");
  EXPECT_EQ(HostOrderToDotted(0), "0.0.0.0");  // the search list shows what the record holds
  EXPECT_EQ(HostOrderToAddress(0xC0A80102), 0x0201A8C0u);
  EXPECT_EQ(HostOrderToAddress(0x0A000001), DottedToAddress("10.0.0.1"));
  EXPECT_EQ(DottedToHostOrder("192.168.1.2"), 0xC0A80102u);
  // With the last group in the low byte, neighbouring addresses differ by 1 and a subtraction
  // counts addresses; the socket form would give 10 << 24 here.
  EXPECT_EQ(DottedToHostOrder("192.168.1.20") - DottedToHostOrder("192.168.1.10"), 10u);
  EXPECT_EQ(DottedToHostOrder(""), 0u);
  EXPECT_EQ(DottedToHostOrder("192.168.1"), 0u);
}

}  // namespace
