// The send paths on real (virtual) Ethernet adapters, inside a network namespace made for the
// test: two veth pairs, vA-vB (10.77.0.0/24) and vC-vD (10.78.0.0/24). The engine is told to use
// vA (then vA and vC); packet watches on the far ends show what went out where.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/netns_util.h"
#include "qhcsearch/search.h"
#include "search_test_util.h"

namespace {

using namespace netnstest;
using namespace searchtest;
using namespace qhcsearch;

constexpr const char* kMarkerVar = "QHC_SEARCH_NETNS_MARKER";

std::string HwAddrText(const char* ifname) {
  std::string text;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return text;
  for (auto* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET ||
        std::strcmp(i->ifa_name, ifname) != 0) {
      continue;
    }
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    char part[4];
    for (int b = 0; b < ll->sll_halen; ++b) {
      std::snprintf(part, sizeof part, b ? ":%02x" : "%02x", ll->sll_addr[b]);
      text += part;
    }
  }
  freeifaddrs(ifs);
  return text;
}

Bytes MacOf(const char* ifname) {
  for (const auto& a : EnumerateSearchAdapters(std::vector<std::string>{ifname}))
    return Bytes(a.Mac, a.Mac + 6);
  return {};
}

// Starts this test binary again in a new network namespace, running only the inner test.
TEST(SearchNamespace, SendsStayOnTheListedAdapters) {
  if (const std::string why = CannotMakeNamespaces(); !why.empty()) GTEST_SKIP() << why;
  const InnerRun run = RunInNewNamespace("SearchNamespaceInner.*", kMarkerVar);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.marker, "checked");  // the inner test ran to its end without a failure
}

TEST(SearchNamespaceInner, VethPairs) {
  const char* marker = std::getenv(kMarkerVar);
  if (marker == nullptr) GTEST_SKIP() << "runs only inside the namespace SearchNamespace makes";
  // Only ever on a fresh namespace: nothing but the loopback interface may exist yet.
  ASSERT_EQ(InterfaceNames(), std::vector<std::string>{"lo"});
  ASSERT_EQ(RunProgram({"sh", "-ec",
                 "ip link add vA type veth peer name vB\n"
                 "ip link add vC type veth peer name vD\n"
                 "ip addr add 10.77.0.1/24 dev vA\n"
                 "ip addr add 10.78.0.1/24 dev vC\n"
                 "for i in vA vB vC vD; do ip link set $i up; done\n"}),
            0);
  for (int i = 0; i < 500 && !(Running("vA") && Running("vC")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Running("vA") && Running("vC"));
  // 10.77.0.50 "sits" behind vB: unicasts to it leave vA for vB's hardware address.
  const std::string macB = HwAddrText("vB");
  ASSERT_FALSE(macB.empty());
  ASSERT_EQ(RunProgram({"ip", "neigh", "replace", "10.77.0.50", "lladdr", macB, "dev", "vA", "nud",
                 "permanent"}),
            0);

  const u16 port = FreeUdpPort();
  SetSearchPort(port);
  SetSweepPauseMs(0);
  PacketWatch atB("vB"), atD("vD"), fromC("vC");
  ASSERT_TRUE(atB.Ok() && atD.Ok() && fromC.Ok());
  const Bytes macA = MacOf("vA");
  ASSERT_EQ(macA.size(), 6u);
  const u32 addrA = Ip("10.77.0.1");
  const u8 devMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

  // Broadcast detection: one packet to 255.255.255.255 out of vA, none elsewhere.
  SetSearchAdapters("vA");
  ASSERT_TRUE(SendDevDetectMsg(1));
  auto seen = atB.Take({port}, 1, 3000);
  ASSERT_EQ(seen.size(), 1u);
  const auto detect = BuildDetectPacket(std::span<const u8, 6>(macA.data(), 6));
  EXPECT_EQ(seen[0].payload, Bytes(detect.begin(), detect.end()));
  EXPECT_EQ(seen[0].to, 0xFFFFFFFFu);
  EXPECT_EQ(seen[0].from, addrA);

  // Sweep within vA's subnet; the addresses of vC's subnet are refused.
  ASSERT_TRUE(SendDevDetectMsgByUnicast(1, Ip("10.77.0.50"), Ip("10.77.0.50")));
  EXPECT_FALSE(SendDevDetectMsgByUnicast(1, Ip("10.78.0.2"), Ip("10.78.0.3")));
  seen = atB.Take({port}, 1, 3000);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].to, Ip("10.77.0.50"));
  EXPECT_EQ(seen[0].payload.size(), kUnicastDetectSize);

  // Reboot by MAC: broadcast and unicast inside vA's subnet; outside it broadcast only.
  ASSERT_TRUE(SendRebootMsg(Ip("10.77.0.50"), devMac, nullptr, nullptr, nullptr));
  ASSERT_TRUE(SendRebootMsg(Ip("10.78.0.2"), devMac, nullptr, nullptr, nullptr));
  seen = atB.Take({port}, 3, 3000);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].to, 0xFFFFFFFFu);
  EXPECT_EQ(seen[1].to, Ip("10.77.0.50"));
  EXPECT_EQ(seen[2].to, 0xFFFFFFFFu);
  for (const auto& s : seen) EXPECT_EQ(s.payload[17], kIdReboot);

  // Nothing of the above reached the other pair.
  EXPECT_TRUE(atD.Take({port}, 1, 300).empty());
  EXPECT_TRUE(fromC.Take({port}, 1, 0).empty());

  // Both adapters listed: one detection each, each from its own address.
  SetSearchAdapters("vA,vC");
  ASSERT_TRUE(SendDevDetectMsg(1));
  seen = atB.Take({port}, 1, 3000);
  auto seenD = atD.Take({port}, 1, 3000);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seenD.size(), 1u);
  EXPECT_EQ(seen[0].from, addrA);
  EXPECT_EQ(seenD[0].from, Ip("10.78.0.1"));
  EXPECT_EQ(seenD[0].to, 0xFFFFFFFFu);

  SetSearchAdapters("lo");
  if (!HasFailure()) std::ofstream(marker) << "checked";
}

}  // namespace
