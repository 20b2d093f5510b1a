// Fetches one file from a TFTP server (read request) into memory or a local file, with the
// blksize, windowsize, timeout and tsize options. Blocks the calling thread until done.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tftp/options.h"
#include "tftp/packet.h"

namespace tftp {

enum class Direction { Sent, Received };
// Sees every packet the client sends or receives; true drops it as if the network lost it.
using LossHook = std::function<bool(Direction, std::span<const uint8_t>)>;

struct FetchOptions {
  OptionRequest options;  // none by default: a plain RFC 1350 transfer
  bool netascii = false;  // octet otherwise
  // Waiting time before the request or an ACK is sent again, while no timeout is negotiated.
  std::chrono::milliseconds retransmit{1000};
  unsigned retries = 5;  // time-outs in a row before giving up
  // The IPv4 address the client sends from; empty = as the routing chooses. A device fetches
  // from its own address, which is what a server that answers named peers only looks at.
  std::string localAddress;
  LossHook loss;
};

struct FetchResult {
  bool ok = false;
  uint64_t bytes = 0;                     // delivered to memory or the file
  bool oack = false;                      // the server answered with an OACK
  std::vector<OptionValue> acknowledged;  // that OACK's options as received
  TransferOptions options;                // what the transfer ran with
  std::optional<ErrorCode> serverError;   // the code of the server's error packet
  std::string error;                      // why it failed; empty when ok
  uint32_t timeouts = 0;
};

class Client {
 public:
  // `address` is the server's IPv4 address, `port` its request port (69 normally).
  Client(std::string address, uint16_t port) : m_address(std::move(address)), m_port(port) {}

  // Appends the file to `into`.
  FetchResult Fetch(std::string_view remoteName, std::vector<uint8_t>& into,
                    const FetchOptions& options = {}) const;
  // Writes the file to `into` (through `into` + ".part", renamed when complete); a failed
  // transfer leaves an existing `into` as it was.
  FetchResult Fetch(std::string_view remoteName, const std::filesystem::path& into,
                    const FetchOptions& options = {}) const;

 private:
  using Sink = std::function<bool(std::span<const uint8_t>)>;
  FetchResult Run(std::string_view remoteName, const FetchOptions& options, const Sink& sink) const;

  std::string m_address;
  uint16_t m_port;
};

}  // namespace tftp
