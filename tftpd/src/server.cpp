#include "tftp/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "tftp/netascii.h"
#include "udp.h"

namespace tftp {

namespace {

using detail::Clock;
using detail::Fd;

// Reads a file front to back in blocks, in octet or netascii form.
class BlockReader {
 public:
  BlockReader(Fd file, bool netascii) : m_file(std::move(file)), m_netascii(netascii) {}

  // Fills `out` as far as the file goes; less than asked only at its end. -1 on a read error.
  void Close() {
    m_file.reset();
    m_stage = {};
  }

  ssize_t Read(std::span<uint8_t> out) {
    size_t made = 0;
    while (made < out.size()) {
      if (m_pos == m_len && !m_encoder.Pending()) {
        if (m_eof) break;
        // Large blocks of a plain file skip the staging buffer.
        if (!m_netascii && out.size() - made >= kStage) {
          const ssize_t n = ReadSome(out.subspan(made));
          if (n < 0) return -1;
          made += size_t(n);
          continue;
        }
        if (m_stage.empty()) m_stage.resize(kStage);
        const ssize_t n = ReadSome(m_stage);
        if (n < 0) return -1;
        m_pos = 0;
        m_len = size_t(n);
        continue;
      }
      const auto in = std::span<const uint8_t>(m_stage).subspan(m_pos, m_len - m_pos);
      if (m_netascii) {
        const auto [used, produced] = m_encoder.Convert(in, out.subspan(made));
        m_pos += used;
        made += produced;
      } else {
        const size_t n = std::min(in.size(), out.size() - made);
        std::memcpy(out.data() + made, in.data(), n);
        m_pos += n;
        made += n;
      }
    }
    return ssize_t(made);
  }

 private:
  static constexpr size_t kStage = 64 * 1024;

  ssize_t ReadSome(std::span<uint8_t> into) {
    for (;;) {
      const ssize_t n = ::read(m_file.get(), into.data(), into.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) m_eof = true;
      return n;
    }
  }

