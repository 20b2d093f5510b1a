// Packets, netascii, option negotiation and command records, without sockets.
#include <gtest/gtest.h>

#include <string>

#include "tftp/command.h"
#include "tftp/netascii.h"
#include "tftp/options.h"
#include "tftp/packet.h"

namespace {

using namespace tftp;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<OptionValue> Owned(const std::vector<Option>& options) {
  std::vector<OptionValue> out;
  for (const auto& o : options) out.push_back({std::string(o.name), std::string(o.value)});
  return out;
}

TEST(TftpPacket, RequestsRoundTrip) {
  const std::vector<OptionValue> options = {{"blksize", "1468"}, {"tsize", "0"}, {"x", ""}};
  for (bool write : {false, true}) {
    const Bytes bytes = EncodeRequest(write, "dir/qh250.bin", "octet", options);
    EXPECT_EQ(bytes[1], write ? 2 : 1);
    const Packet p = Parse(bytes);
    const auto* r = std::get_if<Request>(&p);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->write, write);
    EXPECT_EQ(r->filename, "dir/qh250.bin");
    EXPECT_EQ(r->mode, "octet");
    EXPECT_EQ(Owned(r->options), options);
  }
}

TEST(TftpPacket, OtherKindsRoundTrip) {
  Bytes data(kHeaderSize + 3);
  PutDataHeader(data.data(), 0xBEEF);
  data[4] = 1, data[5] = 2, data[6] = 3;
  const Packet d = Parse(data);
  ASSERT_TRUE(std::holds_alternative<Data>(d));
  EXPECT_EQ(std::get<Data>(d).block, 0xBEEF);
  EXPECT_EQ(Bytes(std::get<Data>(d).payload.begin(), std::get<Data>(d).payload.end()),
            (Bytes{1, 2, 3}));

  const auto ack = EncodeAck(65535);
  EXPECT_EQ(Bytes(ack.begin(), ack.end()), (Bytes{0, 4, 0xFF, 0xFF}));
  EXPECT_EQ(std::get<Ack>(Parse(ack)).block, 65535);

  const Bytes error = EncodeError(ErrorCode::AccessViolation, "no");
  EXPECT_EQ(error, (Bytes{0, 5, 0, 2, 'n', 'o', 0}));
  EXPECT_EQ(std::get<Error>(Parse(error)).code, 2);
  EXPECT_EQ(std::get<Error>(Parse(error)).message, "no");

  const std::vector<OptionValue> acked = {{"blksize", "512"}, {"windowsize", "4"}};
  EXPECT_EQ(Owned(std::get<OptionAck>(Parse(EncodeOack(acked))).options), acked);
}

TEST(TftpPacket, LenientWhereClientsDiffer) {
  // NUL padding after a request, and an error message without its terminator.
  const Bytes paddedBytes = B(std::string("\0\1f\0octet\0\0\0\0", 13));
  const Packet padded = Parse(paddedBytes);
  ASSERT_TRUE(std::holds_alternative<Request>(padded));
  EXPECT_TRUE(std::get<Request>(padded).options.empty());
  const Bytes errorBytes = B(std::string("\0\5\0\1gone", 8));
  const Packet error = Parse(errorBytes);
  ASSERT_TRUE(std::holds_alternative<Error>(error));
  EXPECT_EQ(std::get<Error>(error).message, "gone");
}

TEST(TftpPacket, MalformedInputs) {
  const std::string cases[] = {
      std::string(""),
      std::string("\0", 1),
      std::string("\0\1", 2),                          // request without anything
      std::string("\0\1file\0", 7),                    // no mode
      std::string("\0\1file\0octet", 11),              // unterminated mode
      std::string("\0\2f\0octet\0blksize\0", 18),      // option without value
      std::string("\0\1f\0octet\0blksize\0 512", 22),  // unterminated value
      std::string("\0\3\0", 3),                        // DATA without block
      std::string("\0\4\1", 3),                        // ACK without block
      std::string("\0\5\0", 3),                        // ERROR without code
      std::string("\0\6x", 3),                         // unterminated OACK option
      std::string("\0\7\0\1", 4),                      // unknown opcode
      std::string("\0\0\0\1", 4),
  };
  for (const auto& c : cases)
    EXPECT_TRUE(std::holds_alternative<Malformed>(Parse(B(c)))) << testing::PrintToString(c);
}

