// Golden wire bytes of the device messages. Every expected byte is written out here by hand;
// raw fields are checked by filling them with a pattern whose neighbouring bytes all differ, so
// any stray swap shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "qhclib/protocol.h"

namespace {

using Bytes = std::vector<u8>;
using qhc::BuildMessage;
using qhc::Message;
using qhc::ReadBody;
using qhc::ReadHeader;

template <class T>
Bytes HostBytes(const T& v) {
  const u8* p = reinterpret_cast<const u8*>(&v);
  return Bytes(p, p + sizeof v);
}

template <class T>
T Patterned() {
  T v;
  u8* p = reinterpret_cast<u8*>(&v);
  for (size_t i = 0; i < sizeof v; ++i) p[i] = u8(0x11 + 3 * i);
  return v;
}

Bytes Body(const Message& msg) { return Bytes(msg.begin() + QHC_HEADER_SIZE, msg.end()); }

// Expected wire bytes of one big-endian field (or a run of them) at a body offset.
struct WireField {
  size_t offset;
  Bytes bytes;
};

// Sends `host` and checks the body: the listed fields must carry exactly the given bytes, every
// other byte must be the host's own. Reading the message back must give `host` again.
template <class T>
void ExpectWire(const T& host, std::initializer_list<WireField> beFields) {
  Message msg = BuildMessage(QH250_EVT_SET_WORK_MODE, host);
  ASSERT_EQ(msg.size(), QHC_HEADER_SIZE + sizeof(T));
  EXPECT_EQ(size_t(msg[30] << 8 | msg[31]), sizeof(T)) << "wBodyLen";

  Bytes expected = HostBytes(host);
  for (const WireField& f : beFields) {
    ASSERT_LE(f.offset + f.bytes.size(), expected.size());
    std::copy(f.bytes.begin(), f.bytes.end(), expected.begin() + f.offset);
  }
  EXPECT_EQ(Body(msg), expected);

  T back;
  std::memset(&back, 0xEE, sizeof back);
  ASSERT_TRUE(ReadBody(msg, &back));
  EXPECT_EQ(HostBytes(back), HostBytes(host)) << "round trip";
}

// ---- header ---------------------------------------------------------------------------------

TEST(ProtocolHeader, BuildPutsEventResultAndTryCountBigEndian) {
  struct Case {
    u32 event;
    u16 optRtn;
    u16 tryCount;
    Bytes expected;
  };
  const Case cases[] = {
      {0x0A0B0C0D, 0x1234, 0x5678,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x56, 0x78,
        0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 0x12, 0x34, 0, 0}},
      {QH250_EVT_LOGIN_ACK, QHC_RTN_BAD_PASSWORD, 5,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x05,
        0, 0, 0, 0, 0x00, 0x00, 0x09, 0xC5, 0, 0, 0, 0, 0x80, 0x02, 0, 0}},
      // A request without body: exactly the header, wBodyLen 0.
      {QH250_EVT_GET_NETPARAM, 0, 0,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0x00, 0x00, 0x09, 0xD2, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(BuildMessage(c.event, nullptr, 0, c.optRtn, c.tryCount), c.expected);
  }
  EXPECT_EQ(BuildMessage(QH250_EVT_GET_NETPARAM), cases[2].expected);
}

TEST(ProtocolHeader, ReadConvertsEveryField) {
  Bytes wire(32);
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = u8(i);

  TQhcMsgHead h{};
  ASSERT_TRUE(ReadHeader(wire, &h));
  EXPECT_EQ(h.dwReserved0, 0x00010203u);
  EXPECT_EQ(h.dwReserved4, 0x04050607u);
  EXPECT_EQ(h.dwReserved8, 0x08090A0Bu);
  EXPECT_EQ(h.wReserved12, 0x0C0D);
  EXPECT_EQ(h.wTryCount, 0x0E0F);
  EXPECT_EQ(h.dwReserved16, 0x10111213u);
  EXPECT_EQ(h.dwEvent, 0x14151617u);
  EXPECT_EQ(h.dwReserved24, 0x18191A1Bu);
  EXPECT_EQ(h.wOptRtn, 0x1C1D);
  EXPECT_EQ(h.wBodyLen, 0x1E1F);

  TQhcMsgHead untouched;
  std::memset(&untouched, 0xAB, sizeof untouched);
  TQhcMsgHead out = untouched;
  EXPECT_FALSE(ReadHeader(std::span<const u8>(wire).first(31), &out));
  EXPECT_EQ(HostBytes(out), HostBytes(untouched));
}

