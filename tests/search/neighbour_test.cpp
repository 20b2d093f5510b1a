// The address conflict check on a virtual link inside network namespaces made for the test. The
// test's side holds vA (10.79.0.1/24); a second namespace, held by a child process, is the
// device's side: vB with the device's address 10.79.0.2 and a macvlan on vB with 10.79.0.3, that
// is another station on the same link with a hardware address of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "cli/qhc_child.h"
#include "qhcrules/network.h"
#include "qhcsearch/neighbour.h"
#include "search_test_util.h"
#include "support/netns_pair.h"
#include "support/netns_util.h"

namespace {

using namespace netnstest;
using namespace searchtest;
using namespace qhcsearch;

constexpr const char* kMarkerVar = "QHC_NEIGHBOUR_NETNS_MARKER";
constexpr HardwareAddress kDeviceMac = {0x02, 0, 0, 0, 0, 0x0b};
constexpr HardwareAddress kStationMac = {0x02, 0, 0, 0, 0, 0x0c};
constexpr HardwareAddress kToolMac = {0x02, 0, 0, 0, 0, 0x0a};

bool HasNeighbourEntry(const char* address) {
  return RunProgram({"sh", "-ec",
                     std::string("test -n \"$(ip neigh show to ") + address + " dev vA)\""}) == 0;
}

TEST(NeighbourNamespace, AnswersComeFromTheDevicesLinkOnly) {
  if (const std::string why = CannotMakeNamespacePairs(); !why.empty()) GTEST_SKIP() << why;
  if (RunProgram({"sh", "-c", "setpriv --version >/dev/null"}) != 0)
    GTEST_SKIP() << "setpriv (util-linux) is missing";
  const InnerRun run = RunInNewNamespace("NeighbourNamespaceInner.*", kMarkerVar);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.marker, "checked");  // the inner test ran to its end without a failure
}

