// The device's side of the search layouts: replies encoded from a record, requests read back.
// Each is checked against the tool's side of the same layout.
#include <gtest/gtest.h>

#include "qhcsearch/search.h"
#include "search_test_util.h"

namespace {

using namespace searchtest;
using namespace qhcsearch;

constexpr u8 kDevMac[6] = {0x02, 0x50, 0x7F, 0x00, 0x00, 0x05};
constexpr u8 kToolMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

Bytes Pattern(size_t n, u8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = u8(seed + 13 * i);
  return b;
}

// Encoding what the decoder made of a reply gives the reply's bytes back.
TEST(SearchDeviceSide, EncodedReplyIsTheDecodedOne) {
  const Bytes name = Cat({Text("Lobby controller", 33), Text("SN00012345", 11)});
  const Bytes model = Text("QH250-L", 33);
  const Bytes third = Text("fourteen chars", 15);
  const Bytes version = Text("V5.3.0.2.0.20200815", 64);
  const Bytes challengeExt = Cat({{0xF7, 0xF8}, version, {0x00, 0x02}, Pattern(32, 1),
                                  Pattern(16, 2), Pattern(64, 3)});
  const struct {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"nothing optional", Reply(kDevMac, 0x7F000005, 0x0250, 0, 0, 0)},
      {"every block, challenge", Reply(kDevMac, 0x0A420101, 0x0251, 1, 1, 1,
                                       Cat({name, model, third, challengeExt}))},
      {"name only, version, NDT2", Reply(kDevMac, 0xC0A80102, 0x0250, 1, 0, 0,
                                         Cat({name, {0xF7, 0xF7}, version}), "NDT2")},
      {"model only, unknown extension kind", Reply(kDevMac, 0x7F000005, 0x9999, 0, 1, 0,
                                                   Cat({model, {0x12, 0x34}, Bytes(64, 0)}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes p = c.packet;
    // The fixed fields the device fills however it likes.
    const Bytes fixed = Pattern(120 - 18, 7);
    for (size_t i = 18; i < 112; ++i) {
      if (i < 20 || (i >= 24 && i < 36) || i >= 40) p[i] = fixed[i - 18];
    }
    p[114] = 0x42;
    p[116] = 0xDE;
    const auto r = DecodeDetectReply(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(EncodeDetectReply(*r), p);
  }
}

// What the tool's builders send, read the way a device reads it.
TEST(SearchDeviceSide, RequestsReadBackAsBuilt) {
  std::array<u8, kNetParamSize> param;
  const Bytes pattern = Pattern(kNetParamSize, 9);
  std::copy(pattern.begin(), pattern.end(), param.begin());
  u8 challenge[32] = {1, 2, 3};
  const TNdtAuth auth = MakeNdtAuth(challenge, "admin", "secret");
  const auto detect = BuildDetectPacket(kToolMac);
  const auto unicast = BuildUnicastDetectPacket(kToolMac);
  const struct {
    const char* what;
    Bytes packet;
    u16 id;
    bool toDevice;
    bool longForm;
    Bytes payloadStart;
  } cases[] = {
      {"detect", Bytes(detect.begin(), detect.end()), kIdDetect, false, false, {}},
      {"unicast detect", Bytes(unicast.begin(), unicast.end()), kIdDetect, false, false, {}},
      {"set, short form", BuildSetNetParamPacket(kToolMac, kDevMac, nullptr, param),
       kIdSetNetParam, true, false, pattern},
      {"set, long form", BuildSetNetParamPacket(kToolMac, kDevMac, &auth, param), kIdSetNetParam,
       true, true, pattern},
      {"reboot, short form", BuildRebootPacket(kToolMac, kDevMac, nullptr), kIdReboot, true, false,
       {}},
      {"reboot, long form", BuildRebootPacket(kToolMac, kDevMac, &auth), kIdReboot, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = DecodeSearchRequest(c.packet);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->id, c.id);
    EXPECT_EQ(Bytes(q->SrcMac, q->SrcMac + 6), Bytes(kToolMac, kToolMac + 6));
    EXPECT_EQ(Bytes(q->DstMac, q->DstMac + 6),
              c.toDevice ? Bytes(kDevMac, kDevMac + 6) : Bytes(6, 0));
    EXPECT_EQ(q->longForm, c.longForm);
    EXPECT_EQ(std::memcmp(&q->auth, &auth, sizeof auth) == 0, c.longForm);
    const size_t head = c.longForm ? 70 : 18;
    EXPECT_EQ(q->payload.data(), c.packet.data() + head);
    EXPECT_EQ(q->payload.size(), c.packet.size() - head);
    EXPECT_TRUE(std::equal(c.payloadStart.begin(), c.payloadStart.end(), q->payload.begin()));
  }
  // Too short, another tag, a long form cut inside its authentication block.
  Bytes longReboot = BuildRebootPacket(kToolMac, kDevMac, &auth);
  longReboot.resize(69);
  Bytes otherTag(detect.begin(), detect.end());
  otherTag[3] = '3';
  for (const Bytes& bad : {Bytes(detect.begin(), detect.begin() + 17), otherTag, longReboot})
    EXPECT_FALSE(DecodeSearchRequest(bad).has_value()) << bad.size();
}

TEST(SearchDeviceSide, NetParamFromWireUndoesToWire) {
  std::array<u8, kNetParamSize> host;
  const Bytes pattern = Pattern(kNetParamSize, 3);
  std::copy(pattern.begin(), pattern.end(), host.begin());
  // The address 0x0A090801 at offset 0 goes big-endian; the uninterpreted bytes stay.
  const u32 ip = 0x0A090801;
  std::memcpy(host.data(), &ip, 4);
  auto wire = host;
  NetParamToWire(wire);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x0A, 0x09, 0x08, 0x01}));
  EXPECT_EQ(wire[40], host[40]);
  NetParamFromWire(wire);
  EXPECT_EQ(wire, host);
}

}  // namespace