// ---- bodies with big-endian fields ----------------------------------------------------------

TEST(ProtocolBody, NetParamAddressesAndPortBigEndianReservedRaw) {
  auto p = Patterned<TQH250NetParam>();
  p.MqttPort = 1883;
  p.dwIP = 0x0201A8C0;       // 192.168.1.2
  p.dwSubMask = 0x00FFFFFF;  // 255.255.255.0
  p.dwGateway = 0x0101A8C0;  // 192.168.1.1
  p.dwMqttIP = 0x0500000A;   // 10.0.0.5
  ExpectWire(p, {{2, {0x07, 0x5B}},
                 {4, {2, 1, 168, 192}},
                 {8, {0, 255, 255, 255}},
                 {12, {1, 1, 168, 192}},
                 {16, {5, 0, 0, 10}}});
}

TEST(ProtocolBody, NetParamGetThenSetSendsTheDeviceBytesBack) {
  const Bytes fromDevice = {0x12, 0x34, 0x07, 0x5B, 2, 1, 168, 192, 0, 255,
                            255,  255,  1,    1,    168, 192, 5, 0, 0, 10};
  Message ack = BuildMessage(QH250_EVT_GET_NETPARAM_ACK, fromDevice.data(), u16(fromDevice.size()));

  TQH250NetParam p{};
  ASSERT_TRUE(ReadBody(ack, &p));
  EXPECT_EQ(p.MqttPort, 1883);
  EXPECT_EQ(qhc::AddrToText(p.dwIP), "192.168.1.2");
  EXPECT_EQ(qhc::AddrToText(p.dwSubMask), "255.255.255.0");
  EXPECT_EQ(qhc::AddrToText(p.dwGateway), "192.168.1.1");
  EXPECT_EQ(qhc::AddrToText(p.dwMqttIP), "10.0.0.5");

  EXPECT_EQ(Body(BuildMessage(QH250_EVT_SET_NETPARAM, p)), fromDevice);
}

TEST(ProtocolBody, BoardInfoSwapsOnlyItsThreeNumbers) {
  auto b = Patterned<TQH250BrdInfo>();
  b.wBoardFlag = 0x0102;
  b.wHardType = 1374;
  b.dwBoardValue = 0xA1B2C3D4;
  std::strcpy(b.SoftVersion, "V5.2.0.4.0.20190101");
  ExpectWire(b, {{6, {0x01, 0x02}}, {8, {0x05, 0x5E}}, {80, {0xA1, 0xB2, 0xC3, 0xD4}}});
}

TEST(ProtocolBody, SigleModeSwapsModeWordsOnly) {
  auto m = Patterned<TQH250SigleMode>();  // function tables and report bytes stay raw
  m.Mode = 2;
  m.ModeOperate = 5;
  m.CurrMod = 0x01020304;
  ExpectWire(m, {{0, {0, 0, 0, 2}}, {4, {0, 0, 0, 5}}, {8, {1, 2, 3, 4}}});
}

TEST(ProtocolBody, UartSetAllFifteenWordsBigEndian) {
  TQH250UartSet u{};
  u.UartSetParam[0] = {0, 8, 1, 0, 9600};
  u.UartSetParam[1] = {2, 7, 2, 1, 115200};
  u.UartSetParam[2] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314};
  ExpectWire(u, {{0,
                  {0, 0, 0, 0,  0, 0, 0, 8,  0, 0, 0, 1,  0, 0, 0, 0,  0, 0, 0x25, 0x80,
                   0, 0, 0, 2,  0, 0, 0, 7,  0, 0, 0, 2,  0, 0, 0, 1,  0, 0x01, 0xC2, 0x00,
                   1, 2, 3, 4,  5, 6, 7, 8,  9, 10, 11, 12,  13, 14, 15, 16,  17, 18, 19, 20}}});
}

TEST(ProtocolBody, UpdateInfoAddressSizeAndNames) {
  TQH250UpdateInfo u{};
  u.dwTftpIP = 0x0100007F;  // 127.0.0.1
  u.dwFileSize = 123456;
  std::strcpy(u.TargetName, "lpc1837_app");
  std::strcpy(u.FileName, "qh250.bin");
  ExpectWire(u, {{0, {1, 0, 0, 127}},
                 {4, {0x00, 0x01, 0xE2, 0x40}},
                 {8, {'l', 'p', 'c', '1', '8', '3', '7', '_', 'a', 'p', 'p', 0}},
                 {84, {'q', 'h', '2', '5', '0', '.', 'b', 'i', 'n', 0}}});
}

