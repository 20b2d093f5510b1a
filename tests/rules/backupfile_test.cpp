// The configuration backup file: both variants written and read back, files as the Windows tool
// writes them, and refusal of a damaged file at its first bad key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qhcrules/backupfile.h"
#include "qhcrules/codepage.h"

namespace {

using namespace qhc::rules;

// Copies the record's raw bytes, any padding included, so one comparison covers all its fields.
// That works only for plain records without pointers, and only if both sides started zeroed, as
// the fixtures below do with {}.
template <class T>
std::vector<u8> BytesOf(const T& record) {
  const u8* p = reinterpret_cast<const u8*>(&record);
  return {p, p + sizeof record};
}

TQH250NetParam Net() {
  TQH250NetParam n{};
  n.MqttPort = 1883;
  // The low byte is the first group, so the file shows 10.168.1.192. The suffix in 192u matters:
  // 192 << 24 does not fit a signed int.
  n.dwIP = 10 | 168 << 8 | 1 << 16 | 192u << 24;  // 10.1.168.192 as written below
  n.dwSubMask = 255 | 255 << 8 | 255 << 16;
  n.dwGateway = 10 | 168 << 8 | 1 << 16 | 1u << 24;
  n.dwMqttIP = 0;
  return n;
}

// Every field the new variant stores holds a value of its own, at the ends of its range where
// there is one; what the file does not store is 0, as a read gives it.
BackupContent NewContent() {
  BackupContent c;
  c.time = "2024/03/09 07:05:01";
  c.model = "QH250";
  c.net = Net();
  for (u32 m = 0; m < 3; ++m) {
    TQH250SigleMode& mode = c.modes[m];
    mode.Mode = m;
    for (int i = 0; i < 2; ++i) {
      TQH250FuncMod& f = mode.FuncMod[i];
      // Runs from 0 to 5 over the three modes and their two blocks, so a block stored under the
      // wrong mode or index shows up as a different number.
      const u8 seed = static_cast<u8>(m * 2 + i);
      f.AcFlag = 1;
      f.AcDelay = 180;
      f.SwFlag = static_cast<u8>(2 * i);  // devices keep flags other than 1
      f.SwDelay = seed;
      f.UartFlag = 1;
      f.UartDelay = static_cast<u8>(100 + seed);
      for (int p = 0; p < 3; ++p) {
        TQH250UartModParam& u = f.UartModParam[p];
        // Port 1 is switched off but still gets a delay and data, because the file has to carry
        // the settings of a disabled port too.
        u.UartFlag = p != 1;
        u.UartDelay = static_cast<u8>(p * 60);
        // Port 0 sends 36 bytes, the most the reader accepts, and the other ports send 1 + seed
        // and 2 + seed. Reply lengths are 0, 3 and 6, so an empty byte string is covered as well.
        u.UartSndLen = p == 0 ? 36 : static_cast<u8>(p + seed);
        u.UartRevLen = static_cast<u8>(p * 3);
        // The sum wraps at 256: on port 0 byte 15 is FF, byte 16 is 00 and byte 35 is 13. The
        // layout test below relies on these values.
        for (int k = 0; k < u.UartSndLen; ++k) u.UartSndDat[k] = static_cast<u8>(0xF0 + k + p);
        for (int k = 0; k < u.UartRevLen; ++k) u.UartRevDat[k] = static_cast<u8>(k * 17);
        f.UartExcOrd[p] = static_cast<u8>(3 - p);
      }
      f.IrSend = 1;
      f.IrSendDelay = 7;
      f.IrExcOrd[0] = 2;
      f.IrExcOrd[1] = 0;
      // The initialiser runs flag, index, delay, while the file lists flag, delay, index. Here
      // that means index 9 and delay 180, both the top of their ranges.
      f.IrModParam[0] = {1, 9, 180, 0};
      f.IrModParam[1] = {1, static_cast<u8>(seed), 3, 0};
    }
  }
  c.radio.RfFlag = 1;
  // The first byte of a row is its flag and the other four are the id. The second row has leading
  // zeros, which must survive as 00000001; rows not given here stay zero and are still written.
  const u8 ids[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES] = {
      {1, 0xA1, 0xB2, 0xC3, 0xD4}, {0, 0x00, 0x00, 0x00, 0x01}, {1, 0xFF, 0xFF, 0xFF, 0xFF}};
  std::memcpy(c.radio.RfID, ids, sizeof ids);
  const u32 bauds[] = {300, 9600, 115200};
  for (int p = 0; p < 3; ++p) {
    // The values are, in order, Parity, Date, Stop, Protocl and Baud. Port 2 therefore has parity
    // 24, protocol 1 and 115200 baud, which the layout test looks up by key.
    c.uart.UartSetParam[p] = {p == 2 ? 24u : 8u, 0x30000, p == 1 ? 256u : 0u, p == 2 ? 1u : 0u,
                              bauds[p]};
  }
  for (int s = 0; s < QHC_IR_SLOTS; ++s) {
    c.infrared.ir_instruct[s].IrIndex = static_cast<u8>(s);
  }
  // Slot names and numbers go into the file but are not read back, so this name matters to the
  // written text alone.
  std::strcpy(c.infrared.ir_instruct[3].ir_name, "TV");
  return c;
}

// Smallest content for the old variant. The second record has its flag off but a delay of 9, so a
// writer that dropped the delay of a disabled entry would be noticed. Only record 0 gets radio
// ids, as the old file has keys for no others.
BackupContent OldContent() {
  BackupContent c;
  c.time = "2019/01/02 03:04:05";
  c.model = "QH250";
  c.net = Net();
  c.oldTable.FuncMod[0].AcFlag = 1;
  c.oldTable.FuncMod[0].AcDelay = 180;
  c.oldTable.FuncMod[1].AcFlag = 0;
  c.oldTable.FuncMod[1].AcDelay = 9;
  c.oldTable.FuncMod[0].RfFlag = 1;
  const u8 ids[2][QHC_RADIO_ID_BYTES] = {{1, 0x12, 0x34, 0xAB, 0xCD}, {0, 0, 0, 0, 0x0E}};
  std::memcpy(c.oldTable.FuncMod[0].RfID, ids, sizeof ids);
  return c;
}

// The file as bytes on disk and read again, as an import sees an export.
CPrivateProfile Exported(const BackupContent& content, BackupVariant variant) {
  CPrivateProfile ini;
  // EXPECT rather than ASSERT, since an ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(WriteBackup(ini, content, variant));
  return CPrivateProfile::FromBytes(ini.Encode());
}

// Lines of a file's text and the (section, key) -> value map a plain reader makes of them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each pass takes the text up to the next CRLF and steps over both characters. A lone LF does
  // not split, so it would stay inside a line and spoil the comparison with the expected one.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends in CRLF";
  return lines;
}

