#include "tftp/client.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <variant>

#include "tftp/netascii.h"
#include "udp.h"

namespace tftp {

using detail::Clock;

FetchResult Client::Fetch(std::string_view remoteName, std::vector<uint8_t>& into,
                          const FetchOptions& options) const {
  return Run(remoteName, options, [&into](std::span<const uint8_t> bytes) {
    into.insert(into.end(), bytes.begin(), bytes.end());
    return true;
  });
}

FetchResult Client::Fetch(std::string_view remoteName, const std::filesystem::path& into,
                          const FetchOptions& options) const {
  // The file is written beside its place and renamed when complete, so a failed transfer
  // neither leaves a partial file nor destroys an older one.
  std::filesystem::path part = into;
  part += ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) {
    FetchResult r;
    r.error = "cannot create " + part.string();
    return r;
  }
  FetchResult r = Run(remoteName, options, [&out](std::span<const uint8_t> bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
  });
  out.close();
  std::error_code ec;
  if (r.ok && !out) {
    r.ok = false;
    r.error = "cannot write " + part.string();
  } else if (r.ok) {
    std::filesystem::rename(part, into, ec);
    if (ec) {
      r.ok = false;
      r.error = "cannot rename " + part.string() + ": " + ec.message();
    }
  }
  if (!r.ok) std::filesystem::remove(part, ec);
  return r;
}

