// The simulated device's answers to the UDP search protocol, read with the search library's own
// decoder: reply layouts, broadcast and unicast detection, set-network-parameters and reboot by
// MAC, and where requests are answered at all. Everything stays on loopback.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdio>
#include <functional>
#include <set>

#include "qhcsearch/search.h"
#include "sim/device.h"
#include "sim/fleet.h"
#include "sim_client.h"

namespace {

using namespace simtest;
using qh250sim::Device;
using qh250sim::Model;
using Bytes = std::vector<u8>;

constexpr u8 kToolMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

u32 HostOf(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}
// TQH250NetParam's socket-address form as a host-order number.
u32 HostOf(u32 socketForm) { return HostOf(qhc::AddrToText(socketForm)); }

qh250sim::Config SearchConfig(const std::string& address, u16 port) {
  qh250sim::Config c = FastConfig();
  c.address = address;
  c.search.port = port;
  return c;
}

Bytes Detect() {
  const auto p = qhcsearch::BuildDetectPacket(kToolMac);
  return Bytes(p.begin(), p.end());
}
Bytes UnicastDetect() {
  const auto p = qhcsearch::BuildUnicastDetectPacket(kToolMac);
  return Bytes(p.begin(), p.end());
}

bool AllZero(const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  return std::all_of(b, b + n, [](u8 v) { return v == 0; });
}

// The one reply a unicast detection brings from `device`.
std::optional<TDevSearchInfo> Ask(Searcher& s, const Device& device, Bytes* raw = nullptr) {
  s.Send(device.Address(), UnicastDetect());
  auto d = s.Receive();
  if (!d || d->from != device.Address()) return std::nullopt;
  if (raw) *raw = d->bytes;
  return qhcsearch::DecodeDetectReply(d->bytes);
}

TEST(SimSearchTest, ReplyLayoutsDecodeToTheDevicesState) {
  struct Layout {
    const char* what;
    Model model;
    bool nameBlock;
    bool modelBlock;
    std::optional<std::string> third;
    u16 extension;
    bool ndt2;
    std::string name, serial;  // empty: the defaults
    std::optional<u32> type;
    std::optional<std::array<u8, 6>> mac;
  };
  const Layout layouts[] = {
      {"defaults", Model::QH250, true, true, {}, 0xF7F8, false, "", "", {}, {}},
      {"QH250-L, version only, NDT2, every block", Model::QH250L, true, true, "third block 14",
       0xF7F7, true, "Lobby", "A123456789", {}, std::array<u8, 6>{0xA0, 1, 2, 3, 4, 5}},
      {"old QH250, nothing optional", Model::OldQH250, false, false, {}, 0, false, "", "", {}, {}},
      {"unknown type code, no model block", Model::QH250, true, false, {}, 0xF7F8, true,
       std::string(32, 'n'), "", 0x9999, {}},
      {"model from the type table", Model::QH250, false, false, "x", 0xF7F7, false, "", "", 0x0400,
       {}},
  };
  const u16 port = Searcher::FreePort();
  Searcher searcher("127.0.0.1", port);
  ASSERT_TRUE(searcher.bound());
  u8 last = 30;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    qh250sim::Config c = SearchConfig("127.0.0." + std::to_string(++last), port);
    c.model = l.model;
    c.search.nameBlock = l.nameBlock;
    c.search.modelBlock = l.modelBlock;
    c.search.thirdText = l.third;
    c.search.extension = l.extension;
    c.search.ndt2 = l.ndt2;
    c.search.name = l.name;
    c.search.serial = l.serial;
    c.search.typeCode = l.type;
    c.search.mac = l.mac;
    Device d(c);
    std::string error;
    ASSERT_TRUE(d.Start(&error)) << error;
    Bytes raw;
    const auto r = Ask(searcher, d, &raw);
    ASSERT_TRUE(r.has_value());
    const auto st = d.State();

    const size_t ext = l.extension == 0xF7F8 ? 180 : l.extension == 0xF7F7 ? 66 : 0;
    EXPECT_EQ(raw.size(), 120 + (l.nameBlock ? 44 : 0) + (l.modelBlock ? 33 : 0) +
                              (l.third ? 15 : 0) + ext);
    EXPECT_EQ(std::memcmp(raw.data(), l.ndt2 ? "NDT2" : "NDT1", 4), 0);
    EXPECT_EQ(+r->IsNdt2, l.ndt2 ? 1u : 0u);

    const auto mac = l.mac.value_or(qh250sim::DefaultMac(c.address));
    EXPECT_EQ(Bytes(r->Mac, r->Mac + 6), Bytes(mac.begin(), mac.end()));
    EXPECT_EQ(st.mac, mac);
    EXPECT_EQ(+r->dwIP, HostOf(c.address));
    EXPECT_EQ(+r->dwValue12, HostOf(st.settings.net.dwSubMask));
    EXPECT_EQ(+r->dwValue16, HostOf(st.settings.net.dwGateway));
    EXPECT_EQ(+r->dwValue20, HostOf(st.settings.net.dwMqttIP));
    const u32 type = l.type.value_or(l.model == Model::QH250L ? 0x0251 : 0x0250);
    EXPECT_EQ(+r->dwDevType, type);
    EXPECT_EQ(+r->wValue98, d.Port());

    EXPECT_EQ(+r->HasName, l.nameBlock ? 1 : 0);
    EXPECT_EQ(+r->HasModel, l.modelBlock ? 1 : 0);
    EXPECT_EQ(+r->HasThird, l.third ? 1 : 0);
    const std::string defaultName =
        std::string(l.model == Model::QH250L ? "QH250-L" : "QH250") + "@" + c.address;
    char defaultSerial[11];
    std::snprintf(defaultSerial, sizeof defaultSerial, "SN%08X", unsigned(HostOf(c.address)));
    EXPECT_EQ(std::string(r->DevName),
              l.nameBlock ? (l.name.empty() ? defaultName : l.name) : std::string("---"));
    EXPECT_EQ(std::string(r->SerialNo),
              l.nameBlock ? (l.serial.empty() ? defaultSerial : l.serial) : std::string());
    EXPECT_STREQ(r->ModelName, l.modelBlock ? qh250sim::SearchModelName(l.model)
                                            : qhcsearch::ModelNameForType(type));
    EXPECT_EQ(std::string(r->ThirdText), l.third.value_or(""));

    EXPECT_EQ(+r->ExtKind, l.extension);
    EXPECT_EQ(std::string(r->SoftVersion), l.extension ? d.Version() : std::string());
    EXPECT_EQ(+r->wExtValue, l.extension ? 0 : 1);
    if (l.extension == 0xF7F8) {
      EXPECT_EQ(Bytes(r->Challenge, r->Challenge + 32),
                Bytes(st.challenge.begin(), st.challenge.end()));
      EXPECT_FALSE(AllZero(r->Challenge, 32));
    } else {
      EXPECT_TRUE(AllZero(r->Challenge, 32));
    }
    // Nothing else is carried.
    EXPECT_EQ(+r->wReserved6, 0);
    EXPECT_EQ(+r->wReserved28, 0);
    EXPECT_EQ(+r->dwValue30, 0u);
    EXPECT_EQ(+r->byValue102, 0);
    EXPECT_TRUE(AllZero(r->Data34, sizeof r->Data34));
    EXPECT_TRUE(AllZero(r->Data104, sizeof r->Data104));
    EXPECT_TRUE(AllZero(r->ExtData300, sizeof r->ExtData300));
    EXPECT_TRUE(AllZero(r->ExtData316, sizeof r->ExtData316));
    EXPECT_EQ(st.searchReplies, 1u);
  }
}

