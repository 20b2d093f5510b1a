#include "tftp/options.h"

#include <algorithm>
#include <charconv>

namespace tftp {

namespace {

enum class Kind { BlkSize, Timeout, TSize, WindowSize, Unknown };

Kind KindOf(std::string_view name) {
  if (EqualNoCase(name, "blksize")) return Kind::BlkSize;
  if (EqualNoCase(name, "timeout")) return Kind::Timeout;
  if (EqualNoCase(name, "tsize")) return Kind::TSize;
  if (EqualNoCase(name, "windowsize")) return Kind::WindowSize;
  return Kind::Unknown;
}

const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::BlkSize:
      return "blksize";
    case Kind::Timeout:
      return "timeout";
    case Kind::TSize:
      return "tsize";
    case Kind::WindowSize:
      return "windowsize";
    case Kind::Unknown:
      break;
  }
  return "";
}

std::optional<uint64_t> InRange(std::string_view text, uint64_t low, uint64_t high) {
  const auto n = ParseNumber(text);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

}  // namespace

std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Negotiation Negotiate(std::span<const Option> requested, const Limits& limits,
                      std::optional<uint64_t> transferSize) {
  Negotiation result;
  std::vector<Kind> seen;      // each kind counts once: the first of a name wins
  std::vector<Kind> accepted;  // request order
  auto refuse = [&](std::string why) {
    result.ok = false;
    result.error = std::move(why);
    result.oack.clear();
    return result;
  };
  for (const auto& opt : requested) {
    const Kind kind = KindOf(opt.name);
    if (kind == Kind::Unknown || std::find(seen.begin(), seen.end(), kind) != seen.end())
      continue;
    seen.push_back(kind);
    switch (kind) {
      case Kind::BlkSize: {
        // Larger than the protocol allows is taken as "as large as you can".
        const auto n = InRange(opt.value, kMinBlockSize, UINT64_MAX);
        if (!n) return refuse("blksize must be a number from 8 to 65464");
        result.values.blksize =
            uint16_t(std::min<uint64_t>({*n, kMaxBlockSize, limits.maxBlockSize}));
        break;
      }
      case Kind::Timeout: {
        const auto n = InRange(opt.value, 1, 255);
        if (!n) return refuse("timeout must be a number of seconds from 1 to 255");
        if (*n > limits.maxTimeout) continue;
        result.values.timeout = uint8_t(*n);
        break;
      }
      case Kind::TSize:
        if (!ParseNumber(opt.value)) return refuse("tsize must be a number");
        if (!transferSize) continue;
        result.values.tsize = *transferSize;
        break;
      case Kind::WindowSize: {
        const auto n = InRange(opt.value, 1, 65535);
        if (!n) return refuse("windowsize must be a number from 1 to 65535");
        result.values.windowsize =
            uint16_t(std::min<uint64_t>(*n, std::max<uint16_t>(limits.maxWindowSize, 1)));
        break;
      }
      case Kind::Unknown:
        break;
    }
    accepted.push_back(kind);
  }
  if (std::find(accepted.begin(), accepted.end(), Kind::WindowSize) != accepted.end()) {
    const size_t byBytes = std::max<size_t>(1, limits.maxWindowBytes / result.values.blksize);
    result.values.windowsize = uint16_t(std::min<size_t>(result.values.windowsize, byBytes));
  }
  for (Kind kind : accepted) {
    uint64_t value = 0;
    switch (kind) {
      case Kind::BlkSize:
        value = result.values.blksize;
        break;
      case Kind::Timeout:
        value = result.values.timeout;
        break;
      case Kind::TSize:
        value = *result.values.tsize;
        break;
      case Kind::WindowSize:
        value = result.values.windowsize;
        break;
      case Kind::Unknown:
        break;
    }
    result.oack.push_back({NameOf(kind), std::to_string(value)});
  }
  return result;
}

std::vector<OptionValue> ToOptionValues(const OptionRequest& request) {
  std::vector<OptionValue> out;
  if (request.blksize) out.push_back({"blksize", std::to_string(*request.blksize)});
  if (request.windowsize) out.push_back({"windowsize", std::to_string(*request.windowsize)});
  if (request.timeout) out.push_back({"timeout", std::to_string(*request.timeout)});
  if (request.tsize) out.push_back({"tsize", "0"});
  out.insert(out.end(), request.extra.begin(), request.extra.end());
  return out;
}

bool AcceptOack(std::span<const Option> oack, const OptionRequest& asked, TransferOptions& out,
                std::string& error) {
  out = TransferOptions{};
  for (const auto& opt : oack) {
    const Kind kind = KindOf(opt.name);
    std::optional<uint64_t> n;
    switch (kind) {
      case Kind::BlkSize:
        if (asked.blksize && (n = InRange(opt.value, kMinBlockSize, *asked.blksize)))
          out.blksize = uint16_t(*n);
        break;
      case Kind::WindowSize:
        if (asked.windowsize && (n = InRange(opt.value, 1, *asked.windowsize)))
          out.windowsize = uint16_t(*n);
        break;
      case Kind::Timeout:
        // The server takes the timeout as it is or leaves it out.
        if (asked.timeout && (n = InRange(opt.value, *asked.timeout, *asked.timeout)))
          out.timeout = uint8_t(*n);
        break;
      case Kind::TSize:
        if (asked.tsize && (n = ParseNumber(opt.value))) out.tsize = *n;
        break;
      case Kind::Unknown:
        break;
    }
    if (!n) {
      error = "server acknowledged option \"" + std::string(opt.name) + "\" with \"" +
              std::string(opt.value) + "\", which was not asked for that way";
      return false;
    }
  }
  return true;
}

}  // namespace tftp
