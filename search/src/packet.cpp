// Search packet codec: detect-reply and short-report decoding, request building, the
// authentication block.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "qhcsearch/search.h"

namespace qhcsearch {
namespace {

constexpr char kTagSent[4] = {'N', 'D', 'T', '1'};
constexpr char kTagNdt2[4] = {'N', 'D', 'T', '2'};
constexpr char kTrailerText[] = "1.3.0.0";

// Block sizes of a detect reply after its fixed 120 bytes.
constexpr size_t kNameBlock = 44;
constexpr size_t kModelBlock = 33;
constexpr size_t kThirdBlock = 15;
constexpr size_t kExtMin = 66;

u16 GetBe16(const u8* p) { return u16(p[0] << 8 | p[1]); }
u32 GetBe32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void PutBe16(u8* p, u16 v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}
void PutBe32(u8* p, u32 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}

bool HasTag(std::span<const u8> d) {
  return d.size() >= 4 && (std::memcmp(d.data(), kTagSent, 4) == 0 ||
                           std::memcmp(d.data(), kTagNdt2, 4) == 0);
}

// Copies at most max characters of a device text; the destination keeps its closing zeros.
void CopyText(char* dst, const u8* src, size_t max) {
  const u8* end = std::find(src, src + max, u8(0));
  std::memcpy(dst, src, size_t(end - src));
}

struct ModelRow {
  u32 type;
  const char* name;
};
// Our own codes for this product family (the maker's list is not available to us). The first
// QH250 generation reports the QH250 code too; the tool tells the generations apart after login.
constexpr ModelRow kModels[] = {
    {0x0120, "QH120"},   {0x0240, "QH240"},   {0x0250, "QH250"},
    {0x0251, "QH250-L"}, {0x0260, "QH260"},   {0x0400, "QH400"},
};

// Header (short or long form) and trailer around a payload.
std::vector<u8> BuildPacket(u16 id, std::span<const u8, 6> src, std::span<const u8, 6> dst,
                            const TNdtAuth* auth, std::span<const u8> payload) {
  const size_t head = auth != nullptr ? kLongHeaderSize + sizeof(TNdtAuth) : kShortHeaderSize;
  std::vector<u8> p(head + payload.size() + kTrailerSize, 0);
  std::memcpy(p.data(), kTagSent, 4);
  std::memcpy(p.data() + 4, src.data(), 6);
  std::memcpy(p.data() + 10, dst.data(), 6);
  if (auth != nullptr) {
    PutBe16(p.data() + 16, kLongFormMark);
    PutBe16(p.data() + 18, id);
    std::memcpy(p.data() + kLongHeaderSize, auth, sizeof *auth);
  } else {
    PutBe16(p.data() + 16, id);
  }
  if (!payload.empty()) std::memcpy(p.data() + head, payload.data(), payload.size());
  std::memcpy(p.data() + head + payload.size(), kTrailerText, sizeof kTrailerText - 1);
  return p;
}

}  // namespace

const char* ModelNameForType(u32 type) {
  for (const auto& row : kModels) {
    if (row.type == type) return row.name;
  }
  return "unknowdev";
}

bool AcceptDatagram(std::span<const u8> d) {
  if (d.size() < kMinDatagram || d.size() > kMaxDatagram || !HasTag(d)) return false;
  const u16 id = GetBe16(d.data() + 16);
  return id == kIdDetect || id == kIdDetectReply || id == kIdShortReport;
}

std::optional<TDevSearchInfo> DecodeDetectReply(std::span<const u8> d) {
  if (d.size() < kReplyFixedSize || !HasTag(d) || GetBe16(d.data() + 16) != kIdDetectReply)
    return std::nullopt;
  const u8* p = d.data();
  TDevSearchInfo r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.Mac, p + 4, 6);
  std::memcpy(&r.wReserved6, p + 18, 2);
  r.dwIP = GetBe32(p + 20);
  r.dwValue12 = GetBe32(p + 24);
  r.dwValue16 = GetBe32(p + 28);
  r.dwValue20 = GetBe32(p + 32);
  r.dwDevType = GetBe32(p + 36);
  std::memcpy(&r.wReserved28, p + 40, 2);
  r.dwValue30 = GetBe32(p + 42);
  std::memcpy(r.Data34, p + 46, sizeof r.Data34);
  r.wValue98 = GetBe16(p + 110);
  r.HasName = p[112];
  r.HasModel = p[113];
  r.byValue102 = p[114];
  r.HasThird = p[115];
  std::memcpy(r.Data104, p + 116, sizeof r.Data104);

