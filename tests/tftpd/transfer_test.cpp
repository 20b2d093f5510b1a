// The server engine and the client over loopback: content, options, loss, refusals, the
// window rules on the wire, and several transfers at once.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "tftp/client.h"
#include "tftp/netascii.h"
#include "tftp_test_util.h"

namespace {

using namespace tftptest;
using namespace std::chrono_literals;
using tftp::Client;
using tftp::ErrorCode;
using tftp::FetchOptions;
using tftp::OptionRequest;
using tftp::OptionValue;

OptionRequest Opts(std::optional<uint16_t> blksize, std::optional<uint16_t> windowsize) {
  OptionRequest o;
  o.blksize = blksize;
  o.windowsize = windowsize;
  return o;
}

// The DATA packet's block number, or -1 for other packets.
int DataBlock(std::span<const uint8_t> packet) {
  const auto parsed = tftp::Parse(packet);
  if (const auto* d = std::get_if<tftp::Data>(&parsed)) return d->block;
  return -1;
}

TEST(TftpTransfer, FilesArriveIntact) {
  struct Case {
    const char* what;
    size_t size;
    OptionRequest options;
  } cases[] = {
      {"empty file", 0, {}},
      {"exactly one block, so an empty block ends it", 512, {}},
      {"one byte more than a block", 513, {}},
      {"1 MB lock-step", 1 << 20, {}},
      {"1 MB windowed", 1 << 20, Opts(1468, 16)},
      {"40 MB, large blocks", 40 << 20, Opts(65464, 16)},
      {"40 MB in 512-byte blocks: 81920 blocks wrap the block number", 40 << 20, Opts({}, 64)},
  };
  TempDir dir;
  const Bytes big = RandomBytes(40 << 20, 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Bytes content =
        cases[i].size == big.size() ? big : RandomBytes(cases[i].size, uint32_t(i));
    WriteFile(dir / ("f" + std::to_string(i)), content);
  }
  LocalServer server(dir.path());
  const Client client("127.0.0.1", server.port());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    FetchOptions fo;
    fo.options = c.options;
    Bytes got;
    const auto r = client.Fetch("f" + std::to_string(i), got, fo);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.bytes, c.size) << c.what;
    EXPECT_TRUE(got == ReadFile(dir / ("f" + std::to_string(i)))) << c.what;
    EXPECT_EQ(r.oack, c.options.blksize || c.options.windowsize) << c.what;
  }
  // Into a file as well.
  const auto target = dir / "copy.bin";
  const auto r = client.Fetch("f3", target);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(ReadFile(target) == ReadFile(dir / "f3"));

  const auto reports = server.StopAndReports();
  ASSERT_EQ(reports.size(), std::size(cases) + 1);
  for (const auto& report : reports) {
    EXPECT_TRUE(report.ok) << report.filename << ": " << report.error;
    EXPECT_EQ(report.bytes, fs::file_size(dir / report.filename)) << report.filename;
  }
}

TEST(TftpTransfer, NetasciiGoesOutWithCrLf) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "line " + std::to_string(i) + "\nwith dos end\r\nbare\rcr\n";
  const Bytes local(text.begin(), text.end());
  WriteFile(dir / "notes.txt", local);
  LocalServer server(dir.path());
  const Client client("127.0.0.1", server.port());

  Bytes wire;
  FetchOptions fo;
  fo.netascii = true;
  fo.options.tsize = true;
  fo.loss = [&wire](tftp::Direction dir, std::span<const uint8_t> packet) {
    if (dir == tftp::Direction::Received && DataBlock(packet) >= 0)
      wire.insert(wire.end(), packet.begin() + 4, packet.end());
    return false;
  };
  Bytes got;
  auto r = client.Fetch("notes.txt", got, fo);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(got == local);
  EXPECT_EQ(r.bytes, local.size());
  std::string expected;
  for (char ch : text)
    expected += ch == '\n'   ? std::string("\r\n")
                : ch == '\r' ? std::string("\r\0", 2)
                             : std::string(1, ch);
  EXPECT_TRUE(wire == Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(r.options.tsize, expected.size());  // tsize counts what travels

  got.clear();
  r = client.Fetch("notes.txt", got);  // octet: byte for byte
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(got == local);
}