TEST(TftpNetascii, ConvertsBothWaysAcrossBlockEdges) {
  struct Case {
    std::string local, wire;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\r", std::string("\r\0", 2)},
      {"dos\r\n", std::string("dos\r\0\r\n", 7)},
      {"\n\n\r\r", std::string("\r\n\r\n\r\0\r\0", 8)},
  };
  for (const auto& c : cases) {
    const Bytes local = B(c.local), wire = B(c.wire);
    EXPECT_EQ(NetasciiEncoder::EncodedSize(local), wire.size());
    for (size_t chunk : {1, 2, 3, 512}) {
      // Encode into blocks of `chunk` bytes, feeding the input in pieces as well.
      NetasciiEncoder enc;
      Bytes encoded, block(chunk);
      size_t at = 0;
      for (;;) {
        const auto in =
            std::span<const uint8_t>(local).subspan(at, std::min(chunk, local.size() - at));
        const auto [used, made] = enc.Convert(in, block);
        at += used;
        encoded.insert(encoded.end(), block.begin(), block.begin() + long(made));
        if (made == 0 && at == local.size() && !enc.Pending()) break;
      }
      EXPECT_EQ(encoded, wire) << c.local << " chunk " << chunk;

      NetasciiDecoder dec;
      Bytes decoded;
      for (size_t i = 0; i < wire.size(); i += chunk)
        dec.Convert(std::span<const uint8_t>(wire).subspan(i, std::min(chunk, wire.size() - i)),
                    decoded);
      dec.Finish(decoded);
      EXPECT_EQ(decoded, local) << c.local << " chunk " << chunk;
    }
  }
  // A CR at the very end of a transfer is kept.
  NetasciiDecoder dec;
  Bytes out;
  dec.Convert(B("x\r"), out);
  dec.Finish(out);
  EXPECT_EQ(out, B("x\r"));
}