TEST(SimSearchTest, BroadcastReachesEveryDeviceUnicastOnlyItsOwn) {
  const u16 port = Searcher::FreePort();
  Searcher searcher("127.0.0.1", port);
  qh250sim::Fleet fleet;
  for (int i = 0; i < 3; ++i) fleet.Add(SearchConfig("127.0.0." + std::to_string(41 + i), port));
  // On another search port: never part of the answers.
  fleet.Add(SearchConfig("127.0.0.44", Searcher::FreePort()));
  // On the searcher's own address: broadcasts only, its replies still reach the searcher.
  fleet.Add(SearchConfig("127.0.0.1", port));
  std::string error;
  ASSERT_TRUE(fleet.StartAll(&error)) << error;

  auto answering = [&](const std::string& to, const Bytes& request) {
    searcher.Send(to, request);
    std::multiset<std::string> from;
    for (const auto& d : searcher.ReceiveAll()) {
      // A request to 127.0.0.1 comes back to the searcher itself: no reply.
      const auto r = qhcsearch::DecodeDetectReply(d.bytes);
      if (!r) continue;
      EXPECT_EQ(+r->dwIP, HostOf(d.from));  // sent from its own address
      from.insert(d.from);
    }
    return from;
  };
  using Set = std::multiset<std::string>;
  const Set all = {"127.0.0.1", "127.0.0.41", "127.0.0.42", "127.0.0.43"};
  EXPECT_EQ(answering("127.255.255.255", Detect()), all);
  EXPECT_EQ(answering("127.0.0.42", UnicastDetect()), (Set{"127.0.0.42"}));
  EXPECT_EQ(answering("127.0.0.42", Detect()), (Set{"127.0.0.42"}));  // either form
  EXPECT_EQ(answering("127.0.0.44", UnicastDetect()), Set{});
  EXPECT_EQ(answering("127.0.0.1", UnicastDetect()), Set{});

  // Off the network while it restarts, back afterwards.
  fleet[0].Reboot();
  EXPECT_EQ(answering("127.255.255.255", Detect()), (Set{"127.0.0.1", "127.0.0.42", "127.0.0.43"}));
  ASSERT_TRUE(Eventually([&] { return !fleet[0].State().rebooting; }));
  EXPECT_EQ(answering("127.255.255.255", Detect()), all);
  // Replies and reports of other devices are no requests.
  Bytes reply = Detect();
  reply[17] = qhcsearch::kIdDetectReply;
  EXPECT_EQ(answering("127.255.255.255", reply), Set{});
  EXPECT_EQ(fleet[1].State().searchReplies, 5u);
  EXPECT_EQ(fleet[3].State().searchReplies, 0u);
}

