// Which adapters the engine uses. Enumeration only reads the interface table; nothing is sent.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "qhcsearch/search.h"
#include "search_test_util.h"

namespace {

using namespace qhcsearch;
using searchtest::Ip;
using Names = std::vector<std::string>;

Names NamesOf(const std::vector<TSearchAdapter>& adapters) {
  Names names;
  for (const auto& a : adapters) names.push_back(a.name);
  return names;
}

// Restores the setting and the environment the other tests rely on.
class SearchAdapters : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("QHC_SEARCH_ADAPTERS");
    SetSearchAdapters("lo");
  }
};

TEST_F(SearchAdapters, ListParsingAndPrecedence) {
  const struct {
    const char* text;
    Names names;
  } cases[] = {{"lo", {"lo"}},
               {"lo,veth1", {"lo", "veth1"}},
               {" lo , veth1 ,", {"lo", "veth1"}},
               {"lo,lo", {"lo"}},
               {",,", {}},
               {"", {}}};
  for (const auto& c : cases) EXPECT_EQ(ParseAdapterList(c.text), c.names) << c.text;

  // The setting wins over the environment; without either the physical rule applies.
  setenv("QHC_SEARCH_ADAPTERS", "veth7, lo", 1);
  SetSearchAdapters("veth1");
  EXPECT_EQ(SearchAdapterList(), Names{"veth1"});
  SetSearchAdapters("");
  EXPECT_EQ(SearchAdapterList(), (Names{"veth7", "lo"}));
  unsetenv("QHC_SEARCH_ADAPTERS");
  EXPECT_FALSE(SearchAdapterList().has_value());
}

TEST_F(SearchAdapters, ExplicitListRespected) {
  const auto adapters = EnumerateSearchAdapters(Names{"nosuch0", "lo"});
  ASSERT_EQ(NamesOf(adapters), Names{"lo"});
  const TSearchAdapter& lo = adapters[0];
  EXPECT_TRUE(lo.loopback);
  EXPECT_EQ(0, std::memcmp(lo.Mac, "\0\0\0\0\0\0", 6));
  ASSERT_GE(lo.dwAddrCount, 1u);
  EXPECT_STREQ(lo.Addr[0].IpAddr, "127.0.0.1");
  EXPECT_STREQ(lo.Addr[0].IpMask, "255.0.0.0");

  const struct {
    const char* addr;
    bool inside;
  } cases[] = {{"127.0.0.1", true}, {"127.255.255.254", true}, {"126.255.255.255", false},
               {"128.0.0.1", false}, {"10.1.2.3", false}};
  for (const auto& c : cases) EXPECT_EQ(AdapterHasSubnet(lo, Ip(c.addr)), c.inside) << c.addr;

  EXPECT_TRUE(EnumerateSearchAdapters(Names{"nosuch0"}).empty());
}

// The default takes the interfaces that have a <root>/<if>/device entry: a fake root decides.
TEST_F(SearchAdapters, DefaultTakesInterfacesWithADevice) {
  char dir[] = "/tmp/qhcsearch-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path root = dir;
  EXPECT_TRUE(EnumerateSearchAdapters(std::nullopt, root).empty());
  std::filesystem::create_directory(root / "lo");
  EXPECT_TRUE(EnumerateSearchAdapters(std::nullopt, root).empty());  // no device link yet
  std::filesystem::create_directory_symlink("../../devices/pci0000:00/0000:00:03.0",
                                            root / "lo" / "device");
  EXPECT_EQ(NamesOf(EnumerateSearchAdapters(std::nullopt, root)), Names{"lo"});
  std::filesystem::remove_all(root);
}

// Against the real /sys/class/net, compared with a reading of our own.
TEST_F(SearchAdapters, DefaultMatchesTheSystem) {
  std::set<std::string> expected;
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(getifaddrs(&ifs), 0);
  for (auto* i = ifs; i != nullptr; i = i->ifa_next) {
    struct stat st;
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
        lstat((std::string("/sys/class/net/") + i->ifa_name + "/device").c_str(), &st) == 0) {
      expected.insert(i->ifa_name);
    }
  }
  freeifaddrs(ifs);
  const auto adapters = EnumerateSearchAdapters(std::nullopt);
  const Names names = NamesOf(adapters);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), expected.size());
  for (const auto& a : adapters) {
    EXPECT_FALSE(a.loopback) << a.name;
    EXPECT_GE(a.dwAddrCount, 1u);
  }
}

}  // namespace
