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
  // Its size is known only after a pass over the whole file, which a client could ask for
  // again and again: a netascii transfer leaves tsize out (here the only option, so no OACK).
  EXPECT_FALSE(r.oack);
  EXPECT_FALSE(r.options.tsize.has_value());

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
      // Longer than a device on the LAN needs; a stalled peer would hold its transfer for
      // that long times the retries. The transfer runs with the server's own time-out.
      {"timeout above 5 s left out",
       {{"timeout", "255"}, {"blksize", "1024"}},
       std::vector<OptionValue>{{"blksize", "1024"}}},
      {"timeout above 5 s alone: no OACK", {{"timeout", "6"}}, std::nullopt},
      {"timeout of 5 s taken", {{"timeout", "5"}}, std::vector<OptionValue>{{"timeout", "5"}}},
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
    // The server's time-out. A peer that never answered gets the first packet twice only, so
    // where the ACK to the second OACK is lost, the client's resent ACK must come first.
    std::chrono::milliseconds serverTimeout = 50ms;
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
       },
       300ms},
  };
  TempDir dir;
  for (size_t i = 0; i < std::size(cases); ++i)
    WriteFile(dir / ("f" + std::to_string(i)), RandomBytes(cases[i].size, uint32_t(i)));
  uint64_t retransmitted = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    tftp::ServerConfig config;
    config.timeout = c.serverTimeout;
    config.retries = 20;
    LocalServer server(dir.path(), config);
    const Client client("127.0.0.1", server.port());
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
    for (const auto& report : server.StopAndReports()) retransmitted += report.retransmitted;
  }
  EXPECT_GT(retransmitted, 0u);
}