// A searcher that reads only every 10 ms, with the default receive buffer, still gets every
// reply of 250 devices to one broadcast.
TEST(SimSearchTest, FleetOf250AnswersOneBroadcastWithoutLoss) {
  const u16 port = Searcher::FreePort();
  Searcher searcher("127.0.0.1", port);
  qh250sim::Fleet fleet;
  for (u32 i = 0; i < 250; ++i) fleet.Add(SearchConfig(qh250sim::NthAddress("127.0.1.1", i), port));
  std::string error;
  ASSERT_TRUE(fleet.StartAll(&error)) << error;

  searcher.Send("127.255.255.255", Detect());
  std::set<Bytes> macs;
  size_t replies = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (macs.size() < 250 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (auto d = searcher.Receive(0)) {
      ++replies;
      const auto r = qhcsearch::DecodeDetectReply(d->bytes);
      if (r) macs.insert(Bytes(r->Mac, r->Mac + 6));
    }
  }
  EXPECT_EQ(macs.size(), 250u);
  EXPECT_TRUE(searcher.ReceiveAll(200).empty());
  EXPECT_EQ(replies, 250u);
  for (size_t i = 0; i < fleet.size(); ++i) EXPECT_EQ(fleet[i].State().searchReplies, 1u) << i;
}

// A set-parameters record in host order, the way the search library's caller fills it.
std::array<u8, 98> NetRecord(const char* ip, const char* mask, const char* gateway,
                             const char* mqtt, u16 mqttPort) {
  std::array<u8, 98> r{};
  const std::pair<size_t, const char*> fields[] = {{0, ip}, {6, mask}, {10, gateway}, {14, mqtt}};
  for (const auto& [offset, text] : fields) {
    const u32 v = HostOf(std::string(text));
    std::memcpy(r.data() + offset, &v, 4);
  }
  std::memcpy(r.data() + 88, &mqttPort, 2);
  r[40] = 0xEE;  // not interpreted by the device
  qhcsearch::NetParamToWire(r);
  return r;
}

