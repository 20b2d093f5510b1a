// The TCP link to one device: a queue of outgoing requests, a send/receive thread that keeps
// exactly one request in flight, and a heartbeat thread that notices a dead device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "mox/types.h"

class CQhcTcpLink {
 public:
  // The process-wide link.
  static CQhcTcpLink& Instance();

  // Timing of the exchange; the defaults are the device's. Tests shorten them.
  struct Timing {
    u32 recvTimeoutMs = 3000;
    u32 connectTimeoutMs = 5000;
    u32 servicePeriodMs = 100;
    u32 heartbeatPeriodMs = 5000;
    int heartbeatMisses = 2;
  };
  // Only while the link is closed: the link's threads read the timing without a lock.
  void SetTiming(const Timing& timing) { m_timing = timing; }
  const Timing& GetTiming() const { return m_timing; }

  // Copies at most 16 characters; null leaves the address as it was.
  void SetAddress(const char* ip);
  void SetPort(u16 port) { m_port = port; }

  // 0 connected, 104 no socket, 255 no connection within the connect time-out.
  u8 Open();
  // Closes the link and announces it to the library (event 2002); nothing when already closed.
  void Close();
  // Appends one whole request (header and body) and returns at once; dropped (and logged) while
  // the link is closed.
  void Enqueue(std::vector<u8> message);

  bool IsConnected() const { return m_connected.load(); }
  u32 AwaitedEvent() const { return m_awaited.load(); }
  size_t QueuedCount();

 private:
  CQhcTcpLink() = default;
  void SendReceiveLoop(int sock, u64 generation);
  void HeartbeatLoop(u64 generation);
  void ServiceStep(int sock);
  void ReceiveStep(int sock);
  bool Live(u64 generation) const { return m_connected && m_generation == generation; }
  // Sleeps up to ms; returns early when the link closes.
  void Nap(u32 ms, u64 generation);

  Timing m_timing;
  char m_address[17] = {};
  u16 m_port = 8000;

  std::mutex m_queueLock;
  std::deque<std::vector<u8>> m_queue;

  std::atomic<u32> m_awaited{0};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_heartbeatRunning{false};
  std::atomic<int> m_heartbeatMisses{0};
  std::atomic<u64> m_generation{0};
  std::atomic<int> m_socket{-1};

  std::mutex m_napLock;
  std::condition_variable m_napCv;
};
