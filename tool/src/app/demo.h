// Demo mode: simulated controllers of all three generations on loopback addresses, and a search
// that only uses the loopback adapter, so the whole tool can be tried without hardware and
// without sending anything on a real network.
#pragma once

#include <memory>
#include <string>

namespace qh250sim {
class Fleet;
}

class CDemoDevices {
 public:
  CDemoDevices();
  ~CDemoDevices();
  // False (with the reason) when a device could not start, e.g. its address is taken.
  bool Start(std::string* error);

  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "admin123";  // the factory one is "admin"

 private:
  std::unique_ptr<qh250sim::Fleet> m_fleet;
};