TEST(SimSearchTest, SetAndRebootByMacNeedTheRightMacAndDigest) {
  const u16 port = Searcher::FreePort();
  Searcher searcher("127.0.0.1", port);
  qh250sim::Config withChallenge = SearchConfig("127.0.0.51", port);
  withChallenge.password = "s3cret";
  qh250sim::Config versionOnly = SearchConfig("127.0.0.52", port);
  versionOnly.search.extension = 0xF7F7;
  Device d(withChallenge), old(versionOnly);
  ASSERT_TRUE(d.Start() && old.Start());
  const auto first = Ask(searcher, d);
  ASSERT_TRUE(first.has_value());
  const std::span<const u8, 32> challenge(first->Challenge);
  const std::array<u8, 32> stale{};
  const std::array<u8, 6> mac = d.Mac(), oldMac = old.Mac(), otherMac = {2, 0x50, 1, 2, 3, 4};

  struct Step {
    const char* what;
    Device* device;
    std::array<u8, 6> dst;
    bool auth;
    const char* user;
    const char* password;
    std::span<const u8, 32> challenge;
    bool applied;
    bool refused;
  };
  const Step steps[] = {
      {"short form to a device with a challenge", &d, mac, false, "", "", challenge, false, true},
      {"wrong password", &d, mac, true, "admin", "admin", challenge, false, true},
      {"wrong user", &d, mac, true, "root", "s3cret", challenge, false, true},
      {"stale challenge", &d, mac, true, "admin", "s3cret", stale, false, true},
      {"another device's MAC", &d, otherMac, true, "admin", "s3cret", challenge, false, false},
      {"right digest", &d, mac, true, "admin", "s3cret", challenge, true, false},
      {"short form to a device without challenge", &old, oldMac, false, "", "", stale, true, false},
      {"long form without challenge: zeros", &old, oldMac, true, "admin", "admin", stale, true,
       false},
      {"... and still the password", &old, oldMac, true, "admin", "x", stale, false, true},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const auto before = s.device->State();
    const std::string ip = "10.9.8." + std::to_string(++n);
    const auto record =
        NetRecord(ip.c_str(), "255.255.0.0", "10.9.0.254", "10.9.0.2", u16(1800 + n));
    const TNdtAuth auth = qhcsearch::MakeNdtAuth(s.challenge, s.user, s.password);
    const Bytes packet =
        qhcsearch::BuildSetNetParamPacket(kToolMac, s.dst, s.auth ? &auth : nullptr, record);
    searcher.Send(s.device->Address(), packet);
    ASSERT_TRUE(Ask(searcher, *s.device));  // handled in order: the set is done by now
    const auto after = s.device->State();
    EXPECT_EQ(after.searchNetSets, before.searchNetSets + (s.applied ? 1 : 0));
    EXPECT_EQ(after.searchRefused, before.searchRefused + (s.refused ? 1 : 0));
    const TQH250NetParam& net = after.settings.net;
    if (s.applied) {
      EXPECT_EQ(+net.dwIP, qhc::AddrFromText(ip.c_str()));
      EXPECT_EQ(+net.dwSubMask, qhc::AddrFromText("255.255.0.0"));
      EXPECT_EQ(+net.dwGateway, qhc::AddrFromText("10.9.0.254"));
      EXPECT_EQ(+net.dwMqttIP, qhc::AddrFromText("10.9.0.2"));
      EXPECT_EQ(+net.MqttPort, 1800 + n);
    } else {
      EXPECT_EQ(std::memcmp(&net, &before.settings.net, sizeof net), 0);
    }
  }
  // Stored only: it still answers where it was started.
  EXPECT_EQ(+Ask(searcher, d)->dwIP, HostOf(std::string("127.0.0.51")));

  // Reboot: the wrong digest changes nothing, the right one restarts it with a new challenge.
  const TNdtAuth wrong = qhcsearch::MakeNdtAuth(challenge, "admin", "admin");
  searcher.Send("127.255.255.255", qhcsearch::BuildRebootPacket(kToolMac, mac, &wrong));
  ASSERT_TRUE(Ask(searcher, d));
  EXPECT_TRUE(Eventually([&] { return d.State().searchRefused == 5; }, 2000));
  EXPECT_EQ(d.State().reboots, 0u);
  const TNdtAuth right = qhcsearch::MakeNdtAuth(challenge, "admin", "s3cret");
  const Bytes reboot = qhcsearch::BuildRebootPacket(kToolMac, mac, &right);
  searcher.Send("127.255.255.255", reboot);  // as the library does: broadcast, then unicast
  searcher.Send("127.0.0.51", reboot);
  ASSERT_TRUE(Eventually([&] { return d.State().reboots == 1; }, 2000));
  ASSERT_TRUE(Eventually([&] { return !d.State().rebooting; }));
  EXPECT_EQ(d.State().reboots, 1u);  // the second copy found it gone
  EXPECT_EQ(old.State().reboots, 0u);
  const auto again = Ask(searcher, d);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(Bytes(again->Challenge, again->Challenge + 32),
            Bytes(challenge.begin(), challenge.end()));

  // A password changed over the device link arrives as its digest only: the device cannot check
  // a search digest any more and refuses.
  Client c(d);
  ASSERT_EQ(c.Login("admin", "s3cret"), QHC_RTN_OK);
  ASSERT_EQ(Head(c.Request(QH250_EVT_SET_PASSWORD, LoginInfo("admin", "n3w"))).wOptRtn, 0);
  const TNdtAuth fresh = qhcsearch::MakeNdtAuth(
      std::span<const u8, 32>(again->Challenge), "admin", "n3w");
  searcher.Send("127.0.0.51", qhcsearch::BuildRebootPacket(kToolMac, mac, &fresh));
  ASSERT_TRUE(Ask(searcher, d));
  EXPECT_EQ(d.State().searchRefused, 6u);
  EXPECT_EQ(d.State().reboots, 1u);
}