TEST(ProtocolBody, UpdateNotifyValueAndVersionText) {
  Bytes fromDevice(72, 0);
  const Bytes head = {0x00, 0x00, 0x01, 0x02, 0x09, 'V', '5', '.', '3'};
  std::copy(head.begin(), head.end(), fromDevice.begin());
  Message msg = BuildMessage(QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY, fromDevice.data(), 72);

  TQH250UpdateNotify n{};
  ASSERT_TRUE(ReadBody(msg, &n));
  EXPECT_EQ(n.dwValue, 0x0102u);
  EXPECT_EQ(n.Unknown4, 9);
  EXPECT_STREQ(n.Version, "V5.3");

  auto p = Patterned<TQH250UpdateNotify>();
  p.dwValue = 0xCAFE0001;
  ExpectWire(p, {{0, {0xCA, 0xFE, 0x00, 0x01}}});
}

TEST(ProtocolBody, PowerBothWordsBigEndian) {
  TQH250Power p{};
  p.dwCurrent = 1500;
  p.dwEnergy = 0x00012345;
  ExpectWire(p, {{0, {0x00, 0x00, 0x05, 0xDC, 0x00, 0x01, 0x23, 0x45}}});
}

TEST(ProtocolBody, RawBodiesTravelByteForByte) {
  {
    SCOPED_TRACE("login");
    ExpectWire(Patterned<TQH250LoginInfo>(), {});
  }
  {
    SCOPED_TRACE("old work mode");
    ExpectWire(Patterned<TQH250WorkMode>(), {});
  }
  {
    SCOPED_TRACE("radio");
    ExpectWire(Patterned<TQH250RadioSet>(), {});
  }
  {
    SCOPED_TRACE("infrared item");
    ExpectWire(Patterned<TIrinstructItem>(), {});
  }
  {
    SCOPED_TRACE("infrared table");
    ExpectWire(Patterned<TIrinstruct>(), {});
  }
  {
    SCOPED_TRACE("debug mode");
    ExpectWire(u8{3}, {});
  }
}

// ---- size limits ----------------------------------------------------------------------------

TEST(ProtocolBody, BodyBeyondMessageLimitIsDropped) {
  struct Case {
    u16 bodyLen;
    size_t size;
    u8 lenHi, lenLo;  // wBodyLen on the wire
  };
  const Case cases[] = {
      {65503, 65535, 0xFF, 0xDF},  // 32 + 65503 = 65535: still fits
      {65504, 32, 0x00, 0x00},
      {65535, 32, 0x00, 0x00},
  };
  const Bytes big(65535, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bodyLen);
    Message msg = BuildMessage(QH250_EVT_SET_UART, big.data(), c.bodyLen);
    ASSERT_EQ(msg.size(), c.size);
    EXPECT_EQ(msg[30], c.lenHi);
    EXPECT_EQ(msg[31], c.lenLo);
    EXPECT_TRUE(std::all_of(msg.begin() + QHC_HEADER_SIZE, msg.end(), [](u8 b) { return b == 0x5A; }));
  }
}

TEST(ProtocolBody, ReadBodyTakesWhatCameAndZeroesTheRest) {
  struct Case {
    const char* what;
    u16 announced;  // wBodyLen
    size_t given;   // body bytes actually present
    bool ok;
    u32 current, energy;  // the power record read, or the untouched one
  };
  const Case cases[] = {
      {"no body announced", 0, 8, false, 0xEEEEEEEE, 0xEEEEEEEE},
      {"announced short", 7, 8, true, 1, 0},       // the last byte is beyond the body
      {"bytes missing", 8, 7, true, 1, 0},         // the message ends early
      {"half a field", 6, 6, true, 1, 0},
      {"nothing but the header", 8, 0, true, 0, 0},
      {"exact", 8, 8, true, 1, 2},
      {"longer than the structure", 10, 10, true, 1, 2},
  };
  const u8 body[10] = {0, 0, 0, 1, 0, 0, 0, 2, 9, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes msg(32, 0);
    msg[30] = u8(c.announced >> 8);
    msg[31] = u8(c.announced);
    msg.insert(msg.end(), body, body + c.given);

    TQH250Power p{0xEEEEEEEE, 0xEEEEEEEE};
    EXPECT_EQ(ReadBody(msg, &p), c.ok);
    EXPECT_EQ(p.dwCurrent, c.current);
    EXPECT_EQ(p.dwEnergy, c.energy);
  }
  TQH250Power p{};
  EXPECT_FALSE(ReadBody(Bytes(20, 0), &p)) << "header cut short";
}

