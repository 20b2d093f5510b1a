// The TCP link to one device: a queue of outgoing requests, a send/receive thread that keeps
// exactly one request in flight (woken by each request; the device rests one service period
// after each exchange), and a heartbeat thread that notices a dead device.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "mox/types.h"
#include "qhclib/protocol.h"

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
  // Takes effect at the next Open: a connection keeps the timing it was opened with.
  void SetTiming(const Timing& timing);
  Timing GetTiming();

  // Copies at most 16 characters; null leaves the address as it was.
  void SetAddress(const char* ip);
  void SetPort(u16 port);

  // 0 connected, 104 no socket, 255 no connection within the connect time-out. An open link is
  // closed (and announced) first.
  u8 Open();
  // Closes the link and announces it to the library (event 2002); nothing when already closed.
  void Close();
  // Appends one whole request (header and body) and returns at once; dropped (and logged) while
  // the link is closed.
  void Enqueue(std::vector<u8> message);

  bool IsConnected();
  // The acknowledgement the open connection waits for; 0 when none or closed.
  u32 AwaitedEvent();
  size_t QueuedCount();

 private:
  // One connection and everything its exchange keeps (defined in tcp_link.cpp).
  class Connection;

  CQhcTcpLink() = default;
  std::shared_ptr<Connection> Current();
  // Ends `conn` and announces it once; the link lets go of it only while it is the current one,
  // so the threads of an earlier connection can never end a later one.
  void CloseConnection(Connection& conn);
  void SendReceiveLoop(const std::shared_ptr<Connection>& conn);
  void HeartbeatLoop(const std::shared_ptr<Connection>& conn);
  using Clock = std::chrono::steady_clock;
  // Sends one request and reads until its answer came, its time ran out or the link ended.
  void Exchange(Connection& conn, const std::vector<u8>& message);
  // Reads one whole message, unless the link ends or `deadline` passes first.
  void ReceiveStep(Connection& conn, Clock::time_point deadline);
  // A read ended early: the answer's time ran out (`timeUp`) or the link is gone. `partial`: a
  // message had begun (`head`: its header, when that much came).
  void EndOfRead(Connection& conn, bool timeUp, bool partial, const TQhcMsgHead* head);
  void TimedOut(Connection& conn);

  std::mutex m_openLock;  // one Open at a time
  std::mutex m_lock;      // guards the members below
  Timing m_timing;
  char m_address[17] = {};
  u16 m_port = 8000;
  std::shared_ptr<Connection> m_current;  // null while closed
};
