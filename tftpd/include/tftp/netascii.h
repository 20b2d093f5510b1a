// The netascii transfer form: a line ends in CR LF on the wire and a lone CR travels as CR NUL.
// Both directions keep state, so a pair may straddle two blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "tftp/packet.h"

namespace tftp {

class NetasciiEncoder {
 public:
  // Converts from `in` as much as fits into `out`: {bytes consumed, bytes produced}.
  std::pair<size_t, size_t> Convert(std::span<const uint8_t> in, std::span<uint8_t> out);
  // True while the second byte of a pair still waits for room.
  bool Pending() const { return m_pending >= 0; }
  // Bytes that `in` becomes on the wire.
  static uint64_t EncodedSize(std::span<const uint8_t> in);

 private:
  int m_pending = -1;
};

class NetasciiDecoder {
 public:
  // Appends the local form of `in` to `out`.
  void Convert(std::span<const uint8_t> in, Bytes& out);
  // At the end of the transfer: a CR still held back is kept as it was.
  void Finish(Bytes& out);

 private:
  bool m_cr = false;
};

}  // namespace tftp
