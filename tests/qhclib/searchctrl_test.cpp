// The search control fed by forged detect replies sent to its engine over loopback: one entry per
// MAC, the bound of the list and how it is reported, and the library's mailbox during a flood.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "mox/app.h"
#include "qhc_env.h"
#include "qhclib/dispatch.h"
#include "qhclib/protocol.h"

using qhctest::Lib;
using qhctest::Note;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBoundVar = "QHC_SEARCH_MAX_DEVICES";

u32 Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Device `id`'s record: MAC 02:00:<id, 4 bytes> (all zero for id 0), at `address`.
TDevSearchInfo Forged(u32 id, u32 address, const char* model = "QH250") {
  TDevSearchInfo d{};
  if (id != 0) {
    d.Mac[0] = 0x02;
    for (int i = 0; i < 4; ++i) d.Mac[2 + i] = u8(id >> (24 - 8 * i));
  }
  d.dwIP = address;
  d.HasName = 1;
  d.HasModel = 1;
  std::snprintf(d.DevName, sizeof d.DevName, "forged");
  std::snprintf(d.SerialNo, sizeof d.SerialNo, "F%u", id);
  std::snprintf(d.ModelName, sizeof d.ModelName, "%s", model);
  return d;
}

// A socket on 127.0.0.1 that plays any number of devices towards the engine's port.
class ForgedDevices {
 public:
  ForgedDevices() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(qhcsearch::SearchPort());
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~ForgedDevices() { close(m_fd); }
  ForgedDevices(const ForgedDevices&) = delete;
  ForgedDevices& operator=(const ForgedDevices&) = delete;

  bool Send(const TDevSearchInfo& record) {
    const std::vector<u8> reply = qhcsearch::EncodeDetectReply(record);
    return sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&m_to),
                  sizeof m_to) == ssize_t(reply.size());
  }

 private:
  int m_fd = -1;
  sockaddr_in m_to{};
};

size_t CountOf(const std::vector<Note>& notes, u32 message) {
  return size_t(std::count_if(notes.begin(), notes.end(),
                              [&](const Note& n) { return n.message == message; }));
}

class SearchControl : public ::testing::Test {
 protected:
  void SetUp() override {
    Lib();
    unsetenv(kBoundVar);
    Settled();  // nothing of an earlier test is on its way any more
    Lib().search.ClearResults();
    Lib().notes.Clear();
  }
  void TearDown() override {
    unsetenv(kBoundVar);
    Settled();
    Lib().search.ClearResults();
  }

  // The notes once none has come for 300 ms: what the engine still held is through by then.
  static std::vector<Note> Settled() {
    size_t seen = Lib().notes.Count();
    for (int quiet = 0; quiet < 15;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t now = Lib().notes.Count();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    return Lib().notes.Notes();
  }
  static std::vector<TDevSearchInfo> List() {
    std::vector<TDevSearchInfo> list;
    Lib().search.GetResults(&list);
    return list;
  }
  static bool SameMac(const TDevSearchInfo& a, const TDevSearchInfo& b) {
    return std::memcmp(a.Mac, b.Mac, sizeof a.Mac) == 0;
  }
};

TEST_F(SearchControl, ADeviceIsItsMacWhateverAddressItAnswersFrom) {
  ForgedDevices devices;
  const u32 a = Ip("10.20.0.1"), b = Ip("10.20.0.2");
  const TDevSearchInfo sent[] = {
      Forged(1, a),
      Forged(2, b),
      Forged(1, Ip("10.20.0.3")),  // device 1 took another address
      Forged(3, b),                // another device where device 2 was
      Forged(0, Ip("10.20.0.7")),  // no MAC: its address tells it apart
      Forged(0, Ip("10.20.0.7")),
      Forged(0, Ip("10.20.0.8")),
      Forged(4, Ip("10.20.0.9"), "QH250-L2"),  // not one of this tool's models
  };
  for (const TDevSearchInfo& d : sent) ASSERT_TRUE(devices.Send(d));
  const std::vector<Note> notes = Settled();
  EXPECT_EQ(CountOf(notes, QHC_NTF_SEARCH_REPLY), 7u);  // every accepted reply, repeats too

  const std::vector<TDevSearchInfo> list = List();
  ASSERT_EQ(list.size(), 5u);
  // Arrival order; device 1 keeps its place and holds its newest reply.
  const TDevSearchInfo expected[] = {sent[2], sent[1], sent[3], sent[4], sent[6]};
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(SameMac(list[i], expected[i]));
    EXPECT_EQ(+list[i].dwIP, +expected[i].dwIP);
    EXPECT_STREQ(list[i].SerialNo, expected[i].SerialNo);
  }

  // The range filter still holds replies outside it back, without a note.
  Lib().notes.Clear();
  Lib().search.SetSearchRange(1, Ip("10.20.0.1"), Ip("10.20.0.5"));
  ASSERT_TRUE(devices.Send(Forged(5, Ip("10.20.0.6"))));
  ASSERT_TRUE(devices.Send(Forged(2, Ip("10.20.0.5"))));
  EXPECT_EQ(CountOf(Settled(), QHC_NTF_SEARCH_REPLY), 1u);
  ASSERT_EQ(List().size(), 5u);
  EXPECT_EQ(+List()[1].dwIP, Ip("10.20.0.5"));
}

