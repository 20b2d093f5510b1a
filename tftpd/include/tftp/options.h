// Option negotiation (RFC 2347): blksize (RFC 2348), timeout and tsize (RFC 2349), windowsize
// (RFC 7440). The server side decides what a request gets; the client side checks an OACK
// against what it asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tftp/packet.h"

namespace tftp {

// What a transfer runs with; without options the RFC 1350 defaults.
struct TransferOptions {
  uint16_t blksize = kDefaultBlockSize;
  uint16_t windowsize = 1;
  uint8_t timeout = 0;            // seconds; 0 = not negotiated
  std::optional<uint64_t> tsize;  // transfer size, when reported
  bool operator==(const TransferOptions&) const = default;
};

struct Limits {
  uint16_t maxBlockSize = kMaxBlockSize;
  uint16_t maxWindowSize = 64;
  // Longest "timeout" (seconds) a client gets; a longer one is left out of the OACK and the
  // transfer runs with the server's own time-out. A device on the LAN answers in milliseconds
  // and a stalled peer holds its transfer for its time-out times the retries, so a few seconds
  // are plenty.
  uint8_t maxTimeout = 5;
  // Bytes of one window. A window that does not fit the receiver's socket buffer is lost at its
  // tail every time, so large blocks get a smaller window.
  size_t maxWindowBytes = 128 * 1024;
};

struct Negotiation {
  bool ok = true;
  std::string error;  // the refused option and why (ok == false)
  TransferOptions values;
  std::vector<OptionValue> oack;  // accepted options in request order; empty = no OACK
};

// Unknown options are ignored; a known option with an invalid value refuses the request.
// `transferSize` is what "tsize" reports; without it "tsize" is left out of the OACK.
Negotiation Negotiate(std::span<const Option> requested, const Limits& limits,
                      std::optional<uint64_t> transferSize);

// The options a client asks for; unset ones are not sent.
struct OptionRequest {
  std::optional<uint16_t> blksize;
  std::optional<uint16_t> windowsize;
  std::optional<uint8_t> timeout;
  bool tsize = false;
  std::vector<OptionValue> extra;  // sent as they are, after the known ones
};

std::vector<OptionValue> ToOptionValues(const OptionRequest& request);

// Reads a server's OACK. False with `error` when it names an option that was not asked for,
// raises a value above the request or carries a value that is no number in range.
bool AcceptOack(std::span<const Option> oack, const OptionRequest& asked, TransferOptions& out,
                std::string& error);

// A plain decimal number without sign or blanks.
std::optional<uint64_t> ParseNumber(std::string_view text);

}  // namespace tftp