// Compares what a new-variant file restores. The old table is left out, and the infrared slots are
// expected to be all zero even though the writer stored them.
void ExpectSameNewContent(const BackupContent& read, const BackupContent& written) {
  EXPECT_EQ(read.time, written.time);
  EXPECT_EQ(read.model, written.model);
  EXPECT_EQ(BytesOf(read.net), BytesOf(written.net));
  for (int m = 0; m < 3; ++m) EXPECT_EQ(BytesOf(read.modes[m]), BytesOf(written.modes[m])) << m;
  EXPECT_EQ(BytesOf(read.radio), BytesOf(written.radio));
  EXPECT_EQ(BytesOf(read.uart), BytesOf(written.uart));
  EXPECT_EQ(BytesOf(read.infrared), BytesOf(TIrinstruct{}));  // not restored
}

// The old variant is compared by its network record and whole old table. Bytes the old file has no
// key for are 0 in the fixture, and the comparison requires 0 from the reader too.
TEST(BackupFile, BothVariantsReadBackWhatWasWritten) {
  const BackupContent fresh = NewContent();
  const BackupReading n = ReadBackup(Exported(fresh, BackupVariant::kNew), BackupVariant::kNew);
  EXPECT_EQ(n.error, "");
  ExpectSameNewContent(n.content, fresh);

  const BackupContent old = OldContent();
  const BackupReading o = ReadBackup(Exported(old, BackupVariant::kOld), BackupVariant::kOld);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(BytesOf(o.content.net), BytesOf(old.net));
  EXPECT_EQ(BytesOf(o.content.oldTable), BytesOf(old.oldTable));
  EXPECT_EQ(o.content.model, "QH250");
}

