// Outside bytes on the server's request port and on a transfer socket: the packet parser, the
// option negotiation it feeds, and the client's check of an OACK.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tftp/options.h"
#include "tftp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = std::span<const uint8_t>(data, size);
  const tftp::Packet packet = tftp::Parse(bytes);
  if (const auto* r = std::get_if<tftp::Request>(&packet)) {
    // A parsed request encodes back to one that parses the same.
    std::vector<tftp::OptionValue> options;
    for (const auto& o : r->options) options.push_back({std::string(o.name), std::string(o.value)});
    const tftp::Bytes again = tftp::EncodeRequest(r->write, r->filename, r->mode, options);
    const tftp::Packet reparsed = tftp::Parse(again);
    const auto* back = std::get_if<tftp::Request>(&reparsed);
    if (!back || back->filename != r->filename || back->mode != r->mode ||
        back->options.size() != r->options.size())
      __builtin_trap();
    // Every OACK value within the server's limits; a size only where one is known.
    const tftp::Limits limits;
    const bool sized = size % 2 == 0;
    const tftp::Negotiation n =
        tftp::Negotiate(r->options, limits, sized ? std::optional<uint64_t>(size) : std::nullopt);
    if (n.ok && (n.values.blksize < tftp::kMinBlockSize || n.values.blksize > tftp::kMaxBlockSize ||
                 n.values.windowsize < 1 || n.values.windowsize > limits.maxWindowSize ||
                 n.values.timeout > limits.maxTimeout || (!sized && n.values.tsize) ||
                 n.oack.size() > 4))
      __builtin_trap();
  } else if (const auto* o = std::get_if<tftp::OptionAck>(&packet)) {
    tftp::OptionRequest asked;
    asked.blksize = 1468;
    asked.windowsize = 16;
    asked.timeout = 2;
    asked.tsize = true;
    tftp::TransferOptions got;
    std::string error;
    if (tftp::AcceptOack(o->options, asked, got, error) &&
        (got.blksize > 1468 || got.windowsize > 16))
      __builtin_trap();
  } else if (const auto* d = std::get_if<tftp::Data>(&packet)) {
    if (d->payload.size() + tftp::kHeaderSize != size) __builtin_trap();
  }
  return 0;
}