// One entry of the folder, a regular file, or nothing: no subfolder, no hidden name (.ssh, a
// saved key), no symbolic link wherever it leads, no pipe or device. A hard link is a regular
// file of the folder (whoever made it could as well have copied the file there) and is served.
TEST(TftpTransfer, ServesOnlyRegularFilesDirectlyInTheFolder) {
  TempDir dir;
  const auto root = dir / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(root / ".ssh");
  WriteFile(root / "in.bin", RandomBytes(700, 3));
  WriteFile(root / "sub" / "deep.bin", RandomBytes(10, 4));
  WriteFile(root / ".secret", RandomBytes(10, 10));
  WriteFile(root / ".ssh" / "id_rsa", RandomBytes(10, 11));
  WriteFile(dir / "secret.bin", RandomBytes(10, 5));
  WriteFile(dir / "elsewhere.bin", RandomBytes(900, 12));
  fs::create_hard_link(dir / "elsewhere.bin", root / "hard.bin");
  fs::create_symlink(root / "in.bin", root / "abs-in");  // absolute, though inside
  fs::create_symlink("in.bin", root / "in-link");
  fs::create_symlink("sub/../in.bin", root / "in-dots");
  fs::create_symlink("../secret.bin", root / "rel-out");
  fs::create_symlink("/etc/passwd", root / "abs-out");
  fs::create_symlink("/etc", root / "dir-out");
  fs::create_symlink("/dev/zero", root / "dev-link");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_hard_link(root / "pipe", root / "pipe-hard");
  const bool haveDevice = mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  struct Case {
    std::string name;
    std::optional<ErrorCode> refused;  // none: served
  } cases[] = {
      {"in.bin", {}},
      {"hard.bin", {}},
      {"missing.bin", ErrorCode::FileNotFound},
      {"", ErrorCode::FileNotFound},
      {".secret", ErrorCode::AccessViolation},
      {".ssh", ErrorCode::AccessViolation},
      {".ssh/id_rsa", ErrorCode::AccessViolation},
      {".", ErrorCode::AccessViolation},
      {"..", ErrorCode::AccessViolation},
      {"sub", ErrorCode::AccessViolation},
      {"sub/deep.bin", ErrorCode::AccessViolation},
      {"sub/missing.bin", ErrorCode::AccessViolation},
      {"./in.bin", ErrorCode::AccessViolation},
      {"../secret.bin", ErrorCode::AccessViolation},
      {"sub/../in.bin", ErrorCode::AccessViolation},
      {"/etc/passwd", ErrorCode::AccessViolation},
      {(root / "in.bin").string(), ErrorCode::AccessViolation},
      {"in-link", ErrorCode::AccessViolation},
      {"abs-in", ErrorCode::AccessViolation},
      {"in-dots", ErrorCode::AccessViolation},
      {"rel-out", ErrorCode::AccessViolation},
      {"abs-out", ErrorCode::AccessViolation},
      {"dir-out/passwd", ErrorCode::AccessViolation},
      {"dev-link", ErrorCode::AccessViolation},
      {"pipe", ErrorCode::AccessViolation},
      {"pipe-hard", ErrorCode::AccessViolation},
      {haveDevice ? "null" : "pipe", ErrorCode::AccessViolation},
  };
  LocalServer server(root);
  const Client client("127.0.0.1", server.port());
  for (const auto& c : cases) {
    Bytes got;
    const auto r = client.Fetch(c.name, got);
    if (!c.refused) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
      EXPECT_TRUE(got == ReadFile(root / c.name)) << c.name;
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

// A client that has answered gets the configured tries; one that never answered - its
// address may be forged, its request sent in someone else's name - gets the first packet
// and one repetition, and nothing more goes to that address.
TEST(TftpTransfer, GivesUpOnASilentClient) {
  TempDir dir;
  WriteFile(dir / "f.bin", RandomBytes(2000, 9));
  tftp::ServerConfig config;
  config.timeout = 50ms;
  config.retries = 2;
  LocalServer server(dir.path(), config);

  RawPeer answered;
  answered.Send(tftp::EncodeRequest(false, "f.bin", "octet", {}), server.port());
  uint16_t tid = 0;
  const auto first = answered.Receive(&tid);
  ASSERT_TRUE(first);
  EXPECT_EQ(DataBlock(*first), 1);
  answered.Send(tftp::EncodeAck(1), tid);
  for (int i = 0; i < 3; ++i) {
    const auto p = answered.Receive();
    ASSERT_TRUE(p);
    EXPECT_EQ(DataBlock(*p), 2);
  }
  auto last = answered.Receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(ErrorCodeOf(*last), uint16_t(ErrorCode::NotDefined));

  RawPeer silent;
  silent.Send(tftp::EncodeRequest(false, "f.bin", "octet", {}), server.port());
  for (int i = 0; i < 2; ++i) {
    const auto p = silent.Receive();
    ASSERT_TRUE(p);
    EXPECT_EQ(DataBlock(*p), 1);
  }
  last = silent.Receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(ErrorCodeOf(*last), uint16_t(ErrorCode::NotDefined));
  EXPECT_FALSE(silent.Receive(nullptr, 300));

  const auto reports = server.StopAndReports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_FALSE(r.ok);
  EXPECT_EQ(reports[0].timeouts, 3u);
  EXPECT_EQ(reports[0].retransmitted, 2u);
  EXPECT_EQ(reports[1].timeouts, 2u);
  EXPECT_EQ(reports[1].retransmitted, 1u);
}

// A client repeats its request while the first answer is on its way: one transfer serves it,
// a second one would only double what goes out.
TEST(TftpTransfer, ARepeatedRequestStartsNoSecondTransfer) {
  TempDir dir;
  WriteFile(dir / "f.bin", RandomBytes(3000, 13));
  tftp::ServerConfig config;
  config.timeout = 5s;  // no retransmission while the test looks
  LocalServer server(dir.path(), config);
  RawPeer peer;
  const Bytes request = tftp::EncodeRequest(false, "f.bin", "octet", {});
  for (int i = 0; i < 3; ++i) peer.Send(request, server.port());
  uint16_t tid = 0;
  const auto first = peer.Receive(&tid);
  ASSERT_TRUE(first);
  EXPECT_EQ(DataBlock(*first), 1);
  EXPECT_FALSE(peer.Receive(nullptr, 300)) << "a second transfer answered";
  // The transfer itself goes on to the end.
  for (int block = 1; block <= 6; ++block) {
    peer.Send(tftp::EncodeAck(uint16_t(block)), tid);
    if (block < 6) {
      const auto p = peer.Receive();
      ASSERT_TRUE(p);
      EXPECT_EQ(DataBlock(*p), block + 1);
    }
  }
  const auto reports = server.StopAndReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].ok) << reports[0].error;
}

