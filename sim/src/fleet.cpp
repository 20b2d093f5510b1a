#include "sim/fleet.h"

#include <arpa/inet.h>

#include "search_hub.h"

namespace qh250sim {

Fleet::Fleet()
    : m_loop(std::make_shared<detail::Loop>()),
      m_hub(std::make_shared<detail::SearchHub>(m_loop)) {}

// Devices go first (each cancels its watches and timers), then the loop thread.
Fleet::~Fleet() { m_devices.clear(); }

Device& Fleet::Add(Config config) {
  m_devices.push_back(std::unique_ptr<Device>(new Device(std::move(config), m_loop, m_hub)));
  return *m_devices.back();
}

bool Fleet::StartAll(std::string* error) {
  for (auto& d : m_devices)
    if (!d->Start(error)) return false;
  return true;
}

void Fleet::StopAll() {
  for (auto& d : m_devices) d->Stop();
}

std::string NthAddress(const std::string& first, u32 count) {
  in_addr a{};
  if (inet_pton(AF_INET, first.c_str(), &a) != 1) return {};
  const u64 next = u64(ntohl(a.s_addr)) + count;
  if (next > 0xFFFFFFFFull) return {};
  a.s_addr = htonl(u32(next));
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
}

}  // namespace qh250sim
