// A read-only TFTP server (RFC 1350, octet and netascii) with the blksize, timeout, tsize and
// windowsize options. It serves regular files inside one folder and refuses everything else
// with an error packet. Each transfer runs on its own socket (its own TID) and thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  Limits limits;
  size_t maxTransfers = 16;  // transfers at once; more are refused until one ends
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
  // Ends the listener and every transfer and waits for their threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tftp