// Serial settings are the device's, not the page's: a port never set up (every value 0), a rate
// like 14400 or any other number go into the file and come back as they are.
TEST(BackupFile, SerialValuesOutsideThePagesListsReadBackAsTheDeviceReportedThem) {
  BackupContent c = NewContent();
  c.uart.UartSetParam[0] = {0, 0, 0, 0, 0};
  c.uart.UartSetParam[1] = {0, 0x30000, 0, 0, 14400};
  // The rate is the largest 32-bit value, which a signed conversion would lose. None of these five
  // numbers may be rounded to a known setting.
  c.uart.UartSetParam[2] = {16, 0x40000, 512, 3, 4294967295u};
  const BackupReading r = ReadBackup(Exported(c, BackupVariant::kNew), BackupVariant::kNew);
  EXPECT_EQ(r.error, "");
  ExpectSameNewContent(r.content, c);
}

TEST(BackupFile, OldTableKeepsTheDeviceBytesTheFileDoesNotHold) {
  TQH250WorkMode device;
  // 0x5A occurs nowhere among the stored bytes of the old content, so a byte wrongly kept and a
  // byte wrongly overwritten both show.
  std::memset(&device, 0x5A, sizeof device);
  const TQH250WorkMode file = OldContent().oldTable;
  const TQH250WorkMode sent = KeepUnstoredOldFields(device, file);
  const std::vector<u8> bytes = BytesOf(sent);
  // Stored: record 0 bytes 0, 1, 212..237 and record 1 bytes 0, 1 (table offsets 238, 239).
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Offsets 212 to 237 are the radio flag and five ids of five bytes, 1 + 25 = 26 bytes. The
    // second record starts at 238 and gives only its first two bytes; its own radio part must stay
    // the device's.
    const bool stored = at <= 1 || (at >= 212 && at < 238) || at == 238 || at == 239;
    EXPECT_EQ(bytes[at], stored ? BytesOf(file)[at] : 0x5A) << at;
  }
}

TEST(BackupFile, OldVariantFileIsExactlyTheWindowsToolsLayout) {
  CPrivateProfile ini;
  ASSERT_TRUE(WriteBackup(ini, OldContent(), BackupVariant::kOld));
  // Going through Encode and Decode tests the bytes that reach the disk, not the object's state in
  // memory.
  const std::string text = CPrivateProfile::Decode(ini.Encode());
  // The order is part of the layout: both Ac pairs come before the radio keys of record 0. "[1-4]"
  // is literally in the key name, and its value is the four id bytes as eight upper-case hex
  // digits without blanks.
  const std::vector<std::string> expected = {
      "[CONFIGINFO]", "TIME=2019/01/02 03:04:05", "MODEL=QH250",
      "[TQH250NetParam]", "dwIP=10.168.1.192", "dwSubMask=255.255.255.0",
      "dwGateway=10.168.1.1", "dwMqttIP=0.0.0.0", "MqttPort=1883",
      "[TQH250WorkMode]", "FuncMod[0].AcFlag=1", "FuncMod[0].AcDelay=180",
      "FuncMod[1].AcFlag=0", "FuncMod[1].AcDelay=9", "FuncMod[0].RfFlag=1",
      "FuncMod[0].RfID[0][0]=1", "FuncMod[0].RfID[0][1-4]=1234ABCD",
      "FuncMod[0].RfID[1][0]=0", "FuncMod[0].RfID[1][1-4]=0000000E",
      "FuncMod[0].RfID[2][0]=0", "FuncMod[0].RfID[2][1-4]=00000000",
      "FuncMod[0].RfID[3][0]=0", "FuncMod[0].RfID[3][1-4]=00000000",
      "FuncMod[0].RfID[4][0]=0", "FuncMod[0].RfID[4][1-4]=00000000"};
  EXPECT_EQ(Lines(text), expected);
}

