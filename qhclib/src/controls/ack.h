// Reading an acknowledgement that the link posted to the library application.
#pragma once

#include <span>

#include "mox/app.h"
#include "qhclib/protocol.h"

struct QhcAck {
  TQhcMsgHead head{};  // host order; zero when the message was too short to hold a header
  std::span<const u8> bytes;

  explicit QhcAck(const CMessage* msg)
      : bytes(msg->content, msg->content != nullptr ? msg->length : 0) {
    qhc::ReadHeader(bytes, &head);
  }
  bool Ok() const { return head.wOptRtn == QHC_RTN_OK; }
  uintptr_t OkFlag() const { return Ok() ? 1 : 0; }
  // The body as T in host order, as far as it goes and the rest zero; false without a body.
  template <class T>
  bool Body(T* out) const {
    return qhc::ReadBody(bytes, out);
  }
  // The body as T only when the device sent all of it.
  template <class T>
  bool WholeBody(T* out) const {
    return qhc::ReadWholeBody(bytes, out);
  }
  // What the answer to a read tells the UI as (ok, code): the device's refusal as it is; a success
  // that did not bring the whole structure is no success.
  uintptr_t ReadOkFlag(bool whole) const { return whole && Ok() ? 1 : 0; }
  uintptr_t ReadCode(bool whole) const {
    return !whole && Ok() ? QHC_RTN_INCOMPLETE : head.wOptRtn;
  }
};
