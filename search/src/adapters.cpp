// The engine's settings and the adapter enumeration.
//
// "Physical" adapters are the interfaces backed by a device (/sys/class/net/<if>/device); an
// explicit list replaces that rule. Enumeration only reads the interface table.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mox/os.h"
#include "qhcsearch/search.h"
#include "search_internal.h"

namespace qhcsearch {
namespace {

struct Settings {
  std::mutex lock;
  std::optional<std::vector<std::string>> adapters;
  std::atomic<u16> port{kDefaultSearchPort};
  std::atomic<u32> sweepPauseMs{20};
};

Settings& TheSettings() {
  static Settings s;
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasDeviceLink(const std::string& root, const char* name) {
  struct stat st;
  return lstat((root + "/" + name + "/device").c_str(), &st) == 0;
}

TSearchAdapter* FindOrAdd(std::vector<TSearchAdapter>& list, const char* name) {
  for (auto& a : list) {
    if (a.name == name) return &a;
  }
  list.emplace_back();
  list.back().name = name;
  return &list.back();
}

}  // namespace

std::vector<std::string> ParseAdapterList(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty() && std::find(names.begin(), names.end(), item) == names.end())
      names.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

void SetSearchAdapters(std::string_view list) {
  auto names = ParseAdapterList(list);
  Settings& s = TheSettings();
  std::lock_guard lock(s.lock);
  if (names.empty()) {
    s.adapters.reset();
  } else {
    s.adapters = std::move(names);
  }
}

std::optional<std::vector<std::string>> SearchAdapterList() {
  {
    Settings& s = TheSettings();
    std::lock_guard lock(s.lock);
    if (s.adapters) return s.adapters;
  }
  if (const char* env = std::getenv("QHC_SEARCH_ADAPTERS")) {
    auto names = ParseAdapterList(env);
    if (!names.empty()) return names;
  }
  return std::nullopt;
}

void SetSearchPort(u16 port) { TheSettings().port = port; }
u16 SearchPort() { return TheSettings().port; }
void SetSweepPauseMs(u32 ms) { TheSettings().sweepPauseMs = ms; }
u32 SweepPauseMs() { return TheSettings().sweepPauseMs; }

std::vector<TSearchAdapter> EnumerateSearchAdapters(
    const std::optional<std::vector<std::string>>& names, const std::string& sysNetRoot) {
  std::vector<TSearchAdapter> found;
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return found;
  for (auto* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_PACKET && family != AF_INET) continue;
    if (names ? std::find(names->begin(), names->end(), i->ifa_name) == names->end()
              : !HasDeviceLink(sysNetRoot, i->ifa_name)) {
      continue;
    }
    TSearchAdapter* a = FindOrAdd(found, i->ifa_name);
    a->loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (ll->sll_halen == 6) std::memcpy(a->Mac, ll->sll_addr, 6);
      continue;
    }
    if (a->dwAddrCount >= kMaxAdapterAddrs || i->ifa_netmask == nullptr) continue;
    TSearchAdapterAddr& ad = a->Addr[a->dwAddrCount];
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    if (MoxNtop(AF_INET, &in->sin_addr, ad.IpAddr, sizeof ad.IpAddr) == nullptr ||
        MoxNtop(AF_INET, &mask->sin_addr, ad.IpMask, sizeof ad.IpMask) == nullptr) {
      ad = {};
      continue;
    }
    ++a->dwAddrCount;
  }
  freeifaddrs(ifs);

  std::erase_if(found, [](const TSearchAdapter& a) { return a.dwAddrCount == 0; });
  if (names) {
    std::vector<TSearchAdapter> ordered;
    for (const auto& n : *names) {
      auto it = std::find_if(found.begin(), found.end(), [&](const auto& a) { return a.name == n; });
      if (it != found.end()) ordered.push_back(std::move(*it));
    }
    found = std::move(ordered);
  }
  if (found.size() > kMaxAdapters) found.resize(kMaxAdapters);
  return found;
}

bool AdapterHasSubnet(const TSearchAdapter& adapter, u32 hostAddr) {
  for (u32 i = 0; i < adapter.dwAddrCount && i < kMaxAdapterAddrs; ++i) {
    u32 ip, mask;
    if (!HostAddrFromText(adapter.Addr[i].IpAddr, &ip) ||
        !HostAddrFromText(adapter.Addr[i].IpMask, &mask)) {
      continue;
    }
    if ((hostAddr & mask) == (ip & mask)) return true;
  }
  return false;
}

bool HostAddrFromText(const char* text, u32* hostAddr) {
  in_addr a{};
  if (MoxPton(AF_INET, text, &a) != 1) return false;
  *hostAddr = ntohl(a.s_addr);
  return true;
}

std::string HostAddrToText(u32 hostAddr) {
  in_addr a{htonl(hostAddr)};
  char text[16];
  return MoxNtop(AF_INET, &a, text, sizeof text) != nullptr ? text : std::string();
}

}  // namespace qhcsearch
