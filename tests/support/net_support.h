// Loopback sockets, a second Mox process and waiting helpers for the node, shell and proxy tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mox/mox.h"

extern char** environ;

namespace moxtest {

inline u32 Loopback() { return htonl(INADDR_LOOPBACK); }

inline u16 LocalPort(int sock) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Polls pred every 10 ms for up to ms milliseconds.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A plain TCP socket on 127.0.0.1.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(m_fd, o.m_fd);
    return *this;
  }

  static Socket Connect(u16 port) {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    a.sin_port = htons(port);
    if (connect(s.m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.Close();
    const int on = 1;
    if (s.ok()) setsockopt(s.m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
  }
  // Listening on 127.0.0.1 (port 0 = any free port).
  static Socket Listen(u16 port = 0) {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Connections of earlier tests may linger in TIME_WAIT; a listener still refuses the bind.
    const int on = 1;
    setsockopt(s.m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    a.sin_port = htons(port);
    if (bind(s.m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.m_fd, 8) != 0) {
      s.Close();
    }
    return s;
  }
  Socket Accept(int ms = 5000) const {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return Socket();
    return Socket(accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
  }

  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  u16 port() const { return LocalPort(m_fd); }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  bool Send(const void* data, size_t size) const {
    return send(m_fd, data, size, MSG_NOSIGNAL) == ssize_t(size);
  }
  bool Send(const std::string& s) const { return Send(s.data(), s.size()); }
  bool Send(const std::vector<u8>& v) const { return Send(v.data(), v.size()); }

  // Reads until `size` bytes arrived, the peer closed or ms passed.
  std::vector<u8> Read(size_t size, int ms = 5000) const {
    std::vector<u8> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      pollfd p{m_fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
      u8 buf[4096];
      const ssize_t n = recv(m_fd, buf, std::min(sizeof buf, size - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Reads until `text` appears in what was read (kept in `seen`); false after ms or at the end.
  bool ReadUntil(const std::string& text, std::string* seen, int ms = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (seen->find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      pollfd p{m_fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
      char buf[4096];
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen->append(buf, size_t(n));
    }
    return true;
  }
  // True when the peer closed the connection within ms (data still in flight is skipped).
  bool ClosedByPeer(int ms = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      pollfd p{m_fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
      char buf[4096];
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int m_fd = -1;
};

// Another process: argv[0] is the program; stdin is a pipe held by this object (closing it asks
// mox_node_peer to stop), stdout is read line by line.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore(env);
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return m_pid > 0; }
  // One line of the child's standard output ("" after ms or at its end).
  std::string ReadLine(int ms = 10000) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(m_out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  // Closes stdin and waits for the exit status (kills after 10 s).
  int Stop() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
    int status = -1;
    if (m_pid > 0) {
      for (int i = 0; i < 1000 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 999) {
          kill(m_pid, SIGKILL);
          waitpid(m_pid, &status, 0);
        }
      }
      m_pid = -1;
    }
    if (m_out >= 0) close(m_out);
    m_out = -1;
    return status;
  }
  // For programs that do not watch their input: SIGTERM, then the exit status.
  int Terminate() {
    if (m_pid > 0) kill(m_pid, SIGTERM);
    return Stop();
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
};

}  // namespace moxtest