// Splits the text by hand instead of calling ReadBackup. A mistake shared by writer and reader
// would pass the round trip above but fails here.
TEST(BackupFile, NewVariantReadByAPlainParserGivesTheKeysAndValues) {
  CPrivateProfile ini;
  ASSERT_TRUE(WriteBackup(ini, NewContent(), BackupVariant::kNew));
  std::vector<std::string> sections;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> keys;
  for (const std::string& line : Lines(CPrivateProfile::Decode(ini.Encode()))) {
    if (line.front() == '[') {
      sections.push_back(line.substr(1, line.size() - 2));
      continue;
    }
    // The first '=' ends the key, so a value may contain more of them.
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    // Pairs in a vector keep the file's order and any repeated key, both of which a map would
    // hide. A section header has to come before the first key.
    keys[sections.back()].emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"CONFIGINFO", "TQH250NetParam",
                                                "TQH250SigleMode0", "TQH250SigleMode1",
                                                "TQH250SigleMode2", "TQH250RadioSet",
                                                "TQH250UartSet", "TIrinstruct"}));
  // Per FuncMod: 6 own keys, 3 ports of 6, 3 orders, 2 infrared, 2 emitters of 3, 2 orders.
  for (const char* s : {"TQH250SigleMode0", "TQH250SigleMode1", "TQH250SigleMode2"}) {
    // 37 keys for a block, 74 for a mode. A new stored field changes this sum and shifts the head
    // and tail slices checked below.
    EXPECT_EQ(keys[s].size(), 2u * (6 + 18 + 3 + 2 + 6 + 2)) << s;
  }
  // One flag plus two keys for each of five ids gives 11. The serial section has 5 keys for 3
  // ports, the infrared one 9 keys for 10 slots.
  EXPECT_EQ(keys["TQH250RadioSet"].size(), 11u);
  EXPECT_EQ(keys["TQH250UartSet"].size(), 15u);
  EXPECT_EQ(keys["TIrinstruct"].size(), 90u);

  const auto& mode1 = keys["TQH250SigleMode1"];
  const std::vector<std::pair<std::string, std::string>> mode1Head = {
      {"FuncMod[0].AcFlag", "1"}, {"FuncMod[0].AcDelay", "180"}, {"FuncMod[0].SwFlag", "0"},
      {"FuncMod[0].SwDelay", "2"}, {"FuncMod[0].UartFlag", "1"}, {"FuncMod[0].UartDelay", "102"},
      {"FuncMod[0].UartModParam[0].UartFlag", "1"},
      {"FuncMod[0].UartModParam[0].UartDelay", "0"},
      {"FuncMod[0].UartModParam[0].UartSndLen", "36"}};
  EXPECT_EQ(std::vector(mode1.begin(), mode1.begin() + 9), mode1Head);
  // The seed of mode 1, block 1 is 1 * 2 + 1 = 3, hence IrIndex 3 in the second emitter. The byte
  // string keeps the blank after its last byte.
  const std::vector<std::pair<std::string, std::string>> mode1Tail = {
      {"FuncMod[1].UartModParam[2].UartRevDat", "00 11 22 33 44 55 "},
      {"FuncMod[1].UartExcOrd[0]", "3"}, {"FuncMod[1].UartExcOrd[1]", "2"},
      {"FuncMod[1].UartExcOrd[2]", "1"}, {"FuncMod[1].IrSend", "1"},
      {"FuncMod[1].IrSendDelay", "7"}, {"FuncMod[1].IrModParam[0].IrFlag", "1"},
      {"FuncMod[1].IrModParam[0].IrDelay", "180"}, {"FuncMod[1].IrModParam[0].IrIndex", "9"},
      {"FuncMod[1].IrModParam[1].IrFlag", "1"}, {"FuncMod[1].IrModParam[1].IrDelay", "3"},
      {"FuncMod[1].IrModParam[1].IrIndex", "3"}, {"FuncMod[1].IrExcOrd[0]", "2"},
      {"FuncMod[1].IrExcOrd[1]", "0"}};
  EXPECT_EQ(std::vector(mode1.end() - 14, mode1.end()), mode1Tail);

  // The 36-byte string: "%02X " each, 108 characters, written bare.
  const auto& mode0 = keys["TQH250SigleMode0"];
  const auto snd = std::find_if(mode0.begin(), mode0.end(), [](const auto& kv) {
    return kv.first == "FuncMod[1].UartModParam[0].UartSndDat";
  });
  ASSERT_NE(snd, mode0.end());
  EXPECT_EQ(snd->second.size(), 108u);
  EXPECT_EQ(snd->second.substr(0, 12), "F0 F1 F2 F3 ");
  // 96 characters are 32 bytes, so this is the tail from byte 32 on: F0 + 32 wraps to 10.
  EXPECT_EQ(snd->second.substr(96), "10 11 12 13 ");

  const std::vector<std::pair<std::string, std::string>> radio = {
      {"tQH250RadioSet.RfFlag", "1"},          {"tQH250RadioSet.RfID[0][0]", "1"},
      {"tQH250RadioSet.RfID[0][1-4]", "A1B2C3D4"}, {"tQH250RadioSet.RfID[1][0]", "0"},
      {"tQH250RadioSet.RfID[1][1-4]", "00000001"}};
  EXPECT_EQ(std::vector(keys["TQH250RadioSet"].begin(), keys["TQH250RadioSet"].begin() + 5),
            radio);
  const std::vector<std::pair<std::string, std::string>> uart = {
      {"tQH250UartSet.UartSetParam[2].Baud", "115200"},
      {"tQH250UartSet.UartSetParam[2].Date", "196608"},
      {"tQH250UartSet.UartSetParam[2].Parity", "24"},
      {"tQH250UartSet.UartSetParam[2].Protocl", "1"},
      {"tQH250UartSet.UartSetParam[2].Stop", "0"}};
  // The last five keys belong to port 2. They are decimal, so 0x30000 appears as 196608.
  EXPECT_EQ(std::vector(keys["TQH250UartSet"].end() - 5, keys["TQH250UartSet"].end()), uart);
  const std::vector<std::pair<std::string, std::string>> ir3 = {
      {"tIrinstruct.ir_instruct[3].Ir1Open", "0"}, {"tIrinstruct.ir_instruct[3].Ir2Open", "0"},
      {"tIrinstruct.ir_instruct[3].IrIndex", "3"}, {"tIrinstruct.ir_instruct[3].IrSave", "0"},
      {"tIrinstruct.ir_instruct[3].Irsend", "0"}, {"tIrinstruct.ir_instruct[3].Irstudy", "0"},
      {"tIrinstruct.ir_instruct[3].IrStudyEnd", "0"},
      {"tIrinstruct.ir_instruct[3].IrStudytimeout", "0"},
      {"tIrinstruct.ir_instruct[3].ir_name", "TV"}};
  // With nine keys to a slot, slot 3 covers positions 27 to 35.
  EXPECT_EQ(std::vector(keys["TIrinstruct"].begin() + 27, keys["TIrinstruct"].begin() + 36), ir3);
}

