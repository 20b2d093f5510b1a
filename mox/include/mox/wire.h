// Node wire format: the 39-byte big-endian message header and the raw "pomrilk" framing, and the
// receive state machine that turns a node's byte stream back into messages. The state machine
// takes bytes from any source, so it is exercised without sockets.
#pragma once

#include "mox/app.h"
#include "mox/mem.h"
#include "mox/types.h"

constexpr u32 kMoxWireHeader = 39;     // Mox message header on the wire
constexpr u32 kMoxRawHeader = 11;      // "pomrilk" + big-endian byte count
constexpr char kMoxRawTag[8] = "pomrilk";
// Largest raw payload a node accepts: what one pool block can hold besides the record.
constexpr u32 kMoxRawMax = kMoxMaxAlloc - 128;

// In-place byte order conversion of the four u32 and five u16 fields of a message.
MOX_API void MsgHton(CMessage* msg);
MOX_API void MsgNtoh(CMessage* msg);
// srcnode := node, dstnode := 0.
MOX_API void MsgIdChange(CMessage* msg, u32 node);

// Writes the wire header of msg (pointer slots zero) into out[39].
MOX_API void MoxWireEncodeHeader(const CMessage* msg, u8* out);
// Reads a wire header into msg (content and alias pointers null).
MOX_API void MoxWireDecodeHeader(const u8* in, CMessage* msg);
// Writes the raw header for `count` data bytes into out[11].
MOX_API void MoxWireEncodeRawHeader(u32 count, u8* out);

namespace mox {

// Assembles one message at a time from a node's byte stream. It never asks for a byte past the
// end of the current message, so a second message in the same segment stays in the socket for
// the next readable event. Usage: read at most Want() bytes into WritePtr(), then Advance().
class NodeRxAssembler {
 public:
  enum class Result {
    kPartial,    // more bytes needed
    kComplete,   // *out holds a message block owned by the caller
    kNoMemory,   // the body block could not be had; the stream cannot be followed any more
    kBadHeader,  // a Mox header with a type a peer may not send (the stream is out of step)
  };

  NodeRxAssembler() = default;
  NodeRxAssembler(const NodeRxAssembler&) = delete;
  NodeRxAssembler& operator=(const NodeRxAssembler&) = delete;
  ~NodeRxAssembler() { Reset(); }

  u32 Want() const;
  u8* WritePtr();
  // `got` bytes (1..Want()) were written at WritePtr(). The node id goes into the message.
  Result Advance(u32 got, u32 node, CMessage** out);
  // Drops a partly received message.
  void Reset();

  u32 Received() const { return m_rxLen; }
  u8 State() const { return m_state; }  // 0 unknown, 1 Mox message, 2 raw
  bool Busy() const { return m_rxLen != 0; }

 private:
  u32 Total() const;  // bytes of the whole message once its kind is known
  u8 m_head[kMoxWireHeader] = {};
  u32 m_rxLen = 0;
  u8 m_state = 0;
  u32 m_rawCount = 0;
  CMessage* m_msg = nullptr;  // body block once the header is complete
};

}  // namespace mox
