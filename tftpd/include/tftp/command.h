// The command records the tool writes to the server's standard input: u32 code (little-endian)
// and a 260-byte NUL-terminated, zero-filled text (a path, or an address for code 4). A pipe
// may hand a record over in pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tftp {

inline constexpr size_t kCommandPathSize = 260;
inline constexpr size_t kCommandSize = 4 + kCommandPathSize;

enum CommandCode : uint32_t {
  kServeFolder = 2,  // serve this folder from now on
  kCommand3 = 3,     // a second path command; the tool never sends it
  kAllowPeer = 4,    // answer this IPv4 address; once one is named, no other one
};

struct Command {
  uint32_t code = 0;
  std::string path;
};

class CommandReader {
 public:
  // Takes the next bytes from the pipe; returns the records they complete.
  std::vector<Command> Feed(std::span<const uint8_t> bytes);
  // Bytes of a record not complete yet.
  size_t Pending() const { return m_have; }

 private:
  std::array<uint8_t, kCommandSize> m_record{};
  size_t m_have = 0;
};

// A record as the tool writes it: at most 259 characters of the path are kept.
std::array<uint8_t, kCommandSize> EncodeCommand(uint32_t code, std::string_view path);

}  // namespace tftp