TEST(TftpOptions, ServerNegotiation) {
  struct Case {
    const char* what;
    std::vector<OptionValue> asked;
    bool ok;
    std::vector<OptionValue> oack;
    TransferOptions values;
  };
  Limits limits;
  limits.maxWindowSize = 64;
  limits.maxWindowBytes = 128 * 1024;
  const Case cases[] = {
      {"none", {}, true, {}, {}},
      {"unknown only", {{"foo", "1"}, {"utimeout", "5"}}, true, {}, {}},
      {"all, in request order",
       {{"tsize", "0"}, {"windowsize", "16"}, {"foo", "1"}, {"timeout", "3"}, {"blksize", "1468"}},
       true,
       {{"tsize", "1000"}, {"windowsize", "16"}, {"timeout", "3"}, {"blksize", "1468"}},
       {1468, 16, 3, 1000}},
      {"names ignore case, first one wins",
       {{"BlkSize", "1024"}, {"blksize", "2048"}},
       true,
       {{"blksize", "1024"}},
       {1024, 1, 0, {}}},
      {"blksize above the maximum is capped",
       {{"blksize", "70000"}},
       true,
       {{"blksize", "65464"}},
       {65464, 1, 0, {}}},
      {"windowsize above the limit is capped",
       {{"windowsize", "65535"}},
       true,
       {{"windowsize", "64"}},
       {512, 64, 0, {}}},
      {"big blocks get a smaller window",
       {{"blksize", "65464"}, {"windowsize", "16"}},
       true,
       {{"blksize", "65464"}, {"windowsize", "2"}},
       {65464, 2, 0, {}}},
      {"tsize value in a request is not checked",
       {{"tsize", "123"}},
       true,
       {{"tsize", "1000"}},
       {512, 1, 0, 1000}},
      {"timeout above the limit is left out, the rest stays",
       {{"timeout", "255"}, {"blksize", "1024"}},
       true,
       {{"blksize", "1024"}},
       {1024, 1, 0, {}}},
      {"timeout at the limit", {{"timeout", "5"}}, true, {{"timeout", "5"}}, {512, 1, 5, {}}},
      {"a timeout left out does not let a later one in",
       {{"timeout", "9"}, {"timeout", "2"}},
       true,
       {},
       {}},
      {"blksize 7", {{"blksize", "7"}}, false, {}, {}},
      {"blksize text", {{"blksize", "big"}}, false, {}, {}},
      {"blksize signed", {{"blksize", "+512"}}, false, {}, {}},
      {"timeout 0", {{"timeout", "0"}}, false, {}, {}},
      {"timeout 256", {{"timeout", "256"}}, false, {}, {}},
      {"windowsize 0", {{"windowsize", "0"}}, false, {}, {}},
      {"windowsize 65536", {{"windowsize", "65536"}}, false, {}, {}},
      {"tsize empty", {{"tsize", ""}}, false, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Option> asked;
    for (const auto& o : c.asked) asked.push_back({o.name, o.value});
    const Negotiation n = Negotiate(asked, limits, 1000);
    EXPECT_EQ(n.ok, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_FALSE(n.error.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(n.oack, c.oack) << c.what;
    EXPECT_EQ(n.values, c.values) << c.what;
  }
  // A size the server does not know is not acknowledged.
  const std::vector<Option> tsize = {{"tsize", "0"}, {"blksize", "1024"}};
  const Negotiation unknown = Negotiate(tsize, limits, std::nullopt);
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.oack, (std::vector<OptionValue>{{"blksize", "1024"}}));
  EXPECT_FALSE(unknown.values.tsize.has_value());
}

TEST(TftpOptions, ClientChecksTheOack) {
  OptionRequest asked;
  asked.blksize = 1024;
  asked.windowsize = 8;
  asked.timeout = 2;
  asked.tsize = true;
  EXPECT_EQ(ToOptionValues(asked),
            (std::vector<OptionValue>{
                {"blksize", "1024"}, {"windowsize", "8"}, {"timeout", "2"}, {"tsize", "0"}}));
  struct Case {
    std::vector<Option> oack;
    bool ok;
    TransferOptions values;
  } cases[] = {
      {{}, true, {}},
      {{{"blksize", "1024"}, {"windowsize", "8"}, {"timeout", "2"}, {"tsize", "77"}},
       true,
       {1024, 8, 2, 77}},
      {{{"WINDOWSIZE", "4"}}, true, {512, 4, 0, {}}},  // less than asked is the server's right
      {{{"blksize", "2048"}}, false, {}},              // more than asked
      {{{"blksize", "4"}}, false, {}},
      {{{"timeout", "3"}}, false, {}},  // a timeout is taken as it is or not at all
      {{{"tsize", "many"}}, false, {}},
      {{{"foo", "1"}}, false, {}},  // never asked for
  };
  for (const auto& c : cases) {
    TransferOptions got;
    std::string error;
    EXPECT_EQ(AcceptOack(c.oack, asked, got, error), c.ok) << "case " << (&c - cases);
    if (c.ok)
      EXPECT_EQ(got, c.values);
    else
      EXPECT_FALSE(error.empty());
  }
  // Options the client did not ask for are refused even when known.
  TransferOptions got;
  std::string error;
  const Option blksize[] = {{"blksize", "512"}};
  EXPECT_FALSE(AcceptOack(blksize, OptionRequest{}, got, error));
}

TEST(TftpCommand, RecordsInPieces) {
  const std::string longPath(300, 'p');
  const auto first = EncodeCommand(kServeFolder, "/srv/firmware");
  const auto second = EncodeCommand(0x04030201, longPath);
  EXPECT_EQ(first.size(), 264u);
  EXPECT_EQ((Bytes{first[0], first[1], first[2], first[3]}), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(second[4 + 259], 0);  // at most 259 characters, always terminated

  Bytes stream(2 * kCommandSize);
  std::copy(first.begin(), first.end(), stream.begin());
  std::copy(second.begin(), second.end(), stream.begin() + kCommandSize);
  for (size_t piece : {1, 7, 263, 264, 265, 1000}) {
    CommandReader reader;
    std::vector<Command> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      auto more = reader.Feed(
          std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)));
      got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), 2u) << piece;
    EXPECT_EQ(got[0].code, 2u);
    EXPECT_EQ(got[0].path, "/srv/firmware");
    EXPECT_EQ(got[1].code, 0x04030201u);
    EXPECT_EQ(got[1].path, longPath.substr(0, 259));
    EXPECT_EQ(reader.Pending(), 0u);
  }
  CommandReader reader;
  EXPECT_TRUE(reader.Feed(std::span<const uint8_t>(first).first(100)).empty());
  EXPECT_EQ(reader.Pending(), 100u);
}

}  // namespace