// The receiving side of a (windowed) transfer. Each in-order block is delivered at once; the
// client acknowledges the last block of every window, the final block, and - once per gap -
// the last block it has when a later one arrives first, so the server resends from there.
FetchResult Client::Run(std::string_view remoteName, const FetchOptions& fo,
                        const Sink& sink) const {
  FetchResult r;
  auto fail = [&r](std::string why) {
    r.ok = false;
    r.error = std::move(why);
    return r;
  };
  const auto server = detail::MakeAddress(m_address, m_port);
  if (!server || m_address.empty()) return fail("not an IPv4 address: " + m_address);
  if (remoteName.find('\0') != std::string_view::npos) return fail("file name contains NUL");
  const auto local = detail::MakeAddress(fo.localAddress, 0);
  if (!local) return fail("not an IPv4 address: " + fo.localAddress);
  std::string error;
  detail::Fd sock = detail::OpenUdp(*local, error);
  if (!sock) return fail(error);
  const size_t askedBlock = fo.options.blksize.value_or(kDefaultBlockSize);
  const size_t askedWindow = fo.options.windowsize.value_or(1);
  detail::GrowReceiveBuffer(sock.get(), 2 * askedWindow * (askedBlock + 64) + 64 * 1024);

  std::optional<sockaddr_in> peer;  // the server's TID once it answered
  // What goes out passes the loss hook; error packets to strangers do not.
  auto send = [&](std::span<const uint8_t> bytes, const sockaddr_in& to) {
    if (!fo.loss || !fo.loss(Direction::Sent, bytes)) detail::SendTo(sock.get(), bytes, to);
  };
  const Bytes request = EncodeRequest(false, remoteName, fo.netascii ? "netascii" : "octet",
                                      ToOptionValues(fo.options));
  send(request, *server);

  bool started = false;    // OACK or first DATA seen
  uint64_t expected = 1;   // next block to deliver
  unsigned sinceAck = 0;   // blocks delivered since the last ACK
  bool gapAcked = false;   // the current gap was reported
  bool lastWasAck = true;  // what was sent last, to choose between polling and reading first
  unsigned misses = 0;
  auto rto = fo.retransmit;
  auto deadline = Clock::now() + rto;
  NetasciiDecoder decoder;
  Bytes text;
  // One byte more than the largest block asked for shows a block that is too long.
  const size_t slot = kHeaderSize + std::max(askedBlock, kDefaultBlockSize) + 1;
  detail::Inbox inbox(std::clamp<size_t>((1 << 20) / slot, 1, 64), slot);

  auto ack = [&](uint64_t block) {
    send(EncodeAck(uint16_t(block)), *peer);
    sinceAck = 0;
    lastWasAck = true;
    deadline = Clock::now() + rto;
  };
  auto deliver = [&](std::span<const uint8_t> bytes) {
    if (!fo.netascii) {
      r.bytes += bytes.size();
      return sink(bytes);
    }
    text.clear();
    decoder.Convert(bytes, text);
    r.bytes += text.size();
    return sink(text);
  };

  for (;;) {
    sockaddr_in from{};
    std::span<const uint8_t> bytes;
    // Right after an ACK nothing can be waiting yet: poll first instead of a futile read.
    if (!inbox.Next(sock.get(), !lastWasAck, bytes, from)) {
      if (detail::WaitReadable(sock.get(), -1, deadline) == detail::Wait::Timeout) {
        ++r.timeouts;
        if (++misses > fo.retries) return fail("no answer from the server");
        if (started)
          ack(expected - 1);
        else
          send(request, *server);
        deadline = Clock::now() + rto;
        continue;
      }
      if (!inbox.Next(sock.get(), true, bytes, from)) continue;
    }
    lastWasAck = false;
    if (from.sin_addr.s_addr != server->sin_addr.s_addr) continue;
    if (peer && !detail::SameEndpoint(from, *peer)) {
      detail::SendTo(sock.get(), EncodeError(ErrorCode::UnknownTid, "unknown transfer ID"), from);
      continue;
    }
    if (fo.loss && fo.loss(Direction::Received, bytes)) continue;
    if (!peer) peer = from;
    const Packet packet = Parse(bytes);
    auto refuse = [&](ErrorCode code, std::string why) {
      detail::SendTo(sock.get(), EncodeError(code, why), *peer);
      return fail(std::move(why));
    };

    if (const auto* e = std::get_if<Error>(&packet)) {
      r.serverError = ErrorCode(e->code);
      return fail("server error " + std::to_string(e->code) + ": " + std::string(e->message));
    }
    if (const auto* o = std::get_if<OptionAck>(&packet)) {
      if (started) {
        // Our ACK of the OACK got lost; anything later is stale.
        if (r.oack && expected == 1) ack(0);
        continue;
      }
      if (!AcceptOack(o->options, fo.options, r.options, error))
        return refuse(ErrorCode::OptionRefused, error);
      for (const auto& opt : o->options)
        r.acknowledged.push_back({std::string(opt.name), std::string(opt.value)});
      r.oack = started = true;
      if (r.options.timeout) rto = std::chrono::seconds(r.options.timeout);
      misses = 0;
      ack(0);
      continue;
    }
    const auto* d = std::get_if<Data>(&packet);
    if (!d) return refuse(ErrorCode::IllegalOperation, "unexpected packet from the server");
    started = true;
    if (d->payload.size() > r.options.blksize)
      return refuse(ErrorCode::IllegalOperation, "block larger than negotiated");
    // Block numbers wrap at 65536; the nearest block to the expected one is meant.
    const int64_t offset = int16_t(uint16_t(d->block - uint16_t(expected)));
    if (offset > 0) {
      if (!gapAcked) ack(expected - 1);
      gapAcked = true;
      continue;
    }
    if (offset < 0) {
      // The newest block again, after it was acknowledged: that ACK got lost. A repeat that
      // merely overtook an ACK still to come is ignored, or every resent window would be
      // answered again and again.
      if (offset == -1 && sinceAck == 0) ack(expected - 1);
      continue;
    }
    if (!deliver(d->payload)) return refuse(ErrorCode::DiskFull, "cannot store the file");
    ++expected;
    ++sinceAck;
    gapAcked = false;
    misses = 0;
    deadline = Clock::now() + rto;
    if (d->payload.size() < r.options.blksize) {
      ack(expected - 1);
      if (fo.netascii) {
        text.clear();
        decoder.Finish(text);
        r.bytes += text.size();
        if (!text.empty() && !sink(text)) return fail("cannot store the file");
      }
      r.ok = true;
      return r;
    }
    if (sinceAck >= r.options.windowsize) ack(expected - 1);
  }
}

}  // namespace tftp
