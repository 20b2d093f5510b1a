// Many simulated devices served by one loop thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"

namespace qh250sim {

class Fleet {
 public:
  Fleet();
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Adds a device (not started yet).
  Device& Add(Config config);
  // Starts every device not running yet; on the first failure stops nothing else and reports
  // which device failed.
  bool StartAll(std::string* error = nullptr);
  void StopAll();

  size_t size() const { return m_devices.size(); }
  Device& operator[](size_t i) { return *m_devices[i]; }
  const Device& operator[](size_t i) const { return *m_devices[i]; }

 private:
  std::shared_ptr<detail::Loop> m_loop;
  std::shared_ptr<detail::SearchHub> m_hub;  // the devices' shared broadcast sockets
  std::vector<std::unique_ptr<Device>> m_devices;
};

// The address `count` places after `first` (IPv4, host-order increment); empty when `first` is
// no IPv4 text or the result would leave the address space.
std::string NthAddress(const std::string& first, u32 count);

}  // namespace qh250sim