  // A flag that announces a block the datagram does not hold marks it as malformed.
  size_t at = kReplyFixedSize;
  auto take = [&](size_t n) -> const u8* {
    if (d.size() - at < n) return nullptr;
    const u8* block = p + at;
    at += n;
    return block;
  };
  if (r.HasName != 0) {
    const u8* b = take(kNameBlock);
    if (b == nullptr) return std::nullopt;
    CopyText(r.DevName, b, 32);
    CopyText(r.SerialNo, b + 33, 10);
  } else {
    std::memcpy(r.DevName, "---", 3);
  }
  if (r.HasModel == 1) {
    const u8* b = take(kModelBlock);
    if (b == nullptr) return std::nullopt;
    CopyText(r.ModelName, b, 32);
  } else {
    const char* model = ModelNameForType(r.dwDevType);
    std::memcpy(r.ModelName, model, std::strlen(model));
  }
  if (r.HasThird == 1) {
    const u8* b = take(kThirdBlock);
    if (b == nullptr) return std::nullopt;
    CopyText(r.ThirdText, b, 14);
  }

  r.wExtValue = 1;
  if (d.size() - at >= kExtMin) {
    const u8* e = p + at;
    const size_t left = d.size() - at;
    r.ExtKind = GetBe16(e);
    // The version keeps its closing NUL, so 63 characters at most.
    if (r.ExtKind == kExtVersion || r.ExtKind == kExtChallenge) {
      CopyText(r.SoftVersion, e + 2, sizeof r.SoftVersion - 1);
      r.wExtValue = 0;
    }
    if (r.ExtKind == kExtChallenge) {
      // Later fields are taken only as far as the datagram holds them whole.
      if (left >= 68) r.wExtValue = GetBe16(e + 66);
      if (left >= 100) std::memcpy(r.Challenge, e + 68, sizeof r.Challenge);
      if (left >= 116) std::memcpy(r.ExtData300, e + 100, sizeof r.ExtData300);
      if (left >= 180) std::memcpy(r.ExtData316, e + 116, sizeof r.ExtData316);
    }
  }
  r.IsNdt2 = std::memcmp(p, kTagNdt2, 4) == 0 ? 1 : 0;
  return r;
}

std::optional<TDevShortReport> DecodeShortReport(std::span<const u8> d) {
  if (d.size() < kShortHeaderSize + 4 || !HasTag(d) || GetBe16(d.data() + 16) != kIdShortReport)
    return std::nullopt;
  TDevShortReport r;
  std::memcpy(r.Mac, d.data() + 4, 6);
  r.dwValue = GetBe32(d.data() + 18);
  return r;
}