  Fd m_file;
  bool m_netascii;
  NetasciiEncoder m_encoder;
  std::vector<uint8_t> m_stage;
  size_t m_pos = 0, m_len = 0;
  bool m_eof = false;
};

// The absolute block an ACK names, when it lies in [low, high]; block numbers wrap at 65536.
std::optional<uint64_t> AckedBlock(uint16_t wire, uint64_t low, uint64_t high) {
  const uint64_t block = low + uint16_t(wire - uint16_t(low));
  if (block > high) return std::nullopt;
  return block;
}

struct Refusal {
  ErrorCode code;
  std::string text;
};

// Opens `name` for reading when it is a regular file directly inside `root`. A name is one
// entry of the folder: no "/" (so no subfolder, no "..", no absolute path) and no leading "."
// (hidden files such as .ssh or a saved key stay hidden). The entry is opened relative to the
// folder's descriptor without following a symbolic link, and the opened descriptor itself must
// be a regular file, so a name swapped for a link or a device between check and open gains
// nothing. A hard link is a regular file of the folder and is served like one.
std::variant<Fd, Refusal> OpenInside(const std::string& root, const std::string& name) {
  if (root.empty()) return Refusal{ErrorCode::AccessViolation, "no folder is being served"};
  if (name.empty()) return Refusal{ErrorCode::FileNotFound, "file not found"};
  if (name.find('/') != std::string::npos)
    return Refusal{ErrorCode::AccessViolation,
                   "only files directly inside the served folder are served"};
  if (name.starts_with('.'))
    return Refusal{ErrorCode::AccessViolation, "names starting with \".\" are not served"};
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Refusal{ErrorCode::FileNotFound, "the served folder cannot be opened"};
  auto failed = [](int error) {
    switch (error) {
      case ENOENT:
      case ENAMETOOLONG:
        return Refusal{ErrorCode::FileNotFound, "file not found"};
      case ELOOP:
        return Refusal{ErrorCode::AccessViolation, "symbolic links are not served"};
      default:
        return Refusal{ErrorCode::AccessViolation, std::strerror(error)};
    }
  };
  // Looked at first, so that a pipe or a device is never opened at all.
  struct stat st {};
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (S_ISLNK(st.st_mode)) return failed(ELOOP);
  if (!S_ISREG(st.st_mode)) return Refusal{ErrorCode::AccessViolation, "not a regular file"};
  // Non-blocking: should the name have become a pipe meanwhile, opening it cannot hang.
  Fd file(::openat(dir.get(), name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return failed(errno);
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Refusal{ErrorCode::AccessViolation, "not a regular file"};
  fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

std::string Seconds(std::chrono::milliseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", double(t.count()) / 1000);
  return text;
}

// The file's size, for "tsize".
std::optional<uint64_t> FileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return uint64_t(st.st_size);
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerConfig c) : config(std::move(c)) {
    for (const auto& address : config.allowedPeers) AllowPeer(address);
  }

  class Transfer;

  void Listen();
  void Handle(std::span<const uint8_t> bytes, const sockaddr_in& peer, const sockaddr_in& local);
  // Frees a place for a transfer to `peer`, pushing out a stalled one where the table or the
  // peer's share of it is full; false when every transfer in the way is making progress.
  bool MakeRoom(const sockaddr_in& peer);
  void Log(const std::string& line) const {
    if (config.log) config.log(line);
  }
  void Report(const TransferReport& report) const {
    if (config.log) {
      Log(report.peer + " \"" + report.filename + "\": " +
          (report.ok ? "sent " + std::to_string(report.bytes) + " bytes"
                     : "failed: " + report.error));
    }
    if (config.onTransferEnd) config.onTransferEnd(report);
  }
  std::string Root() {
    std::lock_guard lock(rootLock);
    return root;
  }
  bool AllowPeer(const std::string& address) {
    in_addr a{};
    const bool valid = inet_pton(AF_INET, address.c_str(), &a) == 1;
    std::lock_guard lock(peersLock);
    restricted = true;
    if (valid) peers.insert(a.s_addr);
    return valid;
  }
  bool Allowed(const sockaddr_in& from) const {
    std::lock_guard lock(peersLock);
    return !restricted || peers.count(from.sin_addr.s_addr) != 0;
  }

  const ServerConfig config;
  Fd listen;
  Fd stop;              // readable once the server stops; wakes the listener
  sockaddr_in bound{};  // the listening address; port 0 in it for the transfers
  bool bindsAny = false;
  std::thread listener;
  std::mutex rootLock;
  std::string root;
  mutable std::mutex peersLock;
  bool restricted = false;     // some peer was named: only those are answered
  std::set<in_addr_t> peers;   // network order
  std::list<std::unique_ptr<Transfer>> transfers;  // listener thread only
  std::atomic<bool> stopping{false};               // transfers look at it between reads
};

class Server::Impl::Transfer {
 public:
  Transfer(const Impl& server, Fd sock, const sockaddr_in& peer, BlockReader reader,
           Negotiation negotiation, TransferReport report)
      : m_server(server),
        m_sock(std::move(sock)),
        m_peer(peer),
        m_reader(std::move(reader)),
        m_oack(std::move(negotiation.oack)),
        m_report(std::move(report)),
        m_end(Clock::now() + server.config.maxTransferTime),
        m_progress(Clock::now().time_since_epoch().count()) {
    m_report.options = negotiation.values;
    m_thread = std::thread([this] {
      Run();
      // A finished transfer waits for the next request to be reaped; its file and socket
      // need not wait with it.
      m_reader.Close();
      m_sock.reset();
      m_done = true;
    });
  }
  ~Transfer() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool Done() const { return m_done; }
  // Still running and not told to give way.
  bool Live() const { return !m_done && !m_giveWay; }
  const sockaddr_in& Peer() const { return m_peer; }
  Clock::time_point LastProgress() const {
    return Clock::time_point(Clock::duration(m_progress.load()));
  }
  // The peer never answered (its address may be forged, its request a mere probe), or nothing
  // moved for a while.
  bool Stalled(Clock::time_point now) const {
    return !m_answered || now - LastProgress() >= m_server.config.stallAfter;
  }
  // Ends the transfer from the outside; its thread notices within a receive time-out.
  void GiveWay() { m_giveWay = true; }

 private:
  enum class Got { Packet, Timeout, Stopped, GaveWay, Expired };

  void Run() {
    const auto& o = m_report.options;
    m_rto = o.timeout ? std::chrono::milliseconds(o.timeout * 1000) : m_server.config.timeout;
    detail::SetReceiveTimeout(m_sock.get(), std::min<std::chrono::microseconds>(
                                                m_rto / 4, std::chrono::milliseconds(10)));
    if (m_oack.empty() || SendOack()) Send();
    m_server.Report(m_report);
  }

  void Fail(ErrorCode code, std::string why, bool tellPeer = true) {
    m_report.code = code;
    m_report.error = std::move(why);
    if (tellPeer) detail::SendTo(m_sock.get(), EncodeError(code, m_report.error), m_peer);
  }

  void Progressed() { m_progress = Clock::now().time_since_epoch().count(); }

  // Waits for the next packet from the peer. Strangers the server may answer get "unknown
  // transfer ID"; others get nothing.
  // A blocking read that wakes up every few milliseconds costs one system call per packet
  // where poll and read would cost two; lock-step transfers are made of nothing else.
  Got Next(Clock::time_point deadline, Packet& packet) {
    for (;;) {
      if (m_server.stopping) return Got::Stopped;
      if (m_giveWay) return Got::GaveWay;
      const auto now = Clock::now();
      if (now >= m_end) return Got::Expired;
      if (now >= deadline) return Got::Timeout;
      sockaddr_in from{};
      const ssize_t n = detail::Receive(m_sock.get(), m_in, from, true);
      if (n < 0) continue;
      if (!detail::SameEndpoint(from, m_peer)) {
        if (m_server.Allowed(from))
          detail::SendTo(m_sock.get(), EncodeError(ErrorCode::UnknownTid, "unknown transfer ID"),
                         from);
        continue;
      }
      packet = Parse(std::span(m_in).first(std::min(size_t(n), m_in.size())));
      return Got::Packet;
    }
  }

  // Handles what ends a transfer in every state; false when the packet did.
  bool Expected(const Packet& packet) {
    if (const auto* e = std::get_if<Error>(&packet)) {
      Fail(ErrorCode(e->code), "client ended the transfer: " + std::string(e->message), false);
      return false;
    }
    if (!std::holds_alternative<Ack>(packet)) {
      Fail(ErrorCode::IllegalOperation, "only ACK packets are expected here");
      return false;
    }
    // Only the peer itself knows this socket's port: the address is real.
    m_answered = true;
    return true;
  }

  bool Waited(Got got) {
    switch (got) {
      case Got::Packet:
        return true;
      case Got::Stopped:
        Fail(ErrorCode::NotDefined, "the server is shutting down");
        return false;
      case Got::GaveWay:
        Fail(ErrorCode::NotDefined, "stalled, ended for a new request");
        return false;
      case Got::Expired:
        Fail(ErrorCode::NotDefined, "the transfer took longer than " +
                                        Seconds(m_server.config.maxTransferTime) +
                                        ", given up");
        return false;
      case Got::Timeout:
        break;
    }
    ++m_report.timeouts;
    const unsigned allowed =
        m_answered ? m_server.config.retries
                   : std::min(m_server.config.retries, m_server.config.unansweredRetries);
    if (++m_misses > allowed) {
      Fail(ErrorCode::NotDefined, "no answer from the client, transfer given up");
      return false;
    }
    return true;
  }

  // OACK until the client acknowledges it with block 0.
  bool SendOack() {
    const Bytes oack = EncodeOack(m_oack);
    for (;;) {
      detail::SendTo(m_sock.get(), oack, m_peer);
      const auto deadline = Clock::now() + m_rto;
      for (;;) {
        Packet packet;
        const Got got = Next(deadline, packet);
        if (!Waited(got)) return false;
        if (got == Got::Timeout) break;
        if (!Expected(packet)) return false;
        if (std::get<Ack>(packet).block == 0) {
          m_misses = 0;
          Progressed();
          return true;
        }
      }
    }
  }

  // A sliding window of blocks. The client acknowledges the last block of each window; an
  // acknowledgement inside the window says the block after it went missing, and sending
  // starts again from there. A repeated acknowledgement is never answered with data, so
  // delayed duplicates cannot multiply the traffic; a lost window is sent again on time-out.
  void Send() {
    const size_t blksize = m_report.options.blksize;
    const size_t window = m_report.options.windowsize;
    const size_t stride = blksize + kHeaderSize;
    std::vector<uint8_t> ring(window * stride);
    std::vector<size_t> lengths(window);
    std::vector<std::span<const uint8_t>> batch;
    batch.reserve(window);
    uint64_t base = 1;      // oldest block not acknowledged
    uint64_t next = 1;      // next block to put on the wire
    uint64_t produced = 1;  // next block to read from the file
    uint64_t last = 0;      // the final (short) block once read; 0 = not yet
    auto deadline = Clock::now();
    for (;;) {
      batch.clear();
      while (next < base + window && (last == 0 || next <= last)) {
        const size_t slot = size_t(next % window);
        uint8_t* packet = ring.data() + slot * stride;
        if (next == produced) {
          PutDataHeader(packet, uint16_t(next));
          const ssize_t n = m_reader.Read(std::span(packet + kHeaderSize, blksize));
          if (n < 0) return Fail(ErrorCode::NotDefined, "the file cannot be read");
          lengths[slot] = size_t(n);
          if (size_t(n) < blksize) last = produced;
          ++produced;
        } else if (++m_report.retransmitted >
                   produced - 1 + m_server.config.retransmitAllowance) {
          return Fail(ErrorCode::NotDefined, "too many retransmissions, transfer given up");
        }
        batch.emplace_back(packet, kHeaderSize + lengths[slot]);
        ++next;
      }
      if (!batch.empty()) {
        if (!detail::SendBatch(m_sock.get(), batch, m_peer))
          return Fail(ErrorCode::NotDefined, "sending failed", false);
        deadline = Clock::now() + m_rto;
      }
      Packet packet;
      const Got got = Next(deadline, packet);
      if (!Waited(got)) return;
      if (got == Got::Timeout) {
        next = base;
        continue;
      }
      if (!Expected(packet)) return;
      const auto acked = AckedBlock(std::get<Ack>(packet).block, base - 1, next - 1);
      if (!acked || *acked < base) continue;
      m_misses = 0;
      Progressed();
      m_report.bytes += (*acked - base + 1) * blksize;
      if (*acked == last) m_report.bytes -= blksize - lengths[size_t(last % window)];
      base = *acked + 1;
      if (last != 0 && base > last) {
        m_report.ok = true;
        return;
      }
      if (*acked < next - 1) next = base;
    }
  }

  const Impl& m_server;
  Fd m_sock;
  const sockaddr_in m_peer;
  BlockReader m_reader;
  std::vector<OptionValue> m_oack;
  TransferReport m_report;
  const Clock::time_point m_end;  // the transfer's whole life ends here
  std::chrono::milliseconds m_rto{};
  unsigned m_misses = 0;  // time-outs in a row
  std::array<uint8_t, 1024> m_in{};
  std::atomic<bool> m_answered{false};   // the peer has sent something to this socket
  std::atomic<Clock::rep> m_progress;    // when an acknowledgement last moved the transfer
  std::atomic<bool> m_giveWay{false};
  std::atomic<bool> m_done{false};
  std::thread m_thread;  // last: starts once everything else is in place
};

void Server::Impl::Listen() {
  std::vector<uint8_t> buf(kMaxPacketSize);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  for (;;) {
    if (detail::WaitReadable(listen.get(), stop.get(), Clock::time_point::max()) !=
        detail::Wait::Ready)
      return;
    sockaddr_in peer{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(listen.get(), &msg, MSG_DONTWAIT);
    if (n < 0) continue;
    // Answers leave from the address the request was sent to, so that a client on another
    // network of a multi-homed PC sees the server it asked.
    sockaddr_in local = bound;
    local.sin_port = 0;
    if (bindsAny) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          local.sin_addr = info.ipi_spec_dst;
        }
      }
    }
    Handle(std::span(buf).first(size_t(n)), peer, local);
  }
}

bool Server::Impl::MakeRoom(const sockaddr_in& peer) {
  transfers.remove_if([](const auto& t) { return t->Done(); });
  const auto now = Clock::now();
  const auto samePeer = [&](const Transfer& t) {
    return t.Peer().sin_addr.s_addr == peer.sin_addr.s_addr;
  };
  // The stalled transfer that has waited longest, among the peer's own or all.
  const auto stalled = [&](bool peerOnly) {
    Transfer* oldest = nullptr;
    for (const auto& t : transfers) {
      if (!t->Live() || (peerOnly && !samePeer(*t)) || !t->Stalled(now)) continue;
      if (!oldest || t->LastProgress() < oldest->LastProgress()) oldest = t.get();
    }
    return oldest;
  };
  const auto count = [&](bool peerOnly) {
    return size_t(std::count_if(transfers.begin(), transfers.end(), [&](const auto& t) {
      return t->Live() && (!peerOnly || samePeer(*t));
    }));
  };
  for (const bool peerOnly : {true, false}) {
    const size_t limit = peerOnly ? config.maxTransfersPerPeer : config.maxTransfers;
    if ((peerOnly && limit == 0) || count(peerOnly) < limit) continue;
    Transfer* victim = stalled(peerOnly);
    if (!victim) return false;
    Log(detail::ToString(victim->Peer()) + ": stalled transfer ended for a request from " +
        detail::ToString(peer));
    victim->GiveWay();
  }
  return true;
}

void Server::Impl::Handle(std::span<const uint8_t> bytes, const sockaddr_in& peer,
                          const sockaddr_in& local) {
  // Peers that were not named get no answer at all: an error packet would only tell a prober
  // that a server is here, and send packets to whoever a forged source address names.
  if (!Allowed(peer)) {
    Log(detail::ToString(peer) + ": not an allowed peer, ignored");
    return;
  }
  const Packet packet = Parse(bytes);
  const auto* request = std::get_if<Request>(&packet);
  if (!request && std::holds_alternative<Error>(packet)) return;  // never answer an error
  // A client repeats its request while our first packet is on its way or lost; its transfer
  // sends again by itself. A second transfer would only double what goes out.
  if (request && std::any_of(transfers.begin(), transfers.end(), [&](const auto& t) {
        return t->Live() && detail::SameEndpoint(t->Peer(), peer);
      })) {
    Log(detail::ToString(peer) + ": repeated request ignored, its transfer is running");
    return;
  }

  TransferReport report;
  report.peer = detail::ToString(peer);
  if (request) report.filename = request->filename;

  std::string sockError;
  Fd sock = detail::OpenUdp(local, sockError);
  if (!sock) {
    report.error = "no socket for the transfer: " + sockError;
    return Report(report);
  }
  auto refuse = [&](ErrorCode code, std::string text) {
    report.code = code;
    report.error = text;
    detail::SendTo(sock.get(), EncodeError(code, text), peer);
    Report(report);
  };

  if (!request) {
    if (const auto* bad = std::get_if<Malformed>(&packet))
      return refuse(ErrorCode::IllegalOperation, bad->reason);
    return refuse(ErrorCode::IllegalOperation, "only read requests are served on this port");
  }
  if (request->write) return refuse(ErrorCode::AccessViolation, "write requests are not accepted");
  const bool netascii = EqualNoCase(request->mode, "netascii");
  if (!netascii && !EqualNoCase(request->mode, "octet"))
    return refuse(ErrorCode::IllegalOperation,
                  "unsupported transfer mode \"" + std::string(request->mode) + "\"");

  auto opened = OpenInside(Root(), std::string(request->filename));
  if (auto* no = std::get_if<Refusal>(&opened)) return refuse(no->code, no->text);
  Fd file = std::move(std::get<Fd>(opened));

  // The size of a netascii transfer is known only after a pass over the whole file, which a
  // client could ask for again and again while this thread serves nobody else: such a
  // transfer leaves "tsize" out.
  std::optional<uint64_t> size;
  if (!netascii) {
    size = FileSize(file.get());
    if (!size) return refuse(ErrorCode::AccessViolation, "the file cannot be read");
  }
  Negotiation negotiation = Negotiate(request->options, config.limits, size);
  if (!negotiation.ok) return refuse(ErrorCode::OptionRefused, negotiation.error);

  if (!MakeRoom(peer))
    return refuse(ErrorCode::NotDefined, "too many transfers at once, try again later");

  if (config.log)
    Log(report.peer + " reads \"" + report.filename + "\"" + (netascii ? " (netascii)" : ""));
  try {
    transfers.push_back(std::make_unique<Transfer>(*this, std::move(sock), peer,
                                                   BlockReader(std::move(file), netascii),
                                                   std::move(negotiation), std::move(report)));
  } catch (const std::system_error& e) {
    // No thread for it; the socket went with the failed transfer.
    Log(detail::ToString(peer) + ": no thread for the transfer: " + e.what());
  }
}

Server::Server(ServerConfig config) : m_impl(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string& error) {
  Impl& s = *m_impl;
  if (s.listener.joinable()) return true;
  const auto address = detail::MakeAddress(s.config.address, s.config.port);
  if (!address) {
    error = "not an IPv4 address: " + s.config.address;
    return false;
  }
  s.stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.stop) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  s.listen = detail::OpenUdp(*address, error);
  if (!s.listen) return false;
  const int on = 1;
  setsockopt(s.listen.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  socklen_t len = sizeof s.bound;
  getsockname(s.listen.get(), reinterpret_cast<sockaddr*>(&s.bound), &len);
  s.bindsAny = address->sin_addr.s_addr == htonl(INADDR_ANY);
  s.listener = std::thread([&s] { s.Listen(); });
  return true;
}

uint16_t Server::Port() const { return detail::PortOf(m_impl->bound); }

void Server::SetRoot(std::string folder) {
  std::lock_guard lock(m_impl->rootLock);
  m_impl->root = std::move(folder);
}

bool Server::AllowPeer(const std::string& address) { return m_impl->AllowPeer(address); }

void Server::Stop() {
  Impl& s = *m_impl;
  if (!s.listener.joinable()) return;
  const uint64_t one = 1;
  s.stopping = true;
  [[maybe_unused]] const ssize_t n = write(s.stop.get(), &one, sizeof one);
  s.listener.join();
  s.transfers.clear();  // each joins its thread
}

}  // namespace tftp
