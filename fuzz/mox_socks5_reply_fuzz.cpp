// Answers of a SOCKS5 proxy: method selection, user name/password result and command replies.
// Only the exact forms may be accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mox/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int method = mox::Sock5MethodReply(data, size);
  if (method >= 0 && (size != 2 || data[0] != 5 || method != data[1])) std::abort();
  if (mox::Sock5AuthReply(data, size) && (size != 2 || data[0] != 1 || data[1] != 0)) std::abort();
  u32 ip = 0;
  u16 port = 0;
  if (mox::Sock5CommandReply(data, size, &ip, &port)) {
    static const u8 head[4] = {5, 0, 0, 1};
    if (size != 10 || std::memcmp(data, head, 4) != 0) std::abort();
    if (std::memcmp(&ip, data + 4, 4) != 0 || port != (data[8] << 8 | data[9])) std::abort();
  }
  return 0;
}