// Replies of new devices as fast as the engine takes them, until the list has turned one away.
struct BoundCase {
  const char* setting;  // null: not set
  size_t bound;
};

class SearchControlBound : public SearchControl, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(SearchControlBound, AFloodOfNewDevicesStopsAtTheBoundAndSaysSo) {
  const BoundCase c = GetParam();
  if (c.setting != nullptr) setenv(kBoundVar, c.setting, 1);
  Lib().search.ClearResults();  // a search starts with the setting as it is then
  ForgedDevices devices;
  u32 next = 1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (CountOf(Lib().notes.Notes(), QHC_NTF_SEARCH_REPLY) <= c.bound && Clock::now() < deadline &&
         next < 1'000'000) {
    for (int burst = 0; burst < 200; ++burst, ++next) {
      devices.Send(Forged(next, 0x0A000000u + next));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<Note> notes = Settled();
  std::vector<TDevSearchInfo> list = List();
  ASSERT_EQ(list.size(), c.bound) << next - 1 << " replies sent";
  std::set<std::vector<u8>> macs;
  for (const TDevSearchInfo& d : list) macs.insert(std::vector<u8>(d.Mac, d.Mac + 6));
  EXPECT_EQ(macs.size(), c.bound);
  // One note per device taken, and one more when the first was turned away.
  EXPECT_EQ(CountOf(notes, QHC_NTF_SEARCH_REPLY), c.bound + 1);
  EXPECT_EQ(Lib().search.MaxResults(), c.bound);
  EXPECT_GT(Lib().search.DroppedResults(), 0u);

  // At the bound a listed device is still looked up and updated; a new one is not taken.
  Lib().notes.Clear();
  TDevSearchInfo moved = list[c.bound / 2];
  moved.dwIP = Ip("10.99.0.1");
  const u32 droppedBefore = Lib().search.DroppedResults();
  ASSERT_TRUE(devices.Send(moved));
  ASSERT_TRUE(devices.Send(Forged(next, Ip("10.99.0.2"))));
  notes = Settled();
  EXPECT_EQ(CountOf(notes, QHC_NTF_SEARCH_REPLY), 1u);
  list = List();
  ASSERT_EQ(list.size(), c.bound);
  EXPECT_TRUE(SameMac(list[c.bound / 2], moved));
  EXPECT_EQ(+list[c.bound / 2].dwIP, Ip("10.99.0.1"));
  EXPECT_EQ(Lib().search.DroppedResults(), droppedBefore + 1);

  // A new search starts with an empty list and nothing turned away.
  Lib().search.ClearResults();
  EXPECT_EQ(Lib().search.DroppedResults(), 0u);
  EXPECT_TRUE(List().empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, SearchControlBound,
                         ::testing::Values(BoundCase{"300", 300}, BoundCase{nullptr, 4096}),
                         [](const ::testing::TestParamInfo<BoundCase>& info) {
                           return info.param.setting != nullptr ? "Set" : "Default";
                         });

TEST_F(SearchControl, TheBoundComesFromItsSetting) {
  struct Case {
    const char* setting;
    u32 bound;
  };
  const Case cases[] = {{nullptr, 4096},
                        {"1", 1},
                        {"300", 300},
                        {" 12", 4096},
                        {"", 4096},
                        {"0", 4096},
                        {"-5", 4096},
                        {"12x", 4096},
                        {"65536", 65536},
                        {"65537", 65536},
                        {"99999999999999999999", 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(not set)");
    if (c.setting != nullptr) {
      setenv(kBoundVar, c.setting, 1);
    } else {
      unsetenv(kBoundVar);
    }
    EXPECT_EQ(SearchMaxDevicesSetting(), c.bound);
    Lib().search.ClearResults();
    EXPECT_EQ(Lib().search.MaxResults(), c.bound);
  }
}

// Replies wait for the library task instead of filling its mailbox, so the link's events still
// find room while forged replies pour in.
TEST_F(SearchControl, TheLibraryMailboxKeepsRoomDuringAFlood) {
  // The deepest backlog of any application so far; earlier tests of this process may have set
  // it, and then the check below is only as strict as they left it.
  const u32 deepestBefore = MoxMaxMsgWaiting();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    ForgedDevices devices;
    const auto end = Clock::now() + std::chrono::seconds(2);
    for (u32 n = 1; !stop && Clock::now() < end && n < 2'000'000; ++n) {
      devices.Send(Forged(n, 0x0A000000u + n));
    }
  });
  size_t posted = 0, refused = 0;
  for (int i = 0; i < 80; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (QhcPostToLib(QHC_EVT_LINK_CLOSED, nullptr, 0) == 0 ? posted : refused) += 1;
  }
  stop = true;
  flood.join();
  EXPECT_EQ(refused, 0u);
  // The replies' share of the mailbox (300) and a few events of the test itself.
  EXPECT_LE(MoxMaxMsgWaiting(), std::max(deepestBefore, 64u + 8u));
  const std::vector<Note> notes = Settled();
  EXPECT_EQ(CountOf(notes, QHC_NTF_DISCONNECTED), posted);
  EXPECT_LE(List().size(), 4096u);
}

}  // namespace
