// TFTP packets (RFC 1350 with the option extension of RFC 2347): parsing outside bytes and
// building packets to send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tftp {

using Bytes = std::vector<uint8_t>;

enum class Opcode : uint16_t { Rrq = 1, Wrq = 2, Data = 3, Ack = 4, Error = 5, Oack = 6 };

enum class ErrorCode : uint16_t {
  NotDefined = 0,
  FileNotFound = 1,
  AccessViolation = 2,
  DiskFull = 3,
  IllegalOperation = 4,
  UnknownTid = 5,
  FileExists = 6,
  NoSuchUser = 7,
  OptionRefused = 8,
};

inline constexpr size_t kHeaderSize = 4;  // opcode + block number
inline constexpr size_t kDefaultBlockSize = 512;
inline constexpr size_t kMinBlockSize = 8;
inline constexpr size_t kMaxBlockSize = 65464;
inline constexpr size_t kMaxPacketSize = kMaxBlockSize + kHeaderSize;

// Parsed packets refer into the bytes they were parsed from.
struct Option {
  std::string_view name;
  std::string_view value;
};

struct Request {
  bool write = false;  // WRQ; RRQ otherwise
  std::string_view filename;
  std::string_view mode;
  std::vector<Option> options;
};

struct Data {
  uint16_t block = 0;
  std::span<const uint8_t> payload;
};

struct Ack {
  uint16_t block = 0;
};

struct Error {
  uint16_t code = 0;
  std::string_view message;
};

struct OptionAck {
  std::vector<Option> options;
};

struct Malformed {
  const char* reason = "";
};

using Packet = std::variant<Malformed, Request, Data, Ack, Error, OptionAck>;

// Never fails: bytes that are no valid packet come back as Malformed with the reason.
Packet Parse(std::span<const uint8_t> bytes);

// An option to send; names and values must not contain NUL.
struct OptionValue {
  std::string name;
  std::string value;
  bool operator==(const OptionValue&) const = default;
};

Bytes EncodeRequest(bool write, std::string_view filename, std::string_view mode,
                    std::span<const OptionValue> options);
Bytes EncodeOack(std::span<const OptionValue> options);
Bytes EncodeError(ErrorCode code, std::string_view message);
std::array<uint8_t, kHeaderSize> EncodeAck(uint16_t block);
// Writes the DATA header into the first kHeaderSize bytes of `out`.
void PutDataHeader(uint8_t* out, uint16_t block);

// Option names and modes compare without regard to case.
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace tftp
