// The search packet codec: detect replies and short reports as decoded, the receive filter,
// and every request layout against golden bytes.
#include <gtest/gtest.h>

#include <cstddef>

#include "qhcsearch/search.h"
#include "search_test_util.h"

namespace {

using namespace searchtest;
using namespace qhcsearch;

constexpr u8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Fields of the packed records are read by value (unary +): gtest would bind a reference to a
// misaligned member.
std::string Str(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The record layout is shared with the callers that read fields by offset.
TEST(SearchRecord, FieldOffsets) {
  const struct {
    size_t offset, expected;
  } cases[] = {
      {offsetof(TDevSearchInfo, wReserved6), 6},   {offsetof(TDevSearchInfo, dwIP), 8},
      {offsetof(TDevSearchInfo, dwValue12), 12},   {offsetof(TDevSearchInfo, dwDevType), 24},
      {offsetof(TDevSearchInfo, wReserved28), 28}, {offsetof(TDevSearchInfo, dwValue30), 30},
      {offsetof(TDevSearchInfo, Data34), 34},      {offsetof(TDevSearchInfo, wValue98), 98},
      {offsetof(TDevSearchInfo, HasName), 100},    {offsetof(TDevSearchInfo, HasThird), 103},
      {offsetof(TDevSearchInfo, Data104), 104},    {offsetof(TDevSearchInfo, DevName), 108},
      {offsetof(TDevSearchInfo, SerialNo), 141},   {offsetof(TDevSearchInfo, ModelName), 152},
      {offsetof(TDevSearchInfo, ThirdText), 185},  {offsetof(TDevSearchInfo, ExtKind), 200},
      {offsetof(TDevSearchInfo, SoftVersion), 202}, {offsetof(TDevSearchInfo, wExtValue), 266},
      {offsetof(TDevSearchInfo, Challenge), 268},  {offsetof(TDevSearchInfo, ExtData300), 300},
      {offsetof(TDevSearchInfo, ExtData316), 316}, {offsetof(TDevSearchInfo, IsNdt2), 380},
      {offsetof(TNdtAuth, Digest), 32},            {offsetof(TNdtAuth, wReserved), 48},
      {offsetof(TDevShortReport, dwValue), 6},
  };
  for (const auto& c : cases) EXPECT_EQ(c.offset, c.expected);
}

// Every fixed field of the 120 bytes, with all flags 0: no blocks, no extension.
TEST(SearchDecode, FixedPartWithoutBlocks) {
  Bytes p = Reply(kMac, 0xC0A80102, 0x0250, 0, 0, 0);
  ASSERT_EQ(p.size(), 120u);
  const Bytes raw = {0xAB, 0xCD};  // packet 18: copied as it stands
  std::copy(raw.begin(), raw.end(), p.begin() + 18);
  const Bytes be = {0, 0, 0, 0x0C, 0, 0, 0, 0x10, 0, 0, 0, 0x14};
  std::copy(be.begin(), be.end(), p.begin() + 24);
  p[40] = 0x12, p[41] = 0x34;
  p[42] = 1, p[43] = 2, p[44] = 3, p[45] = 4;
  for (int i = 0; i < 64; ++i) p[46 + i] = u8(i + 1);
  p[110] = 0x01, p[111] = 0x62;
  p[114] = 0x7F;
  p[116] = 0xDE, p[117] = 0xAD, p[118] = 0xBE, p[119] = 0xEF;

  const auto r = DecodeDetectReply(p);
  ASSERT_TRUE(r);
  const auto* b = reinterpret_cast<const u8*>(&*r);
  EXPECT_EQ(0, std::memcmp(r->Mac, kMac, 6));
  EXPECT_EQ(b[6], 0xAB);
  EXPECT_EQ(b[7], 0xCD);
  EXPECT_EQ(+r->dwIP, 0xC0A80102u);
  EXPECT_EQ(+r->dwValue12, 0x0Cu);
  EXPECT_EQ(+r->dwValue16, 0x10u);
  EXPECT_EQ(+r->dwValue20, 0x14u);
  EXPECT_EQ(+r->dwDevType, 0x0250u);
  EXPECT_EQ(b[28], 0x12);
  EXPECT_EQ(b[29], 0x34);
  EXPECT_EQ(+r->dwValue30, 0x01020304u);
  EXPECT_EQ(0, std::memcmp(r->Data34, p.data() + 46, 64));
  EXPECT_EQ(+r->wValue98, 0x0162);
  EXPECT_EQ(r->byValue102, 0x7F);
  EXPECT_EQ(0, std::memcmp(r->Data104, p.data() + 116, 4));
  EXPECT_EQ(Str(r->DevName, 33), "---");
  EXPECT_EQ(Str(r->SerialNo, 11), "");
  EXPECT_EQ(Str(r->ModelName, 33), "QH250");
  EXPECT_EQ(Str(r->SoftVersion, 64), "");
  EXPECT_EQ(+r->ExtKind, 0);
  EXPECT_EQ(b[266], 1);
  EXPECT_EQ(b[267], 0);
  EXPECT_EQ(+r->IsNdt2, 0u);
  // Nothing else was written.
  for (size_t i = 120; i < 384; ++i) {
    if ((i >= 108 && i < 111) || (i >= 152 && i < 157) || i == 266) continue;
    EXPECT_EQ(b[i], 0) << "record offset " << i;
  }
}

Bytes NameBlock(const std::string& name, const std::string& serial) {
  return Cat({Text(name, 33), Text(serial, 11)});
}

Bytes Ext(u16 kind, size_t size) {
  Bytes e(size, 0);
  e[0] = u8(kind >> 8);
  e[1] = u8(kind);
  return e;
}

// The optional blocks in their order, and the extension that may follow them.
TEST(SearchDecode, BlocksAndExtension) {
  const std::string name32(32, 'N');
  const Bytes f7f7 = [] {
    Bytes e = Ext(0xF7F7, 66);
    const Bytes v = Text("V5.2.0.4.0.20190101", 64);
    std::copy(v.begin(), v.end(), e.begin() + 2);
    return e;
  }();
  Bytes f7f8 = Ext(0xF7F8, 180);
  const Bytes v = Text("V6.0.1", 64);
  std::copy(v.begin(), v.end(), f7f8.begin() + 2);
  f7f8[66] = 0x02, f7f8[67] = 0x03;
  for (int i = 0; i < 32; ++i) f7f8[68 + i] = u8(0xC0 + i);
  for (int i = 0; i < 16; ++i) f7f8[100 + i] = u8(0x70 + i);
  for (int i = 0; i < 64; ++i) f7f8[116 + i] = u8(0x10 + i);

  struct Case {
    const char* what;
    Bytes packet;
    std::string name, serial, model, third, version;
    u16 kind, extValue;
    u32 ndt2;
  };
  const Case cases[] = {
      {"name block", Reply(kMac, 1, 0x0250, 1, 0, 0, NameBlock("Lobby-1", "SN12345678")),
       "Lobby-1", "SN12345678", "QH250", "", "", 0, 1, 0},
      {"any non-zero flag A", Reply(kMac, 1, 0x0251, 2, 0, 0, NameBlock("Hall", "7")), "Hall", "7",
       "QH250-L", "", "", 0, 1, 0},
      {"name cut to 32, serial to 10",
       Reply(kMac, 1, 0x0250, 1, 0, 0, Cat({Text(name32 + "X", 33), Text("ABCDEFGHIJK", 11)})),
       name32, "ABCDEFGHIJ", "QH250", "", "", 0, 1, 0},
      {"model block", Reply(kMac, 1, 0x0250, 0, 1, 0, Text("QH250-L", 33)), "---", "", "QH250-L",
       "", "", 0, 1, 0},
      {"flag B other than 1: table", Reply(kMac, 1, 0x0251, 0, 2, 0, Text("QH250", 33)), "---", "",
       "QH250-L", "", "", 0, 1, 0},
      {"unknown type code", Reply(kMac, 1, 0xDEAD, 0, 0, 0), "---", "", "unknowdev", "", "", 0, 1,
       0},
      {"all three blocks",
       Reply(kMac, 1, 0x0250, 1, 1, 1,
             Cat({NameBlock("Gate", "S1"), Text("QH250", 33), Text("ABCDEFGHIJKLMNZ", 15)})),
       "Gate", "S1", "QH250", "ABCDEFGHIJKLMN", "", 0, 1, 0},
      {"0xF7F7 version", Reply(kMac, 1, 0x0250, 0, 0, 0, f7f7), "---", "", "QH250", "",
       "V5.2.0.4.0.20190101", 0xF7F7, 0, 0},
      {"extension after name and model",
       Reply(kMac, 1, 0x0250, 1, 1, 0, Cat({NameBlock("Gate", "S1"), Text("QH250", 33), f7f7})),
       "Gate", "S1", "QH250", "", "V5.2.0.4.0.20190101", 0xF7F7, 0, 0},
      {"other kind", Reply(kMac, 1, 0x0250, 0, 0, 0, Ext(0x1234, 66)), "---", "", "QH250", "", "",
       0x1234, 1, 0},
      {"65 bytes left: no extension", Reply(kMac, 1, 0x0250, 0, 0, 0, Bytes(f7f7.begin(), f7f7.end() - 1)),
       "---", "", "QH250", "", "", 0, 1, 0},
      {"NDT2", Reply(kMac, 1, 0x0250, 0, 0, 0, {}, "NDT2"), "---", "", "QH250", "", "", 0, 1, 1},
      {"0xF7F8", Reply(kMac, 1, 0x0250, 0, 0, 0, f7f8, "NDT2"), "---", "", "QH250", "", "V6.0.1",
       0xF7F8, 0x0203, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = DecodeDetectReply(c.packet);
    ASSERT_TRUE(r);
    EXPECT_EQ(Str(r->DevName, 33), c.name);
    EXPECT_EQ(Str(r->SerialNo, 11), c.serial);
    EXPECT_EQ(Str(r->ModelName, 33), c.model);
    EXPECT_EQ(Str(r->ThirdText, 15), c.third);
    EXPECT_EQ(Str(r->SoftVersion, 64), c.version);
    EXPECT_EQ(+r->ExtKind, c.kind);
    EXPECT_EQ(+r->wExtValue, c.extValue);
    EXPECT_EQ(+r->IsNdt2, c.ndt2);
    if (c.kind == 0xF7F8) {
      EXPECT_EQ(0, std::memcmp(r->Challenge, f7f8.data() + 68, 32));
      EXPECT_EQ(0, std::memcmp(r->ExtData300, f7f8.data() + 100, 16));
      EXPECT_EQ(0, std::memcmp(r->ExtData316, f7f8.data() + 116, 64));
    } else {
      EXPECT_EQ(0, std::memcmp(r->Challenge, Bytes(32, 0).data(), 32));
    }
  }
}

// A version that fills all 64 bytes keeps the record's text terminated.
TEST(SearchDecode, VersionTextStaysTerminated) {
  Bytes e = Ext(0xF7F7, 66);
  std::fill(e.begin() + 2, e.end(), 'v');
  const auto r = DecodeDetectReply(Reply(kMac, 1, 0x0250, 0, 0, 0, e));
  ASSERT_TRUE(r);
  EXPECT_EQ(Str(r->SoftVersion, 64), std::string(63, 'v'));
}

TEST(SearchDecode, MalformedRepliesRejected) {
  Bytes wrongTag = Reply(kMac, 1, 0x0250, 0, 0, 0);
  wrongTag[3] = '3';
  Bytes report = Reply(kMac, 1, 0x0250, 0, 0, 0);
  report[17] = 4;
  const Bytes full = Reply(kMac, 1, 0x0250, 0, 0, 0);
  const struct {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"119 bytes", Bytes(full.begin(), full.end() - 1)},
      {"tag NDT3", wrongTag},
      {"id 4", report},
      {"name block missing", Reply(kMac, 1, 0x0250, 1, 0, 0, Bytes(43, 'n'))},
      {"model block missing", Reply(kMac, 1, 0x0250, 0, 1, 0, Bytes(32, 'm'))},
      {"third block missing", Reply(kMac, 1, 0x0250, 0, 0, 1, Bytes(14, 't'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeDetectReply(c.packet)) << c.what;
}

TEST(SearchDecode, ShortReport) {
  const Bytes good = {'N', 'D', 'T', '2', 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0, 0, 0, 0, 0,
                      0x00, 0x04, 0x12, 0x34, 0x56, 0x78};
  const auto r = DecodeShortReport(good);
  ASSERT_TRUE(r);
  const u8 mac[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  EXPECT_EQ(0, std::memcmp(r->Mac, mac, 6));
  EXPECT_EQ(+r->dwValue, 0x12345678u);

  Bytes otherId = good;
  otherId[17] = 2;
  EXPECT_FALSE(DecodeShortReport(Bytes(good.begin(), good.end() - 1)));
  EXPECT_FALSE(DecodeShortReport(otherId));
}

// What the receive thread queues.
TEST(SearchDecode, ReceiveFilter) {
  auto datagram = [](size_t size, const char* tag, u8 id) {
    Bytes d(size, 0);
    std::memcpy(d.data(), tag, std::min<size_t>(4, size));
    if (size > 17) d[17] = id;
    return d;
  };
  const struct {
    size_t size;
    const char* tag;
    u8 id;
    bool accepted;
  } cases[] = {
      {17, "NDT1", 0, false}, {18, "NDT1", 1, true},  {18, "NDT2", 2, true},
      {22, "NDT1", 4, true},  {1024, "NDT1", 2, true}, {1025, "NDT1", 2, false},
      {40, "NDT1", 3, false}, {40, "NDT1", 5, false}, {40, "NDT1", 0, false},
      {40, "NDT3", 2, false}, {40, "ndt1", 2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AcceptDatagram(datagram(c.size, c.tag, c.id)), c.accepted)
        << c.size << " " << c.tag << " id " << int(c.id);
  Bytes longForm = datagram(40, "NDT1", 2);
  longForm[16] = 0x32, longForm[17] = 0x10;
  EXPECT_FALSE(AcceptDatagram(longForm));
}

TEST(SearchModels, TableAndUnknownCodes) {
  const struct {
    u32 type;
    const char* name;
  } cases[] = {{0x0250, "QH250"}, {0x0251, "QH250-L"}, {0x0120, "QH120"},
               {0, "unknowdev"},  {0x02500000, "unknowdev"}, {0xFFFFFFFF, "unknowdev"}};
  for (const auto& c : cases) EXPECT_STREQ(ModelNameForType(c.type), c.name);
}

const u8 kSrc[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const u8 kDst[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kTrailer = {'1', '.', '3', '.', '0', '.', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(SearchBuild, DetectRequests) {
  const Bytes detect = Cat({{'N', 'D', 'T', '1', 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                             0, 0, 0, 0, 0, 0, 0x00, 0x01},
                            kTrailer});
  const auto d = BuildDetectPacket(kSrc);
  EXPECT_EQ(Bytes(d.begin(), d.end()), detect);

  Bytes unicast = {'N', 'D', 'T', '1', 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                   0, 0, 0, 0, 0, 0, 0x00, 0x01};
  unicast.resize(36, 0);
  const auto u = BuildUnicastDetectPacket(kSrc);
  EXPECT_EQ(Bytes(u.begin(), u.end()), unicast);
}

// The digest checked here was computed outside this code (md5sum over the same text).
TEST(SearchBuild, AuthenticationBlock) {
  u8 challenge[32];
  for (int i = 0; i < 32; ++i) challenge[i] = u8(i);
  const struct {
    const u8* challenge;
    const char* user;
    const char* password;
    const char* storedUser;
    Bytes digest;
  } cases[] = {
      // "000102...1E1F:admin:123456"
      {challenge, "admin", "123456", "admin",
       {0xda, 0xe9, 0xa0, 0xe7, 0x74, 0xe0, 0xc3, 0xd2, 0x5b, 0x4a, 0x39, 0x06, 0x57, 0x46, 0x29,
        0xd4}},
      // "A5A5...A5:abcdefghijklmnopqrstuvwxyz01234:pw": the user name is cut to 31 characters.
      {nullptr, "abcdefghijklmnopqrstuvwxyz0123456789", "pw", "abcdefghijklmnopqrstuvwxyz01234",
       {0xfe, 0x22, 0x96, 0x3b, 0xf2, 0x5b, 0x0b, 0x63, 0xbe, 0x49, 0x86, 0x64, 0xbb, 0x22, 0x03,
        0xd3}},
  };
  u8 a5[32];
  std::memset(a5, 0xA5, sizeof a5);
  for (const auto& c : cases) {
    const TNdtAuth a = MakeNdtAuth(std::span<const u8, 32>(c.challenge ? c.challenge : a5, 32),
                                   c.user, c.password);
    EXPECT_EQ(Str(a.UserName, 32), c.storedUser);
    EXPECT_EQ(Bytes(a.Digest, a.Digest + 16), c.digest) << c.user;
    EXPECT_EQ(+a.wReserved, 0);
    const auto* raw = reinterpret_cast<const u8*>(&a);
    for (size_t i = std::strlen(c.storedUser); i < 32; ++i) EXPECT_EQ(raw[i], 0);
  }
}

// The caller's record in host order becomes network order in place; other bytes stay.
TEST(SearchBuild, NetParamConversion) {
  Bytes param(98);
  for (size_t i = 0; i < param.size(); ++i) param[i] = u8(0x80 + i);
  const u32 values[] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x0A0B0C0D};
  const size_t offsets[] = {0, 6, 10, 14, 20};
  for (int i = 0; i < 5; ++i) std::memcpy(param.data() + offsets[i], &values[i], 4);
  const u16 port = 0xA1B2;
  std::memcpy(param.data() + 88, &port, 2);
  Bytes expected = param;
  const Bytes wire[] = {{0x11, 0x22, 0x33, 0x44}, {0x55, 0x66, 0x77, 0x88}, {0x99, 0xAA, 0xBB, 0xCC},
                        {0xDD, 0xEE, 0xFF, 0x00}, {0x0A, 0x0B, 0x0C, 0x0D}};
  for (int i = 0; i < 5; ++i) std::copy(wire[i].begin(), wire[i].end(), expected.begin() + offsets[i]);
  expected[88] = 0xA1, expected[89] = 0xB2;

  NetParamToWire(std::span<u8, 98>(param.data(), 98));
  EXPECT_EQ(param, expected);
}

TEST(SearchBuild, SetAndRebootForms) {
  Bytes param(98);
  for (size_t i = 0; i < param.size(); ++i) param[i] = u8(i);
  const std::span<const u8, 98> p(param.data(), 98);
  u8 challenge[32];
  for (int i = 0; i < 32; ++i) challenge[i] = u8(i);
  const TNdtAuth auth = MakeNdtAuth(challenge, "admin", "123456");

  const Bytes head = {'N', 'D', 'T', '1', 0x02, 0xAA, 0xBB, 0xCC, 0xDD,
                      0xEE, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Bytes authBlock = Cat({Text("admin", 32),
                               {0xda, 0xe9, 0xa0, 0xe7, 0x74, 0xe0, 0xc3, 0xd2, 0x5b, 0x4a, 0x39,
                                0x06, 0x57, 0x46, 0x29, 0xd4},
                               {0, 0}});
  const struct {
    const char* what;
    Bytes built, expected;
  } cases[] = {
      {"set, short form", BuildSetNetParamPacket(kSrc, kDst, nullptr, p),
       Cat({head, {0x00, 0x03}, param, kTrailer})},
      {"set, long form", BuildSetNetParamPacket(kSrc, kDst, &auth, p),
       Cat({head, {0x32, 0x10, 0x00, 0x03}, authBlock, param, kTrailer})},
      {"reboot, short form", BuildRebootPacket(kSrc, kDst, nullptr),
       Cat({head, {0x00, 0x05}, kTrailer})},
      {"reboot, long form", BuildRebootPacket(kSrc, kDst, &auth),
       Cat({head, {0x32, 0x10, 0x00, 0x05}, authBlock, kTrailer})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
  EXPECT_EQ(cases[1].built.size(), 70u + 98u + 16u);
}

}  // namespace