TEST(TftpTransfer, OackCarriesWhatWasAgreed) {
  TempDir dir;
  WriteFile(dir / "f.bin", RandomBytes(100000, 2));
  LocalServer server(dir.path());
  const tftp::Limits limits;
  struct Case {
    const char* what;
    std::vector<OptionValue> asked;
    std::optional<std::vector<OptionValue>> oack;  // none: DATA 1 comes at once
    uint16_t error = 0;
  } cases[] = {
      {"all four, unknown ones left out",
       {{"blksize", "1468"},
        {"foo", "bar"},
        {"windowsize", "16"},
        {"timeout", "3"},
        {"tsize", "0"}},
       std::vector<OptionValue>{
           {"blksize", "1468"}, {"windowsize", "16"}, {"timeout", "3"}, {"tsize", "100000"}}},
      {"only unknown options", {{"foo", "bar"}}, std::nullopt},
      {"no options", {}, std::nullopt},
      {"capped values",
       {{"blksize", "99999"}, {"windowsize", "9999"}},
       std::vector<OptionValue>{
           {"blksize", "65464"},
           {"windowsize", std::to_string(std::min<size_t>(limits.maxWindowSize,
                                                          limits.maxWindowBytes / 65464))}}},
      {"blksize too small", {{"blksize", "4"}}, std::nullopt, 8},
      {"timeout out of range", {{"timeout", "300"}}, std::nullopt, 8},
      {"windowsize zero", {{"windowsize", "0"}}, std::nullopt, 8},
  };
  for (const auto& c : cases) {
    RawPeer peer;
    peer.Send(tftp::EncodeRequest(false, "f.bin", "octet", c.asked), server.port());
    uint16_t tid = 0;
    const auto reply = peer.Receive(&tid);
    ASSERT_TRUE(reply) << c.what;
    const auto packet = tftp::Parse(*reply);
    if (c.error) {
      EXPECT_EQ(ErrorCodeOf(*reply), c.error) << c.what;
      continue;
    }
    if (c.oack) {
      const auto* oack = std::get_if<tftp::OptionAck>(&packet);
      ASSERT_NE(oack, nullptr) << c.what;
      std::vector<OptionValue> got;
      for (const auto& o : oack->options)
        got.push_back({std::string(o.name), std::string(o.value)});
      EXPECT_EQ(got, *c.oack) << c.what;
    } else {
      const auto* data = std::get_if<tftp::Data>(&packet);
      ASSERT_NE(data, nullptr) << c.what;
      EXPECT_EQ(data->block, 1);
      EXPECT_EQ(data->payload.size(), 512u);
    }
    peer.Send(tftp::EncodeError(ErrorCode::NotDefined, "enough"), tid);
  }
}

TEST(TftpTransfer, CompletesDespiteLostPackets) {
  struct Case {
    const char* what;
    size_t size;
    OptionRequest options;
    // Given the direction, the opcode and the count of such packets so far (from 1): drop it?
    std::function<bool(tftp::Direction, int kind, int count, std::mt19937& rng)> drop;
  };
  // About every 7th DATA and every 5th ACK. Seeded; random rather than periodic, because a
  // period equal to the length of a resent window would hit the same block every time.
  auto dataAndAcks = [](tftp::Direction dir, int kind, int, std::mt19937& rng) {
    return dir == tftp::Direction::Received ? kind == 3 && rng() % 7 == 0
                                            : kind == 4 && rng() % 5 == 0;
  };
  const Case cases[] = {
      {"lock-step", 40000, {}, dataAndAcks},
      {"windowed", 300000, Opts(1024, 8), dataAndAcks},
      {"OACK and its ACK lost once each", 5000, Opts(1024, 4),
       [](tftp::Direction, int kind, int count, std::mt19937&) {
         return (kind == 6 || kind == 4) && count == 1;
       }},
  };
  TempDir dir;
  tftp::ServerConfig config;
  config.timeout = 50ms;
  config.retries = 20;
  for (size_t i = 0; i < std::size(cases); ++i)
    WriteFile(dir / ("f" + std::to_string(i)), RandomBytes(cases[i].size, uint32_t(i)));
  LocalServer server(dir.path(), config);
  const Client client("127.0.0.1", server.port());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::map<std::pair<tftp::Direction, int>, int> counts;
    std::mt19937 rng(uint32_t(i) + 1);
    int dropped = 0;
    FetchOptions fo;
    fo.options = c.options;
    fo.retransmit = 50ms;
    fo.retries = 20;
    fo.loss = [&](tftp::Direction dir, std::span<const uint8_t> packet) {
      const int kind = packet.size() >= 2 ? packet[1] : 0;
      const bool drop = c.drop(dir, kind, ++counts[{dir, kind}], rng);
      dropped += drop;
      return drop;
    };
    Bytes got;
    const auto r = client.Fetch("f" + std::to_string(i), got, fo);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_TRUE(got == ReadFile(dir / ("f" + std::to_string(i)))) << c.what;
    EXPECT_GT(dropped, 0) << c.what;
  }
  uint64_t retransmitted = 0;
  for (const auto& report : server.StopAndReports()) retransmitted += report.retransmitted;
  EXPECT_GT(retransmitted, 0u);
}