// The header is written before the address is checked, so a failed write leaves text behind.
// Callers have to go by the return value, not by whether the profile is empty.
TEST(BackupFile, NeverReadNetworkSettingsWriteOnlyTheHeader) {
  BackupContent content = NewContent();
  // The other network fields stay filled in: a zero dwIP alone is enough to stop the export.
  content.net.dwIP = 0;
  CPrivateProfile ini;
  EXPECT_FALSE(WriteBackup(ini, content, BackupVariant::kNew));
  EXPECT_EQ(Lines(CPrivateProfile::Decode(ini.Encode())),
            (std::vector<std::string>{"[CONFIGINFO]", "TIME=2024/03/09 07:05:01",
                                      "MODEL=QH250"}));
}

// What the Windows tool writes: its own code page with CRLF, or UTF-16LE with a BOM when the
// file already was; also a UTF-8 file with LF lines from an editor.
TEST(BackupFile, FilesOfEveryAcceptedEncodingReadTheSame) {
  // Plain ASCII would be the same bytes in GBK and UTF-8, so the model gets characters that differ
  // between them.
  BackupContent content = NewContent();
  content.model = "QH250\xE6\x8E\xA7\xE5\x88\xB6";  // "QH250控制"
  CPrivateProfile ini;
  ASSERT_TRUE(WriteBackup(ini, content, BackupVariant::kNew));
  const std::string text = CPrivateProfile::Decode(ini.Encode());
  std::string lf;
  for (const char c : text) {
    if (c != '\r') lf += c;
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The GBK bytes carry no mark, so the encoding has to be told from the content. The other two
  // get their marks by hand here, in front of the converted text.
  const Case cases[] = {
      {"gbk crlf", ConvertText("GBK", "UTF-8", text, "?")},
      {"utf16le bom crlf", "\xFF\xFE" + ConvertText("UTF-16LE", "UTF-8", text, "?")},
      {"utf8 bom lf", "\xEF\xBB\xBF" + lf},
  };
  ASSERT_NE(cases[0].bytes, text);  // the model really is in GBK there
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CPrivateProfile file = CPrivateProfile::FromBytes(c.bytes);
    // The model comes back as UTF-8 whatever the file's encoding was, which is why one expected
    // value serves all three.
    EXPECT_EQ(BackupModel(file), content.model);
    const BackupReading r = ReadBackup(file, BackupVariant::kNew);
    EXPECT_EQ(r.error, "");
    ExpectSameNewContent(r.content, content);
  }
}

