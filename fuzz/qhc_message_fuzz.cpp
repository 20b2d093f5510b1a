// Arbitrary bytes as a device message: the header and every body type are read from them and
// sent back out. Over-reads are ASan's to find; the wire->host->wire identity is checked here.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "qhclib/protocol.h"
#include "qhcrules/device.h"

namespace {

std::span<const u8> g_input;

template <class T>
void RoundTrip(const TQhcMsgHead& head) {
  // A whole body is exactly one that announces and holds all of T; it reads as the plain one.
  T whole;
  const bool isWhole = head.wBodyLen >= sizeof(T) && g_input.size() >= QHC_HEADER_SIZE + sizeof(T);
  if (qhc::ReadWholeBody(g_input, &whole) != isWhole) std::abort();
  T body;
  if (!qhc::ReadBody(g_input, &body)) return;
  if (isWhole && std::memcmp(&whole, &body, sizeof body) != 0) std::abort();
  // The body comes back as far as it went, the rest zero.
  const size_t given =
      std::min({size_t(head.wBodyLen), g_input.size() - QHC_HEADER_SIZE, sizeof(T)});
  qhc::Message out = qhc::BuildMessage(head.dwEvent, body, head.wOptRtn, head.wTryCount);
  if (out.size() != QHC_HEADER_SIZE + sizeof(T) ||
      std::memcmp(out.data() + QHC_HEADER_SIZE, g_input.data() + QHC_HEADER_SIZE, given) != 0 ||
      std::any_of(out.begin() + QHC_HEADER_SIZE + given, out.end(), [](u8 b) { return b != 0; }))
    std::abort();
  TQhcMsgHead back;
  if (!qhc::ReadHeader(out, &back) || back.dwEvent != head.dwEvent ||
      back.wOptRtn != head.wOptRtn || back.wTryCount != head.wTryCount ||
      back.wBodyLen != sizeof(T))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  g_input = std::span<const u8>(data, size);

  TQhcMsgHead head;
  if (qhc::ReadHeader(g_input, &head)) {
    RoundTrip<TQH250LoginInfo>(head);
    RoundTrip<TQH250BrdInfo>(head);
    RoundTrip<TQH250NetParam>(head);
    RoundTrip<TQH250SigleMode>(head);
    RoundTrip<TQH250WorkMode>(head);
    RoundTrip<TQH250RadioSet>(head);
    RoundTrip<TQH250UartSet>(head);
    RoundTrip<TIrinstructItem>(head);
    RoundTrip<TIrinstruct>(head);
    RoundTrip<TQH250UpdateInfo>(head);
    RoundTrip<TQH250UpdateNotify>(head);
    RoundTrip<TQH250Power>(head);
    RoundTrip<u8>(head);

    // Whatever follows the header, sent on as an opaque body.
    size_t rest = size - QHC_HEADER_SIZE;
    u16 len = u16(rest > 0xFFFF ? 0xFFFF : rest);
    qhc::Message raw = qhc::BuildMessage(head.dwEvent, data + QHC_HEADER_SIZE, len);
    if (raw.size() > QHC_MAX_MESSAGE) std::abort();
  }

  // Board information whose version field may lack its NUL.
  TQH250BrdInfo board{};
  std::memcpy(&board, data, std::min(size, sizeof board));
  qhc::rules::UsesNewWorkModeFormat(nullptr, &board);

  // The text helpers see the same bytes as a NUL-terminated string.
  std::string text(reinterpret_cast<const char*>(data), size);
  qhc::rules::UsesNewWorkModeFormat(text.c_str());
  u32 addr = qhc::AddrFromText(text.c_str());
  if (addr != 0 && qhc::AddrFromText(qhc::AddrToText(addr).c_str()) != addr) std::abort();
  char digest[64];
  qhc::PasswordDigest(text.c_str(), digest);
  if (std::strlen(digest) != 32) std::abort();
  return 0;
}
