// The broadcast side of the search answers, shared by the devices of one loop (a fleet): one
// socket per search port and broadcast address, and one paced queue for every reply.
//
// Broadcast sockets are bound to the broadcast address itself, never to 0.0.0.0: a socket on
// the wildcard address would compete for the unicast replies meant for a searcher on the same
// port in the same namespace. Unicasts reach the devices' own sockets (address:port).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_impl.h"

namespace qh250sim::detail {

class SearchHub {
 public:
  explicit SearchHub(std::shared_ptr<Loop> loop) : m_loop(std::move(loop)) {}
  ~SearchHub();
  SearchHub(const SearchHub&) = delete;
  SearchHub& operator=(const SearchHub&) = delete;

  // The loop's lock is held for all of these.
  bool Join(DeviceImpl* device, std::string* error);
  void Leave(DeviceImpl* device);  // drops its queued replies too
  // Replies leave in bursts so that a searcher's receive buffer keeps up with a whole fleet.
  void QueueReply(DeviceImpl* device, u32 to);

 private:
  struct Listener {
    u16 port = 0;
    u32 address = 0;  // the broadcast address it is bound to, host order
    int fd = -1;
    u64 watch = 0;
    std::vector<DeviceImpl*> devices;
  };
  struct Pending {
    DeviceImpl* device;
    u32 to;
  };

  void OnReadable(u16 port, u32 address);
  void Prune();  // closes the listeners no device uses any more
  void SendBurst();

  std::shared_ptr<Loop> m_loop;
  std::vector<std::unique_ptr<Listener>> m_listeners;
  std::deque<Pending> m_replies;
  bool m_pacing = false;       // a timer will send the next burst
  bool m_dispatching = false;  // a listener's requests are being handed out
};

// A UDP socket on address:port with address reuse and the arrival information switched on.
int OpenSearchSocket(u32 address, u16 port, std::string* error);
// Reads what is waiting on the socket (a bounded number per call) and hands each datagram of
// at most 1024 bytes to `fn`, until it returns false.
void DrainSearchSocket(int fd, const std::function<bool(const SearchDatagram&)>& fn);

}  // namespace qh250sim::detail