std::array<u8, kDetectSize> BuildDetectPacket(std::span<const u8, 6> srcMac) {
  static constexpr u8 kZeroMac[6] = {};
  const auto v = BuildPacket(kIdDetect, srcMac, kZeroMac, nullptr, {});
  std::array<u8, kDetectSize> out;
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

std::array<u8, kUnicastDetectSize> BuildUnicastDetectPacket(std::span<const u8, 6> srcMac) {
  std::array<u8, kUnicastDetectSize> out{};
  std::memcpy(out.data(), kTagSent, 4);
  std::memcpy(out.data() + 4, srcMac.data(), 6);
  PutBe16(out.data() + 16, kIdDetect);
  return out;
}

TNdtAuth MakeNdtAuth(std::span<const u8, 32> challenge, const char* user, const char* password) {
  TNdtAuth a;
  std::memset(&a, 0, sizeof a);
  if (user != nullptr) CopyText(a.UserName, reinterpret_cast<const u8*>(user), 31);

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(64 + 2 + sizeof a.UserName + (password ? std::strlen(password) : 0));
  for (u8 b : challenge) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  text += ':';
  text += a.UserName;
  text += ':';
  if (password != nullptr) text += password;

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // On failure the digest stays zero, which the device refuses like a wrong password.
  if (EVP_Digest(text.data(), text.size(), md, &mdLen, EVP_md5(), nullptr) == 1 && mdLen == 16)
    std::memcpy(a.Digest, md, 16);
  return a;
}

void NetParamToWire(std::span<u8, kNetParamSize> param) {
  for (size_t off : {0, 6, 10, 14, 20}) {
    u32 v;
    std::memcpy(&v, param.data() + off, 4);
    PutBe32(param.data() + off, v);
  }
  u16 w;
  std::memcpy(&w, param.data() + 88, 2);
  PutBe16(param.data() + 88, w);
}

std::vector<u8> BuildSetNetParamPacket(std::span<const u8, 6> srcMac, std::span<const u8, 6> dstMac,
                                       const TNdtAuth* auth,
                                       std::span<const u8, kNetParamSize> wireParam) {
  return BuildPacket(kIdSetNetParam, srcMac, dstMac, auth, wireParam);
}

std::vector<u8> BuildRebootPacket(std::span<const u8, 6> srcMac, std::span<const u8, 6> dstMac,
                                  const TNdtAuth* auth) {
  return BuildPacket(kIdReboot, srcMac, dstMac, auth, {});
}

std::vector<u8> EncodeDetectReply(const TDevSearchInfo& r) {
  std::vector<u8> p(kReplyFixedSize, 0);
  std::memcpy(p.data(), r.IsNdt2 != 0 ? kTagNdt2 : kTagSent, 4);
  std::memcpy(p.data() + 4, r.Mac, 6);
  PutBe16(p.data() + 16, kIdDetectReply);
  std::memcpy(p.data() + 18, &r.wReserved6, 2);
  PutBe32(p.data() + 20, r.dwIP);
  PutBe32(p.data() + 24, r.dwValue12);
  PutBe32(p.data() + 28, r.dwValue16);
  PutBe32(p.data() + 32, r.dwValue20);
  PutBe32(p.data() + 36, r.dwDevType);
  std::memcpy(p.data() + 40, &r.wReserved28, 2);
  PutBe32(p.data() + 42, r.dwValue30);
  std::memcpy(p.data() + 46, r.Data34, sizeof r.Data34);
  PutBe16(p.data() + 110, r.wValue98);
  p[112] = r.HasName;
  p[113] = r.HasModel;
  p[114] = r.byValue102;
  p[115] = r.HasThird;
  std::memcpy(p.data() + 116, r.Data104, sizeof r.Data104);

  // Texts go with their closing NUL, as many characters as the decoder keeps.
  auto block = [&p](size_t size) { return p.insert(p.end(), size, u8(0)); };
  auto text = [](std::vector<u8>::iterator at, const char* src, size_t max) {
    std::copy(src, src + strnlen(src, max), at);
  };
  if (r.HasName != 0) {
    auto at = block(kNameBlock);
    text(at, r.DevName, 32);
    text(at + 33, r.SerialNo, 10);
  }
  if (r.HasModel == 1) text(block(kModelBlock), r.ModelName, 32);
  if (r.HasThird == 1) text(block(kThirdBlock), r.ThirdText, 14);
  if (r.ExtKind != 0) {
    const size_t at = p.size();
    p.resize(at + (r.ExtKind == kExtChallenge ? 180 : kExtMin), 0);
    u8* e = p.data() + at;
    PutBe16(e, r.ExtKind);
    if (r.ExtKind == kExtVersion || r.ExtKind == kExtChallenge)
      std::memcpy(e + 2, r.SoftVersion, strnlen(r.SoftVersion, sizeof r.SoftVersion - 1));
    if (r.ExtKind == kExtChallenge) {
      PutBe16(e + 66, r.wExtValue);
      std::memcpy(e + 68, r.Challenge, sizeof r.Challenge);
      std::memcpy(e + 100, r.ExtData300, sizeof r.ExtData300);
      std::memcpy(e + 116, r.ExtData316, sizeof r.ExtData316);
    }
  }
  return p;
}

std::optional<TSearchRequest> DecodeSearchRequest(std::span<const u8> d) {
  if (d.size() < kShortHeaderSize || !HasTag(d)) return std::nullopt;
  TSearchRequest q;
  std::memcpy(q.SrcMac, d.data() + 4, 6);
  std::memcpy(q.DstMac, d.data() + 10, 6);
  size_t head = kShortHeaderSize;
  q.id = GetBe16(d.data() + 16);
  if (q.id == kLongFormMark) {
    head = kLongHeaderSize + sizeof(TNdtAuth);
    if (d.size() < head) return std::nullopt;
    q.id = GetBe16(d.data() + 18);
    q.longForm = true;
    std::memcpy(&q.auth, d.data() + kLongHeaderSize, sizeof q.auth);
  }
  q.payload = d.subspan(head);
  return q;
}

void NetParamFromWire(std::span<u8, kNetParamSize> param) {
  for (size_t off : {0, 6, 10, 14, 20}) {
    const u32 v = GetBe32(param.data() + off);
    std::memcpy(param.data() + off, &v, 4);
  }
  const u16 w = GetBe16(param.data() + 88);
  std::memcpy(param.data() + 88, &w, 2);
}

}  // namespace qhcsearch
