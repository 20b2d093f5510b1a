#include "tftp/command.h"

#include <algorithm>
#include <cstring>

namespace tftp {

std::vector<Command> CommandReader::Feed(std::span<const uint8_t> bytes) {
  std::vector<Command> out;
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), kCommandSize - m_have);
    std::memcpy(m_record.data() + m_have, bytes.data(), take);
    m_have += take;
    bytes = bytes.subspan(take);
    if (m_have < kCommandSize) break;
    m_have = 0;
    Command c;
    c.code = uint32_t(m_record[0]) | uint32_t(m_record[1]) << 8 | uint32_t(m_record[2]) << 16 |
             uint32_t(m_record[3]) << 24;
    const char* path = reinterpret_cast<const char*>(m_record.data() + 4);
    c.path.assign(path, strnlen(path, kCommandPathSize));
    out.push_back(std::move(c));
  }
  return out;
}

std::array<uint8_t, kCommandSize> EncodeCommand(uint32_t code, std::string_view path) {
  std::array<uint8_t, kCommandSize> record{};
  for (int i = 0; i < 4; ++i) record[size_t(i)] = uint8_t(code >> (8 * i));
  path = path.substr(0, kCommandPathSize - 1);
  std::memcpy(record.data() + 4, path.data(), path.size());
  return record;
}

}  // namespace tftp