TEST(TftpTransfer, ServesOnlyRegularFilesInsideTheFolder) {
  TempDir dir;
  const auto root = dir / "root";
  fs::create_directories(root / "sub");
  WriteFile(root / "in.bin", RandomBytes(700, 3));
  WriteFile(root / "sub" / "deep.bin", RandomBytes(10, 4));
  WriteFile(dir / "secret.bin", RandomBytes(10, 5));
  fs::create_symlink(root / "in.bin", root / "abs-in");  // absolute, though inside
  fs::create_symlink("in.bin", root / "in-link");
  fs::create_symlink("sub/../in.bin", root / "in-dots");
  fs::create_symlink("../secret.bin", root / "rel-out");
  fs::create_symlink("/etc/passwd", root / "abs-out");
  fs::create_symlink("/etc", root / "dir-out");
  fs::create_symlink("/dev/zero", root / "dev-link");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);
  const bool haveDevice = mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  struct Case {
    std::string name;
    std::optional<ErrorCode> refused;  // none: served
  } cases[] = {
      {"in.bin", {}},
      {"sub/deep.bin", {}},
      {"./in.bin", {}},
      {"in-link", {}},
      {"in-dots", {}},  // a relative link that stays inside
      {"missing.bin", ErrorCode::FileNotFound},
      {"sub/missing.bin", ErrorCode::FileNotFound},
      {"", ErrorCode::FileNotFound},
      {"../secret.bin", ErrorCode::AccessViolation},
      {"sub/../in.bin", ErrorCode::AccessViolation},
      {"/etc/passwd", ErrorCode::AccessViolation},
      {(root / "in.bin").string(), ErrorCode::AccessViolation},
      {"abs-in", ErrorCode::AccessViolation},
      {"rel-out", ErrorCode::AccessViolation},
      {"abs-out", ErrorCode::AccessViolation},
      {"dir-out/passwd", ErrorCode::AccessViolation},
      {"dev-link", ErrorCode::AccessViolation},
      {"sub", ErrorCode::AccessViolation},
      {".", ErrorCode::AccessViolation},
      {"pipe", ErrorCode::AccessViolation},
      {haveDevice ? "null" : "pipe", ErrorCode::AccessViolation},
  };
  LocalServer server(root);
  const Client client("127.0.0.1", server.port());
  for (const auto& c : cases) {
    Bytes got;
    const auto r = client.Fetch(c.name, got);
    if (!c.refused) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
      continue;
    }
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.serverError, c.refused) << c.name << ": " << r.error;
    EXPECT_TRUE(got.empty()) << c.name;
  }

  // Writes and unknown modes are refused; the file stays as it was.
  const Bytes before = ReadFile(root / "in.bin");
  RawPeer peer;
  peer.Send(tftp::EncodeRequest(true, "in.bin", "octet", {}), server.port());
  auto reply = peer.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ErrorCodeOf(*reply), uint16_t(ErrorCode::AccessViolation));
  peer.Send(tftp::EncodeRequest(false, "in.bin", "mail", {}), server.port());
  reply = peer.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ErrorCodeOf(*reply), uint16_t(ErrorCode::IllegalOperation));
  // Packets that are no request, on the request port.
  for (const Bytes& junk : {Bytes{0, 3, 0, 1, 'x'}, Bytes{0, 4, 0, 1}, Bytes{0, 9}, Bytes{1}}) {
    peer.Send(junk, server.port());
    reply = peer.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(ErrorCodeOf(*reply), uint16_t(ErrorCode::IllegalOperation));
  }
  EXPECT_TRUE(ReadFile(root / "in.bin") == before);
}