TEST(ProtocolBody, BoardInfoWithoutItsVersionTextKeepsTheHardwareType) {
  TQH250BrdInfo b{};
  b.wHardType = 1374;
  std::strcpy(b.SoftVersion, "V5.3");
  Message msg = BuildMessage(QH250_EVT_GET_BRD_INFO_ACK, b);
  msg.resize(QHC_HEADER_SIZE + offsetof(TQH250BrdInfo, SoftVersion));
  msg[30] = 0;
  msg[31] = u8(offsetof(TQH250BrdInfo, SoftVersion));
  TQH250BrdInfo got;
  std::memset(&got, 0xEE, sizeof got);
  ASSERT_TRUE(ReadBody(msg, &got));
  EXPECT_EQ(got.wHardType, 1374);
  EXPECT_STREQ(got.SoftVersion, "");
}

// ---- password digest ------------------------------------------------------------------------

TEST(ProtocolDigest, Md5LowercaseHexNulAndZeros) {
  struct Case {
    std::string password;
    const char* hex;
  };
  const Case cases[] = {
      {"admin", "21232f297a57a5a743894a0e4a801fc3"},
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(100, 'x'), "aed563ecafb4bcc5654c597a421547b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    TQH250LoginInfo login{};
    std::strcpy(login.UserName, "admin");
    std::memset(login.Password, 'X', sizeof login.Password);
    qhc::PasswordDigest(c.password.c_str(), login.Password);

    EXPECT_EQ(std::string(login.Password, 32), c.hex);
    EXPECT_TRUE(std::all_of(login.Password + 32, login.Password + 64, [](char ch) { return ch == 0; }));

    if (c.password.size() > 32) {
      Message msg = BuildMessage(QH250_EVT_LOGIN, login);
      const std::string probe = c.password.substr(0, 4);
      EXPECT_EQ(std::search(msg.begin(), msg.end(), probe.begin(), probe.end()), msg.end())
          << "plain text in the message";
    }
  }
}

// ---- events ---------------------------------------------------------------------------------

TEST(ProtocolEvents, TableNamesAndLevels) {
  auto table = qhc::EventTable();
  ASSERT_EQ(table.size(), 47u);
  for (size_t i = 0; i < table.size(); ++i) {
    const qhc::EventInfo& e = table[i];
    SCOPED_TRACE(e.event);
    EXPECT_EQ(e.event, 2500 + i);
    EXPECT_EQ(qhc::FindEvent(e.event), &e);
    EXPECT_EQ(e.level, (e.event >= 2524 && e.event <= 2527) ? 3 : 2);
    EXPECT_EQ(std::string(e.name).rfind("QH250_EVT_", 0), 0u);
  }
  struct Named {
    u32 event;
    const char* name;
  };
  const Named named[] = {
      {2500, "QH250_EVT_LOGIN"},
      {2524, "QH250_EVT_SET_HEART_BEAT"},
      {2528, "QH250_EVT_LOGIN_OTHER"},
      {2541, "QH250_EVT_GET_UAR"},
      {2542, "QH250_EVT_GET_UART_ACK"},
      {2546, "QH250_EVT_GET_RADIO_ACK"},
  };
  for (const Named& n : named) EXPECT_STREQ(qhc::FindEvent(n.event)->name, n.name);

  for (u32 outside : {0u, 2002u, 2005u, 2499u, 2547u, 0x100009C4u})
    EXPECT_EQ(qhc::FindEvent(outside), nullptr) << outside;
}

// ---- addresses ------------------------------------------------------------------------------

TEST(ProtocolAddr, SocketAddressForm) {
  struct Case {
    const char* text;
    u32 addr;
  };
  const Case valid[] = {
      {"192.168.1.2", 0x0201A8C0},
      {"255.255.255.0", 0x00FFFFFF},
      {"1.2.3.4", 0x04030201},
      {"127.0.0.1", 0x0100007F},
      {"0.0.0.0", 0},
  };
  for (const Case& c : valid) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qhc::AddrFromText(c.text), c.addr);
    EXPECT_EQ(qhc::AddrToText(c.addr), c.text);
  }
  for (const char* bad : {"192.168.1", "256.1.1.1", "1.2.3.4.5", "abc", "", " 1.2.3.4", "::1"})
    EXPECT_EQ(qhc::AddrFromText(bad), 0u) << bad;
  EXPECT_EQ(qhc::AddrFromText(nullptr), 0u);
}

}  // namespace