// A peer that asks for the same window again and again - each acknowledgement one block
// further, so the transfer never stalls - makes the server send about the file once more and
// no more.
TEST(TftpTransfer, RetransmissionsAreBounded) {
  TempDir dir;
  constexpr uint64_t kBlocks = 400;
  WriteFile(dir / "f.bin", RandomBytes(kBlocks * 512 + 10, 14));
  tftp::ServerConfig config;
  config.timeout = 5s;
  LocalServer server(dir.path(), config);
  RawPeer peer;
  peer.Send(tftp::EncodeRequest(false, "f.bin", "octet",
                                std::vector<OptionValue>{{"windowsize", "64"}}),
            server.port());
  uint16_t tid = 0;
  ASSERT_TRUE(peer.Receive(&tid));  // OACK
  peer.Send(tftp::EncodeAck(0), tid);
  uint64_t packets = 0;
  std::optional<uint16_t> error;
  for (uint16_t acked = 1; acked <= kBlocks + 1 && !error; ++acked) {
    while (const auto p = peer.Receive(nullptr, 50)) {
      ++packets;
      if ((error = ErrorCodeOf(*p))) break;
    }
    // Only the block after the last one acknowledged arrived, so to speak.
    if (!error) peer.Send(tftp::EncodeAck(acked), tid);
  }
  EXPECT_EQ(error, uint16_t(ErrorCode::NotDefined));
  const auto reports = server.StopAndReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].ok);
  EXPECT_NE(reports[0].error.find("retransmissions"), std::string::npos) << reports[0].error;
  EXPECT_LE(reports[0].retransmitted, 1024 + kBlocks + 1);
  EXPECT_LE(packets, 2 * kBlocks + 1024 + 64 + 1);
}

// A peer that keeps a transfer going slowly is cut off when its time is up.
TEST(TftpTransfer, ATransferEndsWhenItsTimeIsUp) {
  TempDir dir;
  WriteFile(dir / "f.bin", RandomBytes(100 * 512, 15));
  tftp::ServerConfig config;
  config.maxTransferTime = 400ms;
  LocalServer server(dir.path(), config);
  RawPeer peer;
  peer.Send(tftp::EncodeRequest(false, "f.bin", "octet", {}), server.port());
  uint16_t tid = 0;
  std::optional<uint16_t> error;
  int blocks = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!error && blocks < 100) {
    const auto p = peer.Receive(&tid);
    ASSERT_TRUE(p);
    if ((error = ErrorCodeOf(*p))) break;
    ++blocks;
    std::this_thread::sleep_for(50ms);  // well inside every time-out
    peer.Send(tftp::EncodeAck(uint16_t(DataBlock(*p))), tid);
  }
  EXPECT_EQ(error, uint16_t(ErrorCode::NotDefined));
  EXPECT_LT(blocks, 100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  const auto reports = server.StopAndReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].error.find("took longer than 0.4 s"), std::string::npos)
      << reports[0].error;
}