TEST(SimSearchTest, AnswersOnlyOnLoopbackOrATestsVeth) {
  using qh250sim::InterfaceKind;
  const struct {
    InterfaceKind kind;
    bool allowAny;
    bool answers;
  } cases[] = {
      {InterfaceKind::Loopback, false, true}, {InterfaceKind::Loopback, true, true},
      {InterfaceKind::Veth, false, false},    {InterfaceKind::Veth, true, true},
      {InterfaceKind::Other, false, false},   {InterfaceKind::Other, true, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(qh250sim::AnswersSearchOn(k.kind, k.allowAny), k.answers)
        << int(k.kind) << " " << k.allowAny;

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(qh250sim::ClassifyInterface(fd, if_nametoindex("lo")), InterfaceKind::Loopback);
  EXPECT_EQ(qh250sim::ClassifyInterface(fd, 0), InterfaceKind::Other);
  EXPECT_EQ(qh250sim::ClassifyInterface(fd, 999999), InterfaceKind::Other);
  // Every other interface of this machine is one the device never answers on.
  if (struct if_nameindex* list = if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) {
      if (std::string(i->if_name) == "lo") continue;
      const InterfaceKind kind = qh250sim::ClassifyInterface(fd, i->if_index);
      EXPECT_FALSE(qh250sim::AnswersSearchOn(kind, false)) << i->if_name;
      if (kind != InterfaceKind::Veth) {
        EXPECT_FALSE(qh250sim::AnswersSearchOn(kind, true)) << i->if_name;
      }
    }
    if_freenameindex(list);
  }
  close(fd);
}

TEST(SimSearchTest, SearchAnswersCanBeSwitchedOffAndBadTextsAreRefused) {
  const u16 port = Searcher::FreePort();
  Searcher searcher("127.0.0.1", port);
  qh250sim::Config off = SearchConfig("127.0.0.61", 0);
  Device silent(off);
  ASSERT_TRUE(silent.Start());
  searcher.Send("127.0.0.61", UnicastDetect());
  EXPECT_FALSE(searcher.Receive(300).has_value());

  struct Case {
    const char* what;
    std::function<void(qh250sim::SearchConfig&)> set;
  };
  const Case bad[] = {
      {"name", [](auto& s) { s.name = std::string(33, 'n'); }},
      {"serial", [](auto& s) { s.serial = "12345678901"; }},
      {"third text", [](auto& s) { s.thirdText = std::string(15, 't'); }},
  };
  for (const Case& k : bad) {
    SCOPED_TRACE(k.what);
    qh250sim::Config c = SearchConfig("127.0.0.62", port);
    k.set(c.search);
    Device d(c);
    std::string error;
    EXPECT_FALSE(d.Start(&error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
  }
}

}  // namespace
