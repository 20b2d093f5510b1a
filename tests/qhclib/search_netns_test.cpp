// The search control against a fleet of 250 simulated devices on a virtual Ethernet link between
// two network namespaces made for the test: the library on one side (vA, 10.66.0.1/16), the
// devices on the other (vB, 10.66.1.1 to 10.66.1.250). Broadcasts and a unicast sweep.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "support/netns_util.h"
#include "qhc_env.h"
#include "sim/fleet.h"

using qhctest::Lib;

namespace {

using namespace netnstest;

constexpr const char* kMarkerVar = "QHC_LIB_NETNS_MARKER";
constexpr u32 kDevices = 250;
constexpr const char* kFirstDevice = "10.66.1.1";

u32 HostOf(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

std::string TextOf(u32 host) {
  in_addr a{htonl(host)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t Count(const std::vector<qhctest::Note>& notes, u32 message) {
  return size_t(std::count_if(notes.begin(), notes.end(),
                              [&](const qhctest::Note& n) { return n.message == message; }));
}

// The notes once `n` of `message` have come and then nothing more for a moment (a second reply
// from any device would show up in that time).
std::vector<qhctest::Note> SettledNotes(u32 message, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Count(Lib().notes.Notes(), message) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return Lib().notes.Notes();
}

TEST(LibrarySearchNamespace, FleetOf250OnAVethLink) {
  if (const std::string why = CannotMakeNamespaces(); !why.empty()) GTEST_SKIP() << why;
  const InnerRun run = RunInNewNamespace("LibrarySearchNamespaceInner.*", kMarkerVar);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.marker, "checked");  // the inner test ran to its end without a failure
}

TEST(LibrarySearchNamespaceInner, BroadcastAndRange) {
  const char* marker = std::getenv(kMarkerVar);
  if (marker == nullptr)
    GTEST_SKIP() << "runs only inside the namespace LibrarySearchNamespace makes";
  // Only ever on a fresh namespace: nothing but the loopback interface may exist yet.
  ASSERT_EQ(InterfaceNames(), std::vector<std::string>{"lo"});
  auto& lib = Lib();
  const u16 port = qhcsearch::SearchPort();

  // The devices' side: a thread of its own moves into a second fresh namespace; the fleet's
  // sockets and its loop thread are made there and stay there.
  qh250sim::Fleet fleet;
  std::thread side([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(InterfaceNames(), std::vector<std::string>{"lo"});
    const std::string batch = std::string("/tmp/qhc-netns-batch-") + std::to_string(getpid());
    {
      std::ofstream out(batch);
      out << "link add vB type veth peer name vA netns " << getpid() << "\n"
          << "link set lo up\nlink set vB up\nlink add br0 type bridge\n";
      for (u32 i = 0; i < kDevices; ++i)
        out << "addr add " << qh250sim::NthAddress(kFirstDevice, i) << "/16 dev vB\n";
    }
    const int built = RunProgram({"ip", "-batch", batch});
    std::remove(batch.c_str());
    ASSERT_EQ(built, 0);

    // Where requests come in: the veth is a test's own; a bridge (as over a real adapter) is not.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(qh250sim::ClassifyInterface(fd, if_nametoindex("vB")), qh250sim::InterfaceKind::Veth);
    EXPECT_EQ(qh250sim::ClassifyInterface(fd, if_nametoindex("br0")),
              qh250sim::InterfaceKind::Other);
    close(fd);

    for (u32 i = 0; i < kDevices; ++i) {
      qh250sim::Config c;
      c.address = qh250sim::NthAddress(kFirstDevice, i);
      c.port = 8000;
      c.allowAnyAddress = true;
      c.search.port = port;
      fleet.Add(c);
    }
    std::string error;
    ASSERT_TRUE(fleet.StartAll(&error)) << error;
  });
  side.join();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(fleet.size(), kDevices);

  ASSERT_EQ(RunProgram({"sh", "-ec",
                        "ip link set lo up\n"
                        "ip addr add 10.66.0.1/16 dev vA\n"
                        "ip link set vA up\n"}),
            0);
  for (int i = 0; i < 500 && !Running("vA"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Running("vA"));
  qhcsearch::SetSearchAdapters("vA");

  // Broadcast: every device once, one notification per reply.
  lib.search.ClearResults();
  lib.notes.Clear();
  ASSERT_EQ(lib.search.StartSearch(), 0);
  auto notes = SettledNotes(QHC_NTF_SEARCH_REPLY, kDevices);
  EXPECT_EQ(Count(notes, QHC_NTF_SEARCH_SENT), 1u);
  EXPECT_EQ(Count(notes, QHC_NTF_SEARCH_REPLY), kDevices);
  std::vector<TDevSearchInfo> found;
  lib.search.GetResults(&found);
  ASSERT_EQ(found.size(), kDevices);
  std::set<u32> addresses;
  for (const TDevSearchInfo& d : found) {
    addresses.insert(+d.dwIP);
    const auto mac = qh250sim::DefaultMac(TextOf(d.dwIP));
    EXPECT_EQ(std::memcmp(d.Mac, mac.data(), 6), 0);
    EXPECT_STREQ(d.ModelName, "QH250");
    EXPECT_EQ(+d.wValue98, 8000);
  }
  EXPECT_EQ(addresses.size(), kDevices);
  EXPECT_EQ(*addresses.begin(), HostOf(kFirstDevice));
  EXPECT_EQ(*addresses.rbegin(), HostOf(kFirstDevice) + kDevices - 1);
  for (size_t i = 0; i < fleet.size(); ++i) EXPECT_EQ(fleet[i].State().searchReplies, 1u) << i;

  // The subnet's own broadcast address, where the engine sends when it cannot hold its socket on
  // the adapter: every device again.
  lib.search.ClearResults();
  lib.notes.Clear();
  {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(HostOf("10.66.255.255"));
    const auto detect = qhcsearch::BuildDetectPacket(std::array<u8, 6>{0x02, 0, 0, 0, 0, 1});
    EXPECT_EQ(
        sendto(fd, detect.data(), detect.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        ssize_t(detect.size()));
    close(fd);
  }
  notes = SettledNotes(QHC_NTF_SEARCH_REPLY, kDevices);
  EXPECT_EQ(Count(notes, QHC_NTF_SEARCH_REPLY), kDevices);
  lib.search.GetResults(&found);
  EXPECT_EQ(found.size(), kDevices);
  for (size_t i = 0; i < fleet.size(); ++i) EXPECT_EQ(fleet[i].State().searchReplies, 2u) << i;

  // A unicast sweep over 10.66.1.240 to 10.66.2.4: the eleven devices inside answer, no other.
  const u32 first = HostOf("10.66.1.240"), last = HostOf("10.66.2.4");
  lib.search.ClearResults();
  lib.search.SetSearchRange(1, first, last);
  lib.notes.Clear();
  ASSERT_EQ(lib.search.StartSearch(), 0);
  notes = SettledNotes(QHC_NTF_SEARCH_REPLY, 11);
  EXPECT_EQ(Count(notes, QHC_NTF_SEARCH_REPLY), 11u);
  lib.search.GetResults(&found);
  addresses.clear();
  for (const TDevSearchInfo& d : found) addresses.insert(+d.dwIP);
  std::set<u32> inside;
  for (u32 a = first; a <= HostOf("10.66.1.250"); ++a) inside.insert(a);
  EXPECT_EQ(addresses, inside);
  for (size_t i = 0; i < fleet.size(); ++i)
    EXPECT_EQ(fleet[i].State().searchReplies, i >= 239 ? 3u : 2u) << i;

  // Set and reboot by MAC through the engine's own operations, the digest made over the challenge
  // of the device's reply. The engine sends each request twice (broadcast and unicast).
  ASSERT_FALSE(found.empty());
  const TDevSearchInfo target = found.front();
  qh250sim::Device& device = fleet[target.dwIP - HostOf(kFirstDevice)];
  auto record = [](const char* ip) {
    std::array<u8, 98> r{};
    const u32 fields[] = {HostOf(ip), 0xFFFF0000u, HostOf("10.66.0.254"), HostOf("10.66.0.2")};
    const size_t offsets[] = {0, 6, 10, 14};
    for (int i = 0; i < 4; ++i) std::memcpy(r.data() + offsets[i], &fields[i], 4);
    const u16 mqttPort = 1884;
    std::memcpy(r.data() + 88, &mqttPort, 2);
    return r;
  };
  auto wrong = record("10.66.9.9");
  ASSERT_TRUE(SendNetPrmMsgS(&target, "admin", "not-the-password", wrong.data()));
  auto right = record("10.66.7.7");
  ASSERT_TRUE(SendNetPrmMsgS(&target, "admin", "admin", right.data()));
  ASSERT_TRUE(Eventually([&] { return device.State().searchNetSets == 2; }));
  EXPECT_EQ(device.State().searchRefused, 2u);
  const TQH250NetParam net = device.State().settings.net;
  EXPECT_EQ(+net.dwIP, qhc::AddrFromText("10.66.7.7"));
  EXPECT_EQ(+net.dwSubMask, qhc::AddrFromText("255.255.0.0"));
  EXPECT_EQ(+net.MqttPort, 1884);
  ASSERT_TRUE(SendRebootMsg(target.dwIP, target.Mac, target.Challenge, "admin", "admin"));
  ASSERT_TRUE(Eventually([&] { return device.State().reboots == 1; }));
  EXPECT_TRUE(device.State().rebooting);
  for (size_t i = 0; i < fleet.size(); ++i) {
    if (&fleet[i] == &device) continue;
    EXPECT_EQ(fleet[i].State().reboots + fleet[i].State().searchNetSets, 0u) << i;
  }

  lib.search.ClearResults();
  qhcsearch::SetSearchAdapters("lo");
  fleet.StopAll();
  if (!HasFailure()) std::ofstream(marker) << "checked";
}

}  // namespace
