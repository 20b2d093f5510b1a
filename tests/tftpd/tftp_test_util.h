// Helpers of the TFTP tests: a scratch folder, file contents, a bare UDP peer for hand-made
// packets, and an in-process server on loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/test_slot.h"
#include "tftp/packet.h"
#include "tftp/server.h"

namespace tftptest {

namespace fs = std::filesystem;
using tftp::Bytes;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tftp-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }
  fs::path operator/(const std::string& name) const { return m_path / name; }

 private:
  fs::path m_path;
};

inline Bytes RandomBytes(size_t size, uint32_t seed) {
  Bytes out(size);
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t word = gen();
    std::memcpy(out.data() + i, &word, std::min<size_t>(4, size - i));
  }
  return out;
}

inline void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Loopback addresses of this process's own, for peers the server tells apart by address:
// PeerAddress(1), PeerAddress(2) ...
inline std::string PeerAddress(int n) { return testslot::AddressBlock(69) + std::to_string(n); }

// A UDP socket on 127.0.0.1 (or another loopback address) that sends hand-made packets to the
// server on 127.0.0.1 and reads what comes back.
class RawPeer {
 public:
  explicit RawPeer(const std::string& address = "127.0.0.1") {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
  }
  ~RawPeer() { close(m_fd); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  void Send(const Bytes& bytes, uint16_t port) const {
    const sockaddr_in to = Loopback(port);
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  template <size_t N>
  void Send(const std::array<uint8_t, N>& bytes, uint16_t port) const {
    Send(Bytes(bytes.begin(), bytes.end()), port);
  }

  // The next datagram and the port it came from; nothing after `timeoutMs`.
  std::optional<Bytes> Receive(uint16_t* fromPort = nullptr, int timeoutMs = 5000) const {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes buf(tftp::kMaxPacketSize);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return buf;
  }

 private:
  int m_fd = -1;
};

// The error code of an ERROR packet; nothing for other packets.
inline std::optional<uint16_t> ErrorCodeOf(const Bytes& packet) {
  const auto parsed = tftp::Parse(packet);
  if (const auto* e = std::get_if<tftp::Error>(&parsed)) return e->code;
  return std::nullopt;
}

// A server on 127.0.0.1 with a free port, serving `root`; collects the transfer reports.
class LocalServer {
 public:
  explicit LocalServer(const fs::path& root, tftp::ServerConfig config = {}) {
    config.address = "127.0.0.1";
    config.port = 0;
    config.onTransferEnd = [this](const tftp::TransferReport& r) {
      std::lock_guard lock(m_lock);
      m_reports.push_back(r);
    };
    m_server = std::make_unique<tftp::Server>(config);
    std::string error;
    EXPECT_TRUE(m_server->Start(error)) << error;
    if (!root.empty()) m_server->SetRoot(root.string());
  }
  tftp::Server& server() { return *m_server; }
  uint16_t port() const { return m_server->Port(); }
  // Stops the server, so that every transfer has reported.
  std::vector<tftp::TransferReport> StopAndReports() {
    m_server->Stop();
    std::lock_guard lock(m_lock);
    return m_reports;
  }

 private:
  std::mutex m_lock;
  std::vector<tftp::TransferReport> m_reports;
  std::unique_ptr<tftp::Server> m_server;
};

}  // namespace tftptest