TEST(TftpTransfer, ServesOnlyTheCurrentFolder) {
  TempDir one, two;
  WriteFile(one / "a.bin", RandomBytes(100, 6));
  WriteFile(two / "b.bin", RandomBytes(100, 7));
  LocalServer server({});
  const Client client("127.0.0.1", server.port());
  Bytes got;
  auto r = client.Fetch("a.bin", got);
  EXPECT_EQ(r.serverError, ErrorCode::AccessViolation) << r.error;  // no folder yet
  server.server().SetRoot(one.path().string());
  EXPECT_TRUE(client.Fetch("a.bin", got).ok);
  server.server().SetRoot(two.path().string());
  r = client.Fetch("a.bin", got);
  EXPECT_EQ(r.serverError, ErrorCode::FileNotFound) << r.error;
  EXPECT_TRUE(client.Fetch("b.bin", got).ok);
  server.server().SetRoot("");
  EXPECT_EQ(client.Fetch("b.bin", got).serverError, ErrorCode::AccessViolation);
}

// What goes over the wire when the client misbehaves on purpose.
TEST(TftpTransfer, WindowRulesOnTheWire) {
  TempDir dir;
  WriteFile(dir / "f.bin", RandomBytes(100 * 512 + 10, 8));
  tftp::ServerConfig config;
  config.timeout = 5s;  // nothing here may depend on a time-out
  LocalServer server(dir.path(), config);
  RawPeer peer;
  uint16_t tid = 0;
  auto expectBlocks = [&](int first, int last) {
    for (int b = first; b <= last; ++b) {
      const auto p = peer.Receive(nullptr);
      ASSERT_TRUE(p) << "block " << b;
      EXPECT_EQ(DataBlock(*p), b);
    }
  };
  auto expectSilence = [&] { EXPECT_FALSE(peer.Receive(nullptr, 300)) << "unexpected packet"; };

  peer.Send(
      tftp::EncodeRequest(false, "f.bin", "octet", std::vector<OptionValue>{{"windowsize", "4"}}),
      server.port());
  ASSERT_TRUE(peer.Receive(&tid));  // OACK
  peer.Send(tftp::EncodeAck(0), tid);
  expectBlocks(1, 4);
  // A repeated ACK is no reason to send again (the sorcerer's apprentice).
  peer.Send(tftp::EncodeAck(4), tid);
  peer.Send(tftp::EncodeAck(4), tid);
  expectBlocks(5, 8);
  expectSilence();
  // An ACK inside the window: the blocks after it are sent again.
  peer.Send(tftp::EncodeAck(6), tid);
  expectBlocks(7, 10);
  expectSilence();
  // A stranger gets "unknown transfer ID" and the transfer goes on.
  RawPeer stranger;
  stranger.Send(tftp::EncodeAck(10), tid);
  const auto error = stranger.Receive();
  ASSERT_TRUE(error);
  EXPECT_EQ(ErrorCodeOf(*error), uint16_t(ErrorCode::UnknownTid));
  peer.Send(tftp::EncodeAck(10), tid);
  expectBlocks(11, 14);
  // The client may end the transfer with an error packet.
  peer.Send(tftp::EncodeError(ErrorCode::DiskFull, "full"), tid);
  expectSilence();
  const auto reports = server.StopAndReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].ok);
  EXPECT_EQ(reports[0].bytes, 10u * 512);
  EXPECT_EQ(reports[0].retransmitted, 2u);  // blocks 7 and 8
}

