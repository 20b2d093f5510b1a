// Search datagrams as they arrive from the network: the receive filter, detect-reply and
// short-report decoding. Decoded texts must stay terminated inside their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "qhcsearch/search.h"

namespace {

void CheckTerminated(const char* field, size_t size) {
  if (strnlen(field, size) >= size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const u8> datagram(data, size);
  const bool accepted = qhcsearch::AcceptDatagram(datagram);
  if (const auto r = qhcsearch::DecodeDetectReply(datagram)) {
    if (size < qhcsearch::kReplyFixedSize) std::abort();
    CheckTerminated(r->DevName, sizeof r->DevName);
    CheckTerminated(r->SerialNo, sizeof r->SerialNo);
    CheckTerminated(r->ModelName, sizeof r->ModelName);
    CheckTerminated(r->ThirdText, sizeof r->ThirdText);
    CheckTerminated(r->SoftVersion, sizeof r->SoftVersion);
    if (r->IsNdt2 > 1) std::abort();
    if (size <= qhcsearch::kMaxDatagram && !accepted) std::abort();
  }
  if (const auto r = qhcsearch::DecodeShortReport(datagram)) {
    if (size <= qhcsearch::kMaxDatagram && !accepted) std::abort();
  }
  return 0;
}
