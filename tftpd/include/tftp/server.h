// A read-only TFTP server (RFC 1350, octet and netascii) with the blksize, timeout, tsize and
// windowsize options. It serves regular files directly inside one folder (no subfolders, no
// names starting with ".", no symbolic links) and refuses everything else with an error
// packet. Given peer addresses, it answers those only. Each transfer runs on its own socket
// (its own TID) and thread, with bounds on its time, its retransmissions and its place in the
// table, so that stalled or hostile peers cannot keep a device from fetching.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tftp/options.h"
#include "tftp/packet.h"

namespace tftp {

// How one request ended: refused, completed or given up.
struct TransferReport {
  std::string peer;                        // the client, address:port
  std::string filename;                    // as requested
  bool ok = false;                         // every block was acknowledged
  ErrorCode code = ErrorCode::NotDefined;  // of the error packet that ended it, either side's
  std::string error;                       // why the transfer did not complete; empty when ok
  TransferOptions options;
  uint64_t bytes = 0;          // payload bytes acknowledged by the client
  uint64_t retransmitted = 0;  // DATA packets sent more than once
  uint32_t timeouts = 0;       // waits that ended without an answer
};

struct ServerConfig {
  std::string address;  // IPv4 address to listen on; empty = every local address
  uint16_t port = 69;   // 69 needs root or CAP_NET_BIND_SERVICE; 0 = any free port
  // Retransmission time while the client has not negotiated "timeout".
  std::chrono::milliseconds timeout{1000};
  unsigned retries = 5;  // time-outs in a row before a transfer is given up
  // Time-outs before the peer has answered at all. Until then its address may be forged, and
  // every packet sent again would go to whoever it names.
  unsigned unansweredRetries = 1;
  Limits limits;
  // The whole life of a transfer; a peer that keeps it going slowly is cut off at this point.
  std::chrono::milliseconds maxTransferTime{std::chrono::minutes(10)};
  // DATA packets sent again beyond one per block read from the file end the transfer: a peer
  // that keeps asking for windows again cannot make the server send a file many times over.
  uint64_t retransmitAllowance = 1024;
  // Transfers at once, and per peer address. When either is reached, the transfer that has
  // waited longest for its peer gives way when it is stalled: its peer never answered, or it
  // made no progress for `stallAfter`. Otherwise the new request is refused.
  size_t maxTransfers = 16;
  size_t maxTransfersPerPeer = 8;
  std::chrono::milliseconds stallAfter{1000};
  // IPv4 addresses whose requests are served; empty = every peer (see AllowPeer).
  std::vector<std::string> allowedPeers;
  // Both are called from the server's threads, possibly at the same time.
  std::function<void(const std::string&)> log;
  std::function<void(const TransferReport&)> onTransferEnd;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket and starts listening; false with `error` when that fails.
  bool Start(std::string& error);
  uint16_t Port() const;  // the bound port after Start
  // Requests from now on are served from `folder`; empty: every request is refused.
  void SetRoot(std::string folder);
  // Requests from now on are answered for `address` too. Once any address was named (here or
  // in the configuration), packets from other addresses are ignored without an answer. A text
  // that is no IPv4 address adds none, but ends answering everyone all the same; false then.
  bool AllowPeer(const std::string& address);
  // Ends the listener and every transfer and waits for their threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tftp
