#include "tftp/netascii.h"

#include <algorithm>

namespace tftp {

namespace {
constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
}  // namespace

std::pair<size_t, size_t> NetasciiEncoder::Convert(std::span<const uint8_t> in,
                                                   std::span<uint8_t> out) {
  size_t used = 0, made = 0;
  while (made < out.size()) {
    if (m_pending >= 0) {
      out[made++] = uint8_t(m_pending);
      m_pending = -1;
      continue;
    }
    if (used == in.size()) break;
    const uint8_t b = in[used++];
    if (b == kLf) {
      out[made++] = kCr;
      m_pending = kLf;
    } else if (b == kCr) {
      out[made++] = kCr;
      m_pending = 0;
    } else {
      out[made++] = b;
    }
  }
  return {used, made};
}

uint64_t NetasciiEncoder::EncodedSize(std::span<const uint8_t> in) {
  return in.size() + uint64_t(std::count_if(in.begin(), in.end(),
                                            [](uint8_t b) { return b == kCr || b == kLf; }));
}

void NetasciiDecoder::Convert(std::span<const uint8_t> in, Bytes& out) {
  for (const uint8_t b : in) {
    if (m_cr) {
      m_cr = false;
      if (b == kLf) {
        out.push_back(kLf);
        continue;
      }
      out.push_back(kCr);
      if (b == 0) continue;
    }
    if (b == kCr)
      m_cr = true;
    else
      out.push_back(b);
  }
}

void NetasciiDecoder::Finish(Bytes& out) {
  if (m_cr) out.push_back(kCr);
  m_cr = false;
}

}  // namespace tftp
