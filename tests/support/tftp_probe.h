// What a TFTP server on 127.0.0.1 answers a peer: one read request sent by hand from a chosen
// loopback address, and its first answer. A transfer it starts is ended at once with an error
// packet, so nothing of it stays behind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tftpprobe {

// A UDP port of 127.0.0.1 that nobody holds right now: for a test's own TFTP server.
inline uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// "data" (the first block came), "error N" (a TFTP error packet with code N), "other" or
// "none" when nothing came within `waitMs`.
inline std::string FirstAnswer(const std::string& from, uint16_t port, const std::string& name,
                               int waitMs = 500) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (fd >= 0) close(fd);
    return "no socket on " + from;
  }
  const std::string request = std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
         sizeof server);
  std::string answer = "none";
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) > 0) {
    uint8_t buf[600];
    sockaddr_in tid{};
    socklen_t len = sizeof tid;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&tid), &len);
    if (n >= 4 && buf[0] == 0 && buf[1] == 5) {
      answer = "error " + std::to_string(buf[2] << 8 | buf[3]);
    } else if (n >= 4 && buf[0] == 0 && (buf[1] == 3 || buf[1] == 6)) {
      answer = "data";
      const uint8_t end[] = {0, 5, 0, 0, 'p', 'r', 'o', 'b', 'e', 0};
      sendto(fd, end, sizeof end, 0, reinterpret_cast<sockaddr*>(&tid), len);
    } else {
      answer = "other";
    }
  }
  close(fd);
  return answer;
}

}  // namespace tftpprobe
