// A node's byte stream as a peer may send it, cut into reads of arbitrary sizes: the receive
// state machine must never ask for bytes past the current message and must hand out messages
// whose content and alias lie inside their block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mox/mem.h"
#include "mox/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks how reads are cut: 0 = as much as wanted, else at most that many.
  const u32 cut = data[0];
  ++data;
  --size;
  mox::NodeRxAssembler rx;
  size_t pos = 0;
  while (pos < size) {
    const u32 want = rx.Want();
    if (want == 0) std::abort();
    u32 take = cut == 0 ? want : (want < cut ? want : cut);
    if (take > size - pos) take = u32(size - pos);
    std::memcpy(rx.WritePtr(), data + pos, take);
    pos += take;
    CMessage* msg = nullptr;
    const auto result = rx.Advance(take, 7, &msg);
    if (result != mox::NodeRxAssembler::Result::kComplete) {
      if (msg != nullptr) std::abort();
      continue;
    }
    if (msg == nullptr) std::abort();
    const u8* body = reinterpret_cast<const u8*>(msg + 1);
    if (msg->type == MOX_MSG_RAW) {
      if (msg->dstnode != 7) std::abort();
      if ((msg->srcnode == 0) != (msg->content == nullptr)) std::abort();
      if (msg->content != nullptr && msg->content != body) std::abort();
    } else {
      if (msg->srcnode != 7 || msg->dstnode != 0 || msg->type > MOX_MSG_TIMEOUT) std::abort();
      if ((msg->length == 0) != (msg->content == nullptr)) std::abort();
      if ((msg->dstAliasLen == 0) != (msg->dstAlias == nullptr)) std::abort();
      if (msg->dstAlias != nullptr && msg->dstAlias != body + msg->length) std::abort();
      // Touch every byte the message claims, so ASan sees any overrun.
      volatile u8 sink = 0;
      for (u32 i = 0; i < msg->length; ++i) sink = sink ^ msg->content[i];
      for (u32 i = 0; i < msg->dstAliasLen; ++i) sink = sink ^ msg->dstAlias[i];
    }
    MoxFreeMem(msg);
  }
  return 0;
}
