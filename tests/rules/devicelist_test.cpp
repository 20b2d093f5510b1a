// The device list's rules: filter, column order, the count line, CSV both ways and the export's
// columns, presence over repeated searches, the set-network record sent by MAC, consecutive
// address plans and what the search tells after a reboot by MAC.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "qhcrules/address.h"
#include "qhcrules/devicelist.h"
#include "qhcrules/network.h"

namespace {

using namespace qhc::rules;

// Field order is model, address, serial, version; the rows further down rely on it too.
const DeviceListFields kRow{"QH250-L", "192.168.1.20", "SN00A1", "V5.3.0.2.0.20200815"};

TEST(DeviceFilter, EveryWordMustBeFoundInOneOfTheFourColumns) {
  struct Case {
    const char* filter;
    bool matches;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"192.168.1.2", true},   // part of the address
      {"qh250-l", true},       // case does not matter
      {"sn00a1", true},
      {"20200815", true},      // version
      {"1.20 qh250", true},    // two words, two columns
      {"1.20 qh251", false},   // the second word is nowhere
      {"192.168.2", false},
      {"QH250-LX", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesDeviceFilter(kRow, c.filter), c.matches) << '"' << c.filter << '"';
  }
}

TEST(DeviceOrder, AddressesAsNumbersVersionsByDecimalAndSerialsByHexadecimalNumbers) {
  struct Case {
    DeviceColumn column;
    DeviceListFields a, b;
    int order;
  };
  const Case cases[] = {
      {DeviceColumn::kAddress, {"", "192.168.1.9", "", ""}, {"", "192.168.1.10", "", ""}, -1},
      {DeviceColumn::kAddress, {"", "10.0.0.1", "", ""}, {"", "9.255.255.255", "", ""}, 1},
      {DeviceColumn::kAddress, {"", "10.0.0.1", "", ""}, {"", "10.0.0.1", "", ""}, 0},
      {DeviceColumn::kVersion, {"", "", "", "V5.3.9"}, {"", "", "", "V5.3.10"}, -1},
      {DeviceColumn::kVersion, {"", "", "", "V5.3.010"}, {"", "", "", "V5.3.10"}, 0},
      {DeviceColumn::kVersion, {"", "", "", "V5.3"}, {"", "", "", "V5.3.1"}, -1},
      {DeviceColumn::kSerial, {"", "", "SN99", ""}, {"", "", "SN100", ""}, -1},
      {DeviceColumn::kSerial, {"", "", "SN00000009", ""}, {"", "", "SN0000000A", ""}, -1},
      {DeviceColumn::kSerial, {"", "", "SN0000000F", ""}, {"", "", "SN00000010", ""}, -1},
      {DeviceColumn::kSerial, {"", "", "SN000000FF", ""}, {"", "", "SN00000100", ""}, -1},
      {DeviceColumn::kSerial, {"", "", "SN00ab", ""}, {"", "", "SN00AB", ""}, 0},
      {DeviceColumn::kSerial, {"", "", "SN7F4E1F0A", ""}, {"", "", "SN7F4E1F09", ""}, 1},
      {DeviceColumn::kModel, {"QH250-L", "", "", ""}, {"QH250", "", "", ""}, 1},
      {DeviceColumn::kIndex, {"QH250-L", "1.1.1.1", "", ""}, {"QH250", "1.1.1.2", "", ""}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DeviceColumnTitle(c.column));
    EXPECT_EQ(CompareDeviceRows(c.column, c.a, c.b), c.order);
    // A sort needs this symmetry: swapping the rows must flip the sign, and equal rows must stay
    // equal both ways.
    EXPECT_EQ(CompareDeviceRows(c.column, c.b, c.a), -c.order);
  }
}

TEST(DeviceCount, ListedShownNoneMatchingAndTheBound) {
  struct Case {
    size_t shown, all;
    u32 bound;
    const char* text;
  };
  // A bound of 0 means the limit was not reached. With a bound but no devices the count part falls
  // away and the sentence about the limit stands alone.
  const Case cases[] = {
      {0, 0, 0, ""},
      {4, 4, 0, "共 4 台设备"},
      {2, 4, 0, "显示 2 / 共 4 台设备"},
      {0, 4, 0, "没有与筛选条件匹配的设备（共 4 台）"},
      {3, 3, 3, "共 3 台设备，设备数量已达上限 3，其余设备未列出"},
      {0, 0, 3, "设备数量已达上限 3，其余设备未列出"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceCountText(c.shown, c.all, c.bound), c.text) << c.shown << "/" << c.all;
  }
}

