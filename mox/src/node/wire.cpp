/*
 * Turns message headers into big-endian wire form and back, and rebuilds whole messages from a
 * byte stream in NodeRxAssembler. The reader repeats one cycle: ask Want for the size, receive up
 * to that many bytes at WritePtr, report them to Advance. Advance first collects enough bytes to
 * tell a tagged raw frame (state 2) from an ordinary message (state 1), allocates the block once
 * the header gives the size, and hands it over when the body is in. Body bytes are received
 * straight into that block.
 */
#include "mox/wire.h"

#include <arpa/inet.h>
#include <cstring>

#include "mox/mem.h"

namespace {

void Put32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}
void Put16(u8* p, u16 v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}
u32 Get32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 Get16(const u8* p) { return u16(p[0] << 8 | p[1]); }

// Message block with room for `body` bytes behind the record.
CMessage* NewBlock(u32 body) {
  // Record and body share one allocation, so freeing the record frees both; only the record is
  // initialised here.
  auto* msg = static_cast<CMessage*>(MoxAllocMem(u32(sizeof(CMessage)) + body));
  if (msg != nullptr) *msg = CMessage{};
  return msg;
}
u8* BodyOf(CMessage* msg) { return reinterpret_cast<u8*>(msg + 1); }

}  // namespace

MOX_API void MsgHton(CMessage* msg) {
  if (msg == nullptr) return;
  msg->srcnode = htonl(msg->srcnode);
  msg->dstnode = htonl(msg->dstnode);
  msg->dstid = htonl(msg->dstid);
  msg->srcid = htonl(msg->srcid);
  msg->type = htons(msg->type);
  msg->event = htons(msg->event);
  msg->length = htons(msg->length);
  msg->outlen = htons(msg->outlen);
  msg->reserved = htons(msg->reserved);
}

MOX_API void MsgNtoh(CMessage* msg) {
  // The conversion is its own inverse.
  MsgHton(msg);
}

MOX_API void MsgIdChange(CMessage* msg, u32 node) {
  if (msg == nullptr) return;
  msg->srcnode = node;
  msg->dstnode = 0;
}

MOX_API void MoxWireEncodeHeader(const CMessage* msg, u8* out) {
  // Bytes 22 to 29 and 34 to 37 carry no field and go out as zero.
  std::memset(out, 0, kMoxWireHeader);
  Put32(out + 0, msg->srcnode);
  Put32(out + 4, msg->dstnode);
  Put32(out + 8, msg->dstid);
  Put32(out + 12, msg->srcid);
  Put16(out + 16, msg->type);
  Put16(out + 18, msg->event);
  Put16(out + 20, msg->length);
  Put16(out + 30, msg->outlen);
  Put16(out + 32, msg->reserved);
  out[38] = msg->dstAliasLen;
}

MOX_API void MoxWireDecodeHeader(const u8* in, CMessage* msg) {
  *msg = CMessage{};
  msg->srcnode = Get32(in + 0);
  msg->dstnode = Get32(in + 4);
  msg->dstid = Get32(in + 8);
  msg->srcid = Get32(in + 12);
  msg->type = Get16(in + 16);
  msg->event = Get16(in + 18);
  msg->length = Get16(in + 20);
  msg->outlen = Get16(in + 30);
  msg->reserved = Get16(in + 32);
  msg->dstAliasLen = in[38];
}

MOX_API void MoxWireEncodeRawHeader(u32 count, u8* out) {
  std::memcpy(out, kMoxRawTag, 7);
  Put32(out + 7, count);
}

namespace mox {

u32 NodeRxAssembler::Total() const {
  if (m_state == 2) return kMoxRawHeader + m_rawCount;
  if (m_state == 1 && m_msg != nullptr) {
    return kMoxWireHeader + m_msg->length + m_msg->dstAliasLen;
  }
  return kMoxWireHeader;
}

u32 NodeRxAssembler::Want() const {
  // Doesn't ask past the raw header before the kind is known, as further bytes could be a raw body
  // and belong in the block.
  if (m_state == 0) return kMoxRawHeader - m_rxLen;
  return Total() - m_rxLen;
}

u8* NodeRxAssembler::WritePtr() {
  if (m_state == 2) return BodyOf(m_msg) + (m_rxLen - kMoxRawHeader);
  if (m_rxLen < kMoxWireHeader) return m_head + m_rxLen;
  return BodyOf(m_msg) + (m_rxLen - kMoxWireHeader);
}

// The count in got must not exceed Want(). On kComplete the caller owns the message; on a failure
// the frame is dropped part-way, and bytes of it may still follow in the stream.
NodeRxAssembler::Result NodeRxAssembler::Advance(u32 got, u32 node, CMessage** out) {
  *out = nullptr;
  m_rxLen += got;
  if (m_state == 0) {
    if (m_rxLen < kMoxRawHeader) return Result::kPartial;
    if (std::memcmp(m_head, kMoxRawTag, 7) == 0) {
      m_state = 2;
      m_rawCount = Get32(m_head + 7);
      if (m_rawCount > kMoxRawMax) {
        Reset();
        return Result::kNoMemory;
      }
      m_msg = NewBlock(m_rawCount);
      if (m_msg == nullptr) {
        Reset();
        return Result::kNoMemory;
      }
    } else {
      m_state = 1;
      return Result::kPartial;
    }
  }
  if (m_state == 1 && m_msg == nullptr) {
    if (m_rxLen < kMoxWireHeader) return Result::kPartial;
    CMessage head;
    MoxWireDecodeHeader(m_head, &head);
    // Raw data has its own framing and replies to local sends never travel: a peer that sends
    // these types is out of step with us.
    if (head.type > MOX_MSG_TIMEOUT) {
      Reset();
      return Result::kBadHeader;
    }
    m_msg = NewBlock(u32(head.length) + head.dstAliasLen);
    if (m_msg == nullptr) {
      Reset();
      return Result::kNoMemory;
    }
    *m_msg = head;
    // The peer's node numbers mean nothing here, so the source becomes our number for the
    // connection.
    MsgIdChange(m_msg, node);
  }
  if (m_rxLen < Total()) return Result::kPartial;

  CMessage* msg = m_msg;
  if (m_state == 2) {
    msg->type = MOX_MSG_RAW;
    // The count has 32 bits and length only 16, so raw messages carry it in srcnode, and the node
    // goes into dstnode.
    msg->srcnode = m_rawCount;
    msg->dstnode = node;
    msg->content = m_rawCount != 0 ? BodyOf(msg) : nullptr;
  } else {
    msg->content = msg->length != 0 ? BodyOf(msg) : nullptr;
    // The alias lies behind the content: with length 100 it starts at body byte 100.
    msg->dstAlias = msg->dstAliasLen != 0 ? BodyOf(msg) + msg->length : nullptr;
  }
  // Ownership has passed on; a pointer left here would let Reset free the caller's message.
  m_msg = nullptr;
  m_rxLen = 0;
  m_state = 0;
  m_rawCount = 0;
  *out = msg;
  return Result::kComplete;
}

void NodeRxAssembler::Reset() {
  MoxFreeMem(m_msg);
  m_msg = nullptr;
  m_rxLen = 0;
  m_state = 0;
  m_rawCount = 0;
}

}  // namespace mox