TEST(TftpTransfer, GivesUpOnASilentClient) {
  TempDir dir;
  WriteFile(dir / "f.bin", RandomBytes(2000, 9));
  tftp::ServerConfig config;
  config.timeout = 50ms;
  config.retries = 2;
  LocalServer server(dir.path(), config);
  RawPeer peer;
  peer.Send(tftp::EncodeRequest(false, "f.bin", "octet", {}), server.port());
  for (int i = 0; i < 3; ++i) {
    const auto p = peer.Receive();
    ASSERT_TRUE(p);
    EXPECT_EQ(DataBlock(*p), 1);
  }
  const auto last = peer.Receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(ErrorCodeOf(*last), uint16_t(ErrorCode::NotDefined));
  const auto reports = server.StopAndReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].ok);
  EXPECT_EQ(reports[0].timeouts, 3u);
  EXPECT_EQ(reports[0].retransmitted, 2u);
}

TEST(TftpTransfer, SeveralAtOnceAndABoundOnThem) {
  TempDir dir;
  constexpr int kClients = 8;
  for (int i = 0; i < kClients; ++i)
    WriteFile(dir / ("f" + std::to_string(i)), RandomBytes(200000 + size_t(i) * 777, uint32_t(i)));
  LocalServer server(dir.path());
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      FetchOptions fo;
      if (i % 2) fo.options = Opts(1024, 8);
      Bytes got;
      const auto r = Client("127.0.0.1", server.port()).Fetch("f" + std::to_string(i), got, fo);
      return r.ok && got == ReadFile(dir / ("f" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(results[size_t(i)].get()) << "client " << i;

  tftp::ServerConfig config;
  config.maxTransfers = 1;
  LocalServer bounded(dir.path(), config);
  RawPeer busy;
  busy.Send(tftp::EncodeRequest(false, "f0", "octet", {}), bounded.port());
  uint16_t tid = 0;
  ASSERT_TRUE(busy.Receive(&tid));
  Bytes got;
  const auto r = Client("127.0.0.1", bounded.port()).Fetch("f1", got);
  EXPECT_EQ(r.serverError, ErrorCode::NotDefined) << r.error;
  busy.Send(tftp::EncodeError(ErrorCode::NotDefined, "done"), tid);
}

TEST(TftpClient, ReportsFailures) {
  FetchOptions quick;
  quick.retransmit = 30ms;
  quick.retries = 2;
  Bytes got;

  // Nobody answers: the request goes out again, then the client gives up.
  RawPeer silent;
  auto r = Client("127.0.0.1", silent.Port()).Fetch("x", got, quick);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.timeouts, 3u);
  int requests = 0;
  while (silent.Receive(nullptr, 0)) ++requests;
  EXPECT_EQ(requests, 3);

  // A server acknowledging an option that was never asked for gets "option refused".
  RawPeer fakeServer, fakeTid;
  auto fetch = std::async(std::launch::async, [&] {
    Bytes b;
    return Client("127.0.0.1", fakeServer.Port()).Fetch("x", b, quick);
  });
  uint16_t clientPort = 0;
  ASSERT_TRUE(fakeServer.Receive(&clientPort));
  fakeTid.Send(tftp::EncodeOack(std::vector<OptionValue>{{"blksize", "1024"}}), clientPort);
  const auto answer = fakeTid.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(ErrorCodeOf(*answer), uint16_t(ErrorCode::OptionRefused));
  EXPECT_FALSE(fetch.get().ok);

  // A failed fetch into a file leaves no partial file and an older one as it was.
  TempDir dir;
  LocalServer server(dir.path());
  r = Client("127.0.0.1", server.port()).Fetch("missing", dir / "new.bin");
  EXPECT_EQ(r.serverError, ErrorCode::FileNotFound) << r.error;
  const Bytes old = RandomBytes(100, 10);
  WriteFile(dir / "old.bin", old);
  EXPECT_FALSE(Client("127.0.0.1", server.port()).Fetch("missing", dir / "old.bin").ok);
  EXPECT_TRUE(ReadFile(dir / "old.bin") == old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Refused before anything is sent.
  EXPECT_FALSE(Client("300.0.0.1", 69).Fetch("x", got).ok);
  EXPECT_FALSE(Client("127.0.0.1", 69).Fetch(std::string("a\0b", 3), got).ok);
}

}  // namespace