TEST(DeviceCsv, MarkedUtf8WithQuotingAndReadBackWhole) {
  // The cells hold each thing that forces quoting, a comma, quotes and a line break, and the last
  // one is empty and must not be lost.
  const std::vector<std::vector<std::string>> table = {
      {"序号", "型号", "IP地址"},
      {"1", "QH250", "192.168.1.2"},
      {"2", "with, comma", "say \"hi\""},
      {"3", "two\nlines", ""},
  };
  const std::string csv = ToCsv(table);
  ASSERT_GE(csv.size(), 3u);
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  // The first CRLF ends the heading row, since the line break inside a cell is a bare LF. The 3
  // skips the mark, and headings without special characters go unquoted.
  EXPECT_EQ(csv.substr(3, csv.find("\r\n") + 2 - 3), "序号,型号,IP地址\r\n");
  EXPECT_NE(csv.find("2,\"with, comma\",\"say \"\"hi\"\"\"\r\n"), std::string::npos) << csv;
  // Reading drops the mark and adds no empty row after the final line end.
  EXPECT_EQ(FromCsv(csv), table);
  // Without the mark and with LF lines, as another program may write it.
  EXPECT_EQ(FromCsv("a,b\nc,\"d\"\n"),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
}

// The MAC is not one of the row's fields and is handed over separately. Headings and cells are
// built by two functions, so a column moved in one has to move in the other.
TEST(DeviceCsv, TheExportCarriesTheMacAfterTheAddress) {
  EXPECT_EQ(DeviceCsvHeadings(),
            (std::vector<std::string>{"序号", "型号", "IP地址", "MAC地址", "序列号", "版本号"}));
  EXPECT_EQ(DeviceCsvRow(7, kRow, "02-50-C0-A8-01-14"),
            (std::vector<std::string>{"7", "QH250-L", "192.168.1.20", "02-50-C0-A8-01-14", "SN00A1",
                                      "V5.3.0.2.0.20200815"}));
}

// The count runs 0, 1, 2, 3, 4, 0, 1 over these rounds: the third miss in a row makes the device
// offline and a single answer resets it. The caller keeps the count and passes it in again.
TEST(DevicePresence, OfflineAfterThreeMissedRoundsOnlineAtTheNextAnswer) {
  const bool answers[] = {true, false, false, false, false, true, false};
  const bool offline[] = {false, false, false, true, true, false, false};
  unsigned missed = 0;
  for (size_t round = 0; round < std::size(answers); ++round) {
    missed = MissedRoundsAfter(missed, answers[round]);
    EXPECT_EQ(IsOffline(missed), offline[round]) << "round " << round;
  }
}

// No setting and a negative one both fall back to 10 seconds. 0 stays 0 and is not raised to the
// minimum, as 1 is.
TEST(QuietSearch, PeriodFromTheSetting) {
  EXPECT_EQ(QuietSearchPeriodMs(std::nullopt), 10000);
  EXPECT_EQ(QuietSearchPeriodMs(-5), 10000);
  EXPECT_EQ(QuietSearchPeriodMs(0), 0);
  EXPECT_EQ(QuietSearchPeriodMs(1), kMinQuietSearchMs);
  EXPECT_EQ(QuietSearchPeriodMs(2500), 2500);
}

TEST(MacNetRecord, HostOrderFieldsAtTheirOffsetsFromTheSearchReply) {
  TDevSearchInfo reply{};
  reply.dwIP = DottedToHostOrder("192.168.1.20");
  reply.dwValue12 = DottedToHostOrder("255.255.255.0");
  reply.dwValue16 = DottedToHostOrder("192.168.1.1");
  reply.dwValue20 = DottedToHostOrder("10.0.0.5");
  // The reply is in host order and the network parameters in socket order, so each address is
  // turned here and turned back when the record is built. The port comes out as the default.
  const TQH250NetParam net = NetParamOfSearchRecord(reply);
  EXPECT_EQ(AddressToDottedOrEmpty(net.dwIP), "192.168.1.20");
  EXPECT_EQ(AddressToDottedOrEmpty(net.dwMqttIP), "10.0.0.5");
  EXPECT_EQ(net.MqttPort, kDefaultMqttPort);

  const auto record = MacNetParamRecord(net);
  // Copied byte by byte because offsets 6, 10 and 14 are not multiples of 4, where reading through
  // a u32 pointer could be misaligned.
  auto at = [&](size_t offset) {
    u32 v;
    std::memcpy(&v, record.data() + offset, sizeof v);
    return HostOrderToDotted(v);
  };
  EXPECT_EQ(at(0), "192.168.1.20");
  EXPECT_EQ(at(6), "255.255.255.0");
  EXPECT_EQ(at(10), "192.168.1.1");
  EXPECT_EQ(at(14), "10.0.0.5");
  u16 port;
  std::memcpy(&port, record.data() + 88, sizeof port);
  EXPECT_EQ(port, kDefaultMqttPort);
}

TEST(ConsecutiveAddresses, SkipsTakenAndReservedAddressesAndStopsAtTheSubnetEnd) {
  // Host order is needed here, since adding 1 to such a number gives the next address.
  const u32 mask = DottedToHostOrder("255.255.255.0");
  auto host = [](const char* text) { return DottedToHostOrder(text); };
  struct Case {
    const char* start;
    size_t count;
    std::set<std::string> taken;
    std::vector<const char*> expected;  // "" = no address left
  };
  // A taken address is stepped over, not left as a gap: with .51 in use the second device gets
  // .52. When the subnet runs out the plan keeps its length and the remaining entries are empty.
  const Case cases[] = {
      {"10.1.1.50", 3, {}, {"10.1.1.50", "10.1.1.51", "10.1.1.52"}},
      {"10.1.1.50", 3, {"10.1.1.51"}, {"10.1.1.50", "10.1.1.52", "10.1.1.53"}},
      {"10.1.1.253", 3, {"10.1.1.254"}, {"10.1.1.253", "", ""}},  // .255 is the broadcast
      {"10.1.1.0", 1, {}, {"10.1.1.1"}},                          // .0 is the subnet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const auto plan = AssignConsecutiveAddresses(host(c.start), mask, c.count, [&](u32 a) {
      return c.taken.count(HostOrderToDotted(a)) > 0;
    });
    ASSERT_EQ(plan.size(), c.expected.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i] ? HostOrderToDotted(*plan[i]) : std::string(), c.expected[i]) << i;
    }
  }
}

