#include "tftp/packet.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tftp {

namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Splits NUL-terminated strings off the front of `rest`; false when the terminator is missing.
bool NextString(std::span<const uint8_t>& rest, std::string_view& out) {
  const auto nul = std::find(rest.begin(), rest.end(), uint8_t{0});
  if (nul == rest.end()) return false;
  out = std::string_view(reinterpret_cast<const char*>(rest.data()), size_t(nul - rest.begin()));
  rest = rest.subspan(out.size() + 1);
  return true;
}

// Name/value pairs up to the end. Some clients pad requests with NULs; a tail of nothing but
// NULs is accepted and ignored.
bool ParseOptions(std::span<const uint8_t> rest, std::vector<Option>& out) {
  while (!rest.empty()) {
    if (std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; })) return true;
    Option o;
    if (!NextString(rest, o.name) || !NextString(rest, o.value)) return false;
    out.push_back(o);
  }
  return true;
}

void Append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void AppendOptions(Bytes& out, std::span<const OptionValue> options) {
  for (const auto& o : options) {
    Append(out, o.name);
    Append(out, o.value);
  }
}

Bytes Start(Opcode op) {
  Bytes out(2);
  Put16(out.data(), uint16_t(op));
  return out;
}

}  // namespace

Packet Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return Malformed{"shorter than an opcode"};
  const auto op = Get16(bytes.data());
  auto rest = bytes.subspan(2);
  switch (Opcode(op)) {
    case Opcode::Rrq:
    case Opcode::Wrq: {
      Request r;
      r.write = Opcode(op) == Opcode::Wrq;
      if (!NextString(rest, r.filename) || !NextString(rest, r.mode))
        return Malformed{"request without terminated file name and mode"};
      if (!ParseOptions(rest, r.options)) return Malformed{"request with an unterminated option"};
      return r;
    }
    case Opcode::Data:
      if (rest.size() < 2) return Malformed{"DATA without block number"};
      return Data{Get16(rest.data()), rest.subspan(2)};
    case Opcode::Ack:
      if (rest.size() < 2) return Malformed{"ACK without block number"};
      return Ack{Get16(rest.data())};
    case Opcode::Error: {
      if (rest.size() < 2) return Malformed{"ERROR without code"};
      Error e{Get16(rest.data()), {}};
      rest = rest.subspan(2);
      // A missing terminator is tolerated: the message is what is there.
      if (!NextString(rest, e.message))
        e.message = std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size());
      return e;
    }
    case Opcode::Oack: {
      OptionAck o;
      if (!ParseOptions(rest, o.options)) return Malformed{"OACK with an unterminated option"};
      return o;
    }
  }
  return Malformed{"unknown opcode"};
}

Bytes EncodeRequest(bool write, std::string_view filename, std::string_view mode,
                    std::span<const OptionValue> options) {
  Bytes out = Start(write ? Opcode::Wrq : Opcode::Rrq);
  Append(out, filename);
  Append(out, mode);
  AppendOptions(out, options);
  return out;
}

Bytes EncodeOack(std::span<const OptionValue> options) {
  Bytes out = Start(Opcode::Oack);
  AppendOptions(out, options);
  return out;
}

Bytes EncodeError(ErrorCode code, std::string_view message) {
  Bytes out = Start(Opcode::Error);
  out.resize(4);
  Put16(out.data() + 2, uint16_t(code));
  Append(out, message);
  return out;
}

std::array<uint8_t, kHeaderSize> EncodeAck(uint16_t block) {
  std::array<uint8_t, kHeaderSize> out{};
  Put16(out.data(), uint16_t(Opcode::Ack));
  Put16(out.data() + 2, block);
  return out;
}

void PutDataHeader(uint8_t* out, uint16_t block) {
  Put16(out, uint16_t(Opcode::Data));
  Put16(out + 2, block);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace tftp