TEST(NeighbourNamespaceInner, VethToASecondNamespace) {
  const char* marker = std::getenv(kMarkerVar);
  if (marker == nullptr) GTEST_SKIP() << "runs only inside the namespace NeighbourNamespace makes";
  ASSERT_EQ(InterfaceNames(), std::vector<std::string>{"lo"});
  FarSide far;
  ASSERT_TRUE(far.Ok());
  // The route to 10.80.0.0/24 puts it on the link too: only the subnet rule keeps it quiet.
  // Short ARP retries let an unanswered address fail well before the check's own time-out.
  ASSERT_EQ(RunProgram({"sh", "-ec",
                        "ip link set lo up\n"
                        "ip link add vA type veth peer name vB\n"
                        "ip link set vA address 02:00:00:00:00:0a\n"
                        "ip addr add 10.79.0.1/24 dev vA\n"
                        "echo 300 > /proc/sys/net/ipv4/neigh/vA/retrans_time_ms\n"
                        "ip link set vA up\n"
                        "ip route add 10.80.0.0/24 dev vA\n"
                        "ip link set vB netns " +
                            far.Pid() + "\n"}),
            0);
  // arp_ignore: each interface answers only for its own addresses, as separate stations do.
  ASSERT_EQ(far.Run("ip link set vB address 02:00:00:00:00:0b\n"
                    "ip addr add 10.79.0.2/24 dev vB\n"
                    "ip link set vB up\n"
                    "ip link add mv0 link vB address 02:00:00:00:00:0c type macvlan mode bridge\n"
                    "ip addr add 10.79.0.3/24 dev mv0\n"
                    "ip link set mv0 up\n"
                    "echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore\n"),
            0);
  for (int i = 0; i < 500 && !Running("vA"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Running("vA"));
  unsetenv("QHC_SEARCH_ADAPTERS");

  enum class Expect { Device, Station, ThisMachine, Nobody, Refused };
  struct Case {
    const char* what;
    const char* adapters;  // "" = the physical adapters
    const char* address;
    const char* device;
    Expect expect;
    bool resolvedOnA;  // vA's neighbour table holds the address afterwards
  };
  const Case cases[] = {
      {"another station's address", "vA", "10.79.0.3", "10.79.0.2", Expect::Station, true},
      {"the device's own address", "lo,vA", "10.79.0.2", "10.79.0.2", Expect::Device, true},
      {"an unused address of the subnet", "vA", "10.79.0.9", "10.79.0.2", Expect::Nobody, true},
      {"outside the subnet, though routed on the link", "vA", "10.80.0.5", "10.79.0.2",
       Expect::Nobody, false},
      {"this machine's own address", "vA", "10.79.0.1", "10.79.0.2", Expect::ThisMachine,
       false},
      {"on loopback, which resolves nothing", "lo", "127.0.0.5", "127.0.0.1", Expect::Nobody,
       false},
      {"device behind an adapter off the list", "lo", "10.79.0.4", "10.79.0.2", Expect::Refused,
       false},
      {"device behind a virtual adapter, no list", "", "10.79.0.4", "10.79.0.2", Expect::Refused,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetSearchAdapters(c.adapters);
    const NeighbourAnswer own = AskNeighbour(Ip(c.device), Ip(c.device));
    const NeighbourAnswer answer = AskNeighbour(Ip(c.address), Ip(c.device));
    EXPECT_EQ(HasNeighbourEntry(c.address), c.resolvedOnA);
    if (c.expect == Expect::Refused) {
      EXPECT_FALSE(answer.hardware.has_value());
      EXPECT_NE(answer.error.find("reached through vA"), std::string::npos) << answer.error;
      continue;
    }
    EXPECT_EQ(answer.error, "");
    switch (c.expect) {
      case Expect::Device:
        EXPECT_EQ(answer.hardware, kDeviceMac);
        break;
      case Expect::Station:
        EXPECT_EQ(answer.hardware, kStationMac);
        break;
      case Expect::ThisMachine:
        EXPECT_EQ(answer.hardware, kToolMac);
        break;
      default:
        EXPECT_EQ(answer.hardware, std::nullopt);
        break;
    }
    const bool free = qhc::rules::AddressIsFree(htonl(Ip(c.address)),
                                                qhc::rules::HardwareAnswerText(own.hardware),
                                                qhc::rules::HardwareAnswerText(answer.hardware));
    EXPECT_EQ(free, c.expect != Expect::Station && c.expect != Expect::ThisMachine);
  }
  SetSearchAdapters("lo");

  // The same through qhc, as a script runs it.
  const std::vector<std::string> dev = {"--ip", "10.79.0.2"};
  struct Run {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;  // part of standard error
  };
  const Run runs[] = {
      {{"--adapters", "vA", "ipcheck", "10.79.0.3"}, 5, "conflict\n", "IP地址冲突，请修改"},
      {{"--adapters", "vA", "--json", "ipcheck", "10.79.0.09"},
       0,
       "{\n  \"address\": \"10.79.0.9\",\n  \"free\": true\n}\n",
       ""},
      {{"--adapters", "vA", "ipcheck", "10.79.0.2"}, 0, "free\n", ""},
      {{"--adapters", "lo", "ipcheck", "10.79.0.3"}, 6, "", "not on the adapter list"},
      {{"ipcheck", "10.79.0.3"}, 6, "", "no physical adapter"},
  };
  for (const Run& r : runs) {
    std::vector<std::string> args = dev;
    args.insert(args.end(), r.args.begin(), r.args.end());
    const ChildRun got = Qhc(args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(got.code, r.code) << got.err;
    EXPECT_EQ(got.out, r.out);
    EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
  }
  // Without privileges and from an empty table: both answers need qhc's own datagrams.
  ASSERT_EQ(RunProgram({"ip", "neigh", "flush", "dev", "vA"}), 0);
  EXPECT_EQ(RunProgram({"sh", "-c", "exec \"$@\" >/dev/null 2>&1", "sh", "setpriv", "--reuid=65534",
                        "--regid=65534", "--clear-groups", QHC_BINARY, "--ip", "10.79.0.2",
                        "--adapters", "vA", "ipcheck", "10.79.0.3"}),
            5);

  if (!HasFailure()) std::ofstream(marker) << "checked";
}

// Refusals come before any check: loopback is named so that a slip past them stays on it.
TEST(Ipcheck, RefusesItsArgumentsBeforeChecking) {
  struct Run {
    std::vector<std::string> args;
    const char* err;
  };
  const Run runs[] = {
      {{"ipcheck", ""}, "本机IP地址不能为空"},
      {{"ipcheck", "01.2.3.4"}, "本机IP地址非法"},
      {{"ipcheck"}, "give the address to check"},
      {{"--range", "127.0.0.2-127.0.0.3", "ipcheck", "127.0.0.9"},
       "--ip, --adapters and --json only"},
      {{"--password-env", "HOME", "ipcheck", "127.0.0.9"}, "no --port, --timeout or password"},
  };
  for (const Run& r : runs) {
    std::vector<std::string> args = {"--ip", "127.0.0.2", "--adapters", "lo"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const ChildRun got = Qhc(args);
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
  }
}

}  // namespace
