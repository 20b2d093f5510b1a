#include "qhcsearch/local_address.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace qhcsearch {

namespace {

std::optional<sockaddr_in> SocketAddress(const std::string& address, u16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

// The inodes of the UDP sockets bound to the port on `address` or on every address, from the
// kernel's socket table (readable without privilege, where a test bind of a port below 1024 is
// refused). None when the table cannot be read.
std::optional<std::vector<unsigned long>> BoundSockets(in_addr address, u16 port) {
  FILE* table = std::fopen("/proc/net/udp", "re");
  if (table == nullptr) return std::nullopt;
  std::vector<unsigned long> inodes;
  char line[512];
  if (std::fgets(line, sizeof line, table) != nullptr) {  // the heading
    while (std::fgets(line, sizeof line, table) != nullptr) {
      // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode": the local address as the
      // kernel holds it (network order, printed as a native number), the port as a number.
      unsigned localAddress = 0, localPort = 0;
      unsigned long inode = 0;
      if (std::sscanf(line, " %*u: %8X:%4X %*X:%*X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                      &localAddress, &localPort, &inode) != 3) {
        continue;
      }
      if (localPort == port && (localAddress == address.s_addr || localAddress == INADDR_ANY)) {
        inodes.push_back(inode);
      }
    }
  }
  std::fclose(table);
  return inodes;
}

}  // namespace

std::optional<std::string> LocalAddressTowards(const std::string& device, u16 port) {
  const auto to = SocketAddress(device, port);
  if (!to) return std::nullopt;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Connecting a datagram socket only picks the route.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  close(fd);
  if (!ok || local.sin_addr.s_addr == 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

Listening UdpPortHeld(const std::string& address, u16 port) {
  const auto at = SocketAddress(address, port);
  if (!at) return Listening::Unknown;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Listening::Unknown;
  const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&*at), sizeof *at);
  const int error = errno;
  close(fd);
  if (rc == 0) return Listening::No;
  if (error == EADDRINUSE) return Listening::Yes;
  if (error != EACCES) return Listening::Unknown;
  const auto bound = BoundSockets(at->sin_addr, port);
  if (!bound) return Listening::Unknown;
  return bound->empty() ? Listening::No : Listening::Yes;
}

bool UdpPortHeldBy(int pid, const std::string& address, u16 port) {
  const auto at = SocketAddress(address, port);
  if (pid <= 0 || !at) return false;
  const auto bound = BoundSockets(at->sin_addr, port);
  if (!bound || bound->empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool held = false;
  while (!held) {
    const dirent* entry = readdir(fds);
    if (entry == nullptr) break;
    char target[64] = {};
    const std::string link = folder + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
    held = std::find(bound->begin(), bound->end(), inode) != bound->end();
  }
  closedir(fds);
  return held;
}

}  // namespace qhcsearch
