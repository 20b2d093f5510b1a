// A slot of this test process's own, so that processes running side by side never share a
// block of loopback addresses or a search port. A lock on a file holds the slot until the
// process ends; the start follows the process id so that the slots spread.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace testslot {

inline constexpr int kSlots = 250;

inline int Slot() {
  static const int slot = [] {
    for (int i = 0; i < kSlots; ++i) {
      const int candidate = (static_cast<int>(getpid()) + i) % kSlots;
      const std::string path = "/tmp/qhc-test-slot-" + std::to_string(candidate);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) return candidate;  // fd stays open: the lock holds
      close(fd);
    }
    return static_cast<int>(getpid()) % kSlots;
  }();
  return slot;
}

// "127.<net>.<slot+1>." — the block of loopback addresses of this process in one network.
inline std::string AddressBlock(int net) {
  return "127." + std::to_string(net) + "." + std::to_string(Slot() + 1) + ".";
}

}  // namespace testslot
