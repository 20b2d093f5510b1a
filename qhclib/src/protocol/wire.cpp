// Wire form of the device messages: byte order of the header and bodies, message assembly,
// the password digest and the address form the device expects.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include "qhclib/protocol.h"

namespace qhc {

// htonl/htons are their own inverse, so one routine serves both directions. Packed fields cannot
// be bound to references, hence the assignments.
void SwapWire(TQhcMsgHead& v) {
  v.dwReserved0 = htonl(v.dwReserved0);
  v.dwReserved4 = htonl(v.dwReserved4);
  v.dwReserved8 = htonl(v.dwReserved8);
  v.wReserved12 = htons(v.wReserved12);
  v.wTryCount = htons(v.wTryCount);
  v.dwReserved16 = htonl(v.dwReserved16);
  v.dwEvent = htonl(v.dwEvent);
  v.dwReserved24 = htonl(v.dwReserved24);
  v.wOptRtn = htons(v.wOptRtn);
  v.wBodyLen = htons(v.wBodyLen);
}

void SwapWire(TQH250BrdInfo& v) {
  v.wBoardFlag = htons(v.wBoardFlag);
  v.wHardType = htons(v.wHardType);
  v.dwBoardValue = htonl(v.dwBoardValue);
}

// wReserved is left alone: the device keeps it in its own order and expects it back unchanged.
void SwapWire(TQH250NetParam& v) {
  v.MqttPort = htons(v.MqttPort);
  v.dwIP = htonl(v.dwIP);
  v.dwSubMask = htonl(v.dwSubMask);
  v.dwGateway = htonl(v.dwGateway);
  v.dwMqttIP = htonl(v.dwMqttIP);
}

// The action tables and report bytes are single bytes; only the three mode words travel BE.
void SwapWire(TQH250SigleMode& v) {
  v.Mode = htonl(v.Mode);
  v.ModeOperate = htonl(v.ModeOperate);
  v.CurrMod = htonl(v.CurrMod);
}

void SwapWire(TQH250UartSet& v) {
  for (TQH250UartSetParam& p : v.UartSetParam) {
    p.Parity = htonl(p.Parity);
    p.Date = htonl(p.Date);
    p.Stop = htonl(p.Stop);
    p.Protocl = htonl(p.Protocl);
    p.Baud = htonl(p.Baud);
  }
}

void SwapWire(TQH250UpdateInfo& v) {
  v.dwTftpIP = htonl(v.dwTftpIP);
  v.dwFileSize = htonl(v.dwFileSize);
}

void SwapWire(TQH250UpdateNotify& v) { v.dwValue = htonl(v.dwValue); }

void SwapWire(TQH250Power& v) {
  v.dwCurrent = htonl(v.dwCurrent);
  v.dwEnergy = htonl(v.dwEnergy);
}

Message BuildMessage(u32 event, const void* wireBody, u16 bodyLen, u16 optRtn, u16 tryCount) {
  // A body that would overflow the peer's 64 KiB receive buffer is not sent. The header then
  // announces no body either, so the peer never waits for bytes that do not come.
  bool withBody = wireBody != nullptr && bodyLen != 0 &&
                  QHC_HEADER_SIZE + bodyLen <= QHC_MAX_MESSAGE;
  TQhcMsgHead head{};
  head.dwEvent = event;
  head.wOptRtn = optRtn;
  head.wTryCount = tryCount;
  head.wBodyLen = withBody ? bodyLen : 0;
  SwapWire(head);

  Message msg(QHC_HEADER_SIZE + (withBody ? bodyLen : 0));
  std::memcpy(msg.data(), &head, sizeof head);
  if (withBody) std::memcpy(msg.data() + QHC_HEADER_SIZE, wireBody, bodyLen);
  return msg;
}

bool ReadHeader(std::span<const u8> message, TQhcMsgHead* head) {
  if (message.size() < QHC_HEADER_SIZE || head == nullptr) return false;
  TQhcMsgHead v;
  std::memcpy(&v, message.data(), sizeof v);
  SwapWire(v);
  *head = v;
  return true;
}

void PasswordDigest(const char* password, char out[64]) {
  std::memset(out, 0, 64);
  const char* text = password != nullptr ? password : "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // On failure the field stays all zeros: the device refuses it like any wrong password.
  if (EVP_Digest(text, std::strlen(text), md, &mdLen, EVP_md5(), nullptr) != 1 || mdLen != 16)
    return;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < mdLen; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0F];
  }
}

// The address bytes a.b.c.d are composed arithmetically so the value is the same on any host.
u32 AddrFromText(const char* text) {
  if (text == nullptr) return 0;
  u8 b[4];
  if (inet_pton(AF_INET, text, b) != 1) return 0;
  return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

std::string AddrToText(u32 addr) {
  const u8 b[4] = {u8(addr), u8(addr >> 8), u8(addr >> 16), u8(addr >> 24)};
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, b, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace qhc