TEST(BackupFile, LowerCaseRadioIdReadsAsTheBytesItNames) {
  for (const BackupVariant variant : {BackupVariant::kOld, BackupVariant::kNew}) {
    const bool old = variant == BackupVariant::kOld;
    CPrivateProfile ini = Exported(old ? OldContent() : NewContent(), variant);
    ASSERT_TRUE(ini.SetString(old ? "TQH250WorkMode" : "TQH250RadioSet",
                              old ? "FuncMod[0].RfID[2][1-4]" : "tQH250RadioSet.RfID[2][1-4]",
                              "a1b2c3Df"));
    const BackupReading r = ReadBackup(ini, variant);
    ASSERT_EQ(r.error, "");
    // Points into r, so it may be used only while r exists. Byte 0 is the flag, so the id itself
    // is bytes 1 to 4.
    const u8* id = old ? r.content.oldTable.FuncMod[0].RfID[2] : r.content.radio.RfID[2];
    EXPECT_EQ(std::vector<u8>(id + 1, id + 5), (std::vector<u8>{0xA1, 0xB2, 0xC3, 0xDF}));
  }
}

// Each case spoils one key of a good file and expects the kind of fault, the section and the key.
// A section that is gone is reported at its first key.
TEST(BackupFile, DamagedFilesAreRefusedAtTheirFirstBadKey) {
  struct Case {
    BackupVariant variant;
    const char* section;
    const char* key;
    const char* value;  // nullptr: the section is dropped
    BackupFault fault;
  };
  const auto kNew = BackupVariant::kNew;
  const auto kOld = BackupVariant::kOld;
  const char* mode = "TQH250SigleMode1";
  // A number outside its range, -1 included, is kOutOfRange; text that is no number, empty text
  // included, is kNotNumber. Delays end at 180 and byte strings at 36. An id needs exactly eight
  // hex digits. An empty dwIP is a bad address, not a missing key.
  const Case cases[] = {
      {kNew, "TQH250NetParam", "dwIP", nullptr, BackupFault::kMissing},
      {kOld, "TQH250NetParam", "dwIP", nullptr, BackupFault::kMissing},
      {kNew, "TQH250NetParam", "dwIP", "0.0.0.0", BackupFault::kBadAddress},
      {kOld, "TQH250NetParam", "dwIP", "", BackupFault::kBadAddress},
      {kNew, "TQH250NetParam", "dwIP", "192.168.1", BackupFault::kBadAddress},
      {kNew, "TQH250NetParam", "dwSubMask", "255.255.256.0", BackupFault::kBadAddress},
      {kNew, "TQH250NetParam", "dwMqttIP", "mqtt.local", BackupFault::kBadAddress},
      {kNew, "TQH250NetParam", "MqttPort", "65536", BackupFault::kOutOfRange},
      {kNew, "TQH250NetParam", "MqttPort", "1883x", BackupFault::kNotNumber},
      {kNew, mode, "FuncMod[0].AcFlag", "256", BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[0].SwDelay", "181", BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[1].UartDelay", "-1", BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[1].UartDelay", "", BackupFault::kNotNumber},
      {kNew, mode, "FuncMod[1].UartModParam[2].UartSndLen", "37", BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[1].UartModParam[0].UartSndDat", "00 GG", BackupFault::kNotNumber},
      // Longer than the field, or other than its length says.
      {kNew, mode, "FuncMod[1].UartModParam[0].UartRevDat", "00 11 22 33 44 55 66 77 88 99 00 "
       "11 22 33 44 55 66 77 88 99 00 11 22 33 44 55 66 77 88 99 00 11 22 33 44 55 66",
       BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[1].UartModParam[2].UartRevDat", "00 11", BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[0].UartModParam[1].UartRevDat", "00 11 22 33",
       BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[0].UartExcOrd[2]", "4", BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[0].IrExcOrd[1]", "3", BackupFault::kOutOfRange},
      {kNew, mode, "FuncMod[1].IrModParam[1].IrIndex", "10", BackupFault::kOutOfRange},
      {kNew, "TQH250SigleMode2", "FuncMod[0].AcFlag", nullptr, BackupFault::kMissing},
      {kNew, "TQH250RadioSet", "tQH250RadioSet.RfID[3][1-4]", "1234567", BackupFault::kNotNumber},
      {kNew, "TQH250RadioSet", "tQH250RadioSet.RfID[3][1-4]", "1234567Z",
       BackupFault::kNotNumber},
      {kNew, "TQH250RadioSet", "tQH250RadioSet.RfID[4][0]", "256", BackupFault::kOutOfRange},
      {kNew, "TQH250UartSet", "tQH250UartSet.UartSetParam[1].Baud", "96OO",
       BackupFault::kNotNumber},
      {kNew, "TQH250UartSet", "tQH250UartSet.UartSetParam[1].Date", "", BackupFault::kNotNumber},
      {kNew, "TQH250UartSet", "tQH250UartSet.UartSetParam[2].Stop", "-1", BackupFault::kOutOfRange},
      {kOld, "TQH250WorkMode", "FuncMod[1].AcDelay", "200", BackupFault::kOutOfRange},
      {kOld, "TQH250WorkMode", "FuncMod[0].RfID[4][1-4]", "XYZ12345", BackupFault::kNotNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.key + " " + (c.value ? c.value : "(gone)"));
    const bool old = c.variant == BackupVariant::kOld;
    CPrivateProfile ini;
    // A fresh file for each case, so damage does not carry over from the one before.
    ASSERT_TRUE(WriteBackup(ini, old ? OldContent() : NewContent(), c.variant));
    // A bad last key, which must not hide the first one.
    ASSERT_TRUE(old ? ini.SetString("TQH250WorkMode", "FuncMod[0].RfID[4][1-4]", "zz")
                    : ini.SetString("TQH250UartSet", "tQH250UartSet.UartSetParam[2].Stop", "x"));
    std::string text = CPrivateProfile::Decode(ini.Encode());
    if (c.value) {
      // Set after the late bad key, so a case aimed at that same key replaces it: Stop then holds
      // -1, not x, and the fault is kOutOfRange.
      ASSERT_TRUE(ini.SetString(c.section, c.key, c.value));
      text = CPrivateProfile::Decode(ini.Encode());
    } else {
      // The whole section goes, header and keys.
      const size_t at = text.find(std::string("[") + c.section + "]");
      ASSERT_NE(at, std::string::npos);
      // Key names start with a letter, so a '[' right after a line end can only open the next
      // section. Adding 2 removes that line end and leaves the bracket; without a next section
      // everything to the end goes.
      const size_t next = text.find("\r\n[", at + 1);
      text.erase(at, next == std::string::npos ? std::string::npos : next + 2 - at);
    }
    // Decode gave UTF-8, so the matching mark is put in front before the text is read as bytes
    // again.
    const BackupReading r =
        ReadBackup(CPrivateProfile::FromBytes("\xEF\xBB\xBF" + text), c.variant);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.section, c.section);
    EXPECT_EQ(r.key, c.key);
    EXPECT_NE(r.error.find(std::string("[") + c.section + "] " + c.key), std::string::npos)
        << r.error;
    EXPECT_EQ(r.content.net.dwIP, 0u);  // nothing of a refused file is left to send
    // The model outlives the refusal, so it can still be named when the file is turned down.
    EXPECT_EQ(r.content.model, "QH250");
  }
}

TEST(BackupFile, TimeAndFileNameOfTheExport) {
  // tm counts years from 1900 and months from 0, so month 0 must print as 01. One-digit parts are
  // padded to two, and the file name carries only the date, so exports of one day share a name.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 8;
  t.tm_sec = 7;
  EXPECT_EQ(BackupTimeText(t), "2024/01/05 09:08:07");
  EXPECT_EQ(BackupFileName(t), "Config20240105");
}

}  // namespace