// Named peers only: others get no answer on the request port and none on a transfer's port.
TEST(TftpTransfer, AnswersOnlyNamedPeers) {
  TempDir dir;
  WriteFile(dir / "f.bin", RandomBytes(2000, 16));
  tftp::ServerConfig config;
  config.timeout = 5s;
  config.allowedPeers = {PeerAddress(1)};
  LocalServer server(dir.path(), config);
  const Bytes request = tftp::EncodeRequest(false, "f.bin", "octet", {});

  RawPeer stranger(PeerAddress(2));
  stranger.Send(request, server.port());
  stranger.Send(Bytes{0, 9}, server.port());  // junk, elsewhere answered with an error
  EXPECT_FALSE(stranger.Receive(nullptr, 300));

  RawPeer device(PeerAddress(1));
  device.Send(request, server.port());
  uint16_t tid = 0;
  const auto data = device.Receive(&tid);
  ASSERT_TRUE(data);
  EXPECT_EQ(DataBlock(*data), 1);
  stranger.Send(tftp::EncodeAck(1), tid);
  EXPECT_FALSE(stranger.Receive(nullptr, 300)) << "no unknown-TID answer to a stranger";

  // A peer named later is answered like any client; the wrong TID gets its error then.
  EXPECT_TRUE(server.server().AllowPeer(PeerAddress(2)));
  stranger.Send(tftp::EncodeAck(1), tid);
  const auto unknown = stranger.Receive();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(ErrorCodeOf(*unknown), uint16_t(ErrorCode::UnknownTid));
  stranger.Send(request, server.port());
  ASSERT_TRUE(stranger.Receive());
  EXPECT_FALSE(server.server().AllowPeer("127.0.0.300"));
  device.Send(tftp::EncodeError(ErrorCode::NotDefined, "done"), tid);

  // A text that is no address names nobody, and nobody is answered.
  LocalServer closed(dir.path());
  EXPECT_FALSE(closed.server().AllowPeer("device"));
  RawPeer any;
  any.Send(request, closed.port());
  EXPECT_FALSE(any.Receive(nullptr, 300));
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

  // A full table of transfers that make progress refuses a new one; a transfer that made no
  // progress for a second gives way.
  tftp::ServerConfig config;
  config.maxTransfers = 1;
  LocalServer bounded(dir.path(), config);
  RawPeer busy;
  busy.Send(tftp::EncodeRequest(false, "f0", "octet", {}), bounded.port());
  uint16_t tid = 0;
  ASSERT_TRUE(busy.Receive(&tid));
  busy.Send(tftp::EncodeAck(1), tid);
  ASSERT_TRUE(busy.Receive());  // block 2
  Bytes got;
  auto r = Client("127.0.0.1", bounded.port()).Fetch("f1", got);
  EXPECT_EQ(r.serverError, ErrorCode::NotDefined) << r.error;
  std::this_thread::sleep_for(1100ms);
  r = Client("127.0.0.1", bounded.port()).Fetch("f1", got);
  EXPECT_TRUE(r.ok) << r.error;
  // Its block 2 again and again, until the server gives it up.
  std::optional<Bytes> ended = busy.Receive();
  while (ended && DataBlock(*ended) == 2) ended = busy.Receive();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ErrorCodeOf(*ended), uint16_t(ErrorCode::NotDefined));
}

// One address cannot take the whole table: past its share, a new request of that address is
// refused while its transfers make progress, and other peers still get in.
TEST(TftpTransfer, APeerGetsItsShareOfTheTable) {
  TempDir dir;
  WriteFile(dir / "f.bin", RandomBytes(20000, 17));
  tftp::ServerConfig config;
  config.maxTransfers = 3;
  config.maxTransfersPerPeer = 2;
  LocalServer server(dir.path(), config);
  const Bytes request = tftp::EncodeRequest(false, "f.bin", "octet", {});
  std::vector<std::unique_ptr<RawPeer>> greedy;
  for (int i = 0; i < 3; ++i) {
    greedy.push_back(std::make_unique<RawPeer>(PeerAddress(3)));
    greedy.back()->Send(request, server.port());
    uint16_t tid = 0;
    const auto first = greedy.back()->Receive(&tid);
    ASSERT_TRUE(first) << i;
    if (i < 2) {
      EXPECT_EQ(DataBlock(*first), 1) << i;
      greedy.back()->Send(tftp::EncodeAck(1), tid);  // answered, and moving
      // Block 2 shows the server took the answer: a transfer whose peer has not answered yet
      // would give way to the next request.
      const auto second = greedy.back()->Receive();
      ASSERT_TRUE(second) << i;
      EXPECT_EQ(DataBlock(*second), 2) << i;
    } else {
      EXPECT_EQ(ErrorCodeOf(*first), uint16_t(ErrorCode::NotDefined)) << "over its share";
    }
  }
  FetchOptions fo;
  fo.localAddress = PeerAddress(4);
  Bytes got;
  const auto r = Client("127.0.0.1", server.port()).Fetch("f.bin", got, fo);
  EXPECT_TRUE(r.ok) << r.error;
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