// A null result means the password is accepted; otherwise the result is the message to show. 63
// characters is the longest that passes.
TEST(MacPassword, EmptyAndOverlongAreRefused) {
  EXPECT_STREQ(CheckMacPassword(""), kMacPasswordEmptyText);
  EXPECT_NE(CheckMacPassword(std::string(64, 'a')), nullptr);
  EXPECT_EQ(CheckMacPassword(std::string(63, 'a')), nullptr);
}

TEST(DeviceIdentity, TheMacOrWithoutOneTheAddress) {
  TDevSearchInfo d{};
  d.dwIP = DottedToHostOrder("127.0.0.9");
  EXPECT_EQ(DeviceIdentity(d), "127.0.0.9");
  EXPECT_EQ(MacText(d), "");
  // Zero bytes inside a MAC still print as 00; the record above, with all six zero, counts as
  // having none and falls back to the address.
  const u8 mac[6] = {0x02, 0x50, 0x7f, 0, 0, 9};
  std::memcpy(d.Mac, mac, 6);
  EXPECT_EQ(DeviceIdentity(d), "02-50-7F-00-00-09");
  EXPECT_EQ(MacText(d), "02-50-7F-00-00-09");
}

// Rounds every 500 ms after the request, each answered or not ('+' / '-'), with leave and back
// bounds of 3 s and 10 s: where the watch ends, and after how many rounds.
TEST(RebootWatchRule, GoneThenBackIsARestartAnythingElseIsSaidAsSeen) {
  const RebootWatchBounds bounds{3000, 10000};
  struct Case {
    const char* what;
    const char* rounds;
    RebootStage stage;
    size_t decidedAfter;  // rounds; 0 = still open after all of them
  };
  // Two misses in a row make a device gone, even when the second falls after the 3 s bound. Round
  // 6 is at 3000 ms, so steady answers are decided there. The 10 s run from the request, not from
  // the loss, hence round 20 for a device that stays away.
  const Case cases[] = {
      {"gone two rounds, back", "+--+", RebootStage::kRestarted, 4},
      {"gone at once, back later", "-----+", RebootStage::kRestarted, 6},
      {"one lost answer is no restart", "+-+++++", RebootStage::kNotRestarted, 6},
      {"answers throughout", "++++++++", RebootStage::kNotRestarted, 6},
      {"a round missed at the bound gets one more", "+++++-+", RebootStage::kNotRestarted, 7},
      {"... and two are gone", "+++++--+", RebootStage::kRestarted, 8},
      {"gone and not back", "+----------------------", RebootStage::kNotBack, 20},
      {"gone, still within the bound", "+---", RebootStage::kGone, 0},
      {"nothing seen yet", "+", RebootStage::kWaiting, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RebootWatch watch;
    size_t decided = 0;
    for (size_t i = 0; c.rounds[i] != '\0'; ++i) {
      // The first round is at 500 ms, not 0, so after n rounds 500 * n ms have passed.
      const RebootWatch next =
          NextRebootWatch(watch, c.rounds[i] == '+', u32(500 * (i + 1)), bounds);
      // Rounds go on being fed in after the decision, and a later answer or miss must not change
      // it. This also means decided is set only once.
      if (IsFinal(watch.stage)) {
        EXPECT_EQ(next.stage, watch.stage) << "a result stays";
      } else if (IsFinal(next.stage)) {
        decided = i + 1;
      }
      watch = next;
    }
    EXPECT_EQ(watch.stage, c.stage);
    EXPECT_EQ(decided, c.decidedAfter);
    // Open stages need a text as well, since two of the cases end without a decision.
    EXPECT_STRNE(RebootStageText(watch.stage), "");
  }
}

}  // namespace
