// JSON form of the device structures: exact round trips for every structure, the golden text of
// the special forms (addresses, radio IDs, device texts), and the refusal of bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qhccli/json_map.h"
#include "qhccli/render.h"
#include "qhccli/workmode_report.h"

namespace {

using qhc::cli::FromJson;
using qhc::cli::Json;
using qhc::cli::ToJson;

template <class T>
std::vector<u8> Bytes(const T& v) {
  const u8* p = reinterpret_cast<const u8*>(&v);
  return std::vector<u8>(p, p + sizeof v);
}

template <size_t N>
void SetText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, strnlen(text, N - 1));
}

// ---- valid records whose neighbouring bytes differ ----------------------------------------------
// Every byte starts from a pattern; fields with a range or value set get an allowed value, texts
// get text with zeros after it (bytes behind the NUL are not part of a text).

void Fix(TQhcMsgHead&) {}
void Fix(TQH250NetParam&) {}
void Fix(TQH250Power&) {}
void Fix(TQH250LoginInfo& v) {
  SetText(v.UserName, "admin");
  SetText(v.Password, "21232f297a57a5a743894a0e4a801fc3");
}
void Fix(TQH250BrdInfo& v) { SetText(v.SoftVersion, "V5.3.0.2.0.20200815"); }
void Fix(TQH250UpdateInfo& v) {
  SetText(v.TargetName, "lpc1837_app");
  SetText(v.FileName, "qh250.bin");
}
void Fix(TQH250UpdateNotify& v) { SetText(v.Version, "V5.3.1.0.0.20210101"); }
void Fix(TQH250UartModParam& v) {
  v.UartFlag = 1;
  v.UartSndLen = 36;
  v.UartRevLen = 7;
  v.UartDelay = 180;
}
void Fix(TQH250IrModParam& v) {
  v.IrFlag = 1;
  v.IrIndex = 9;
  v.IrDelay = 3;
}
void Fix(TQH250FuncMod& v) {
  v.AcFlag = 1;
  v.AcDelay = 180;
  v.SwFlag = 1;
  v.SwDelay = 2;
  v.UartFlag = 1;
  v.UartDelay = 17;
  v.UartExcOrd[0] = 3, v.UartExcOrd[1] = 1, v.UartExcOrd[2] = 2;
  v.IrSend = 1;
  v.IrSendDelay = 9;
  v.IrExcOrd[0] = 2, v.IrExcOrd[1] = 1;
  for (auto& p : v.UartModParam) Fix(p);
  for (auto& p : v.IrModParam) Fix(p);
}
void Fix(TQH250SigleMode& v) {
  v.Mode = 2;
  v.CurrMod = 1;
  for (auto& f : v.FuncMod) Fix(f);
}
void FixIds(u8 (&ids)[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES]) {
  for (int k = 0; k < QHC_RADIO_IDS; ++k) ids[k][0] = u8(k % 2);
}
void Fix(TQH250OldFuncMod& v) {
  v.AcFlag = 1;
  v.RfFlag = 1;
  FixIds(v.RfID);
}
void Fix(TQH250WorkMode& v) {
  for (auto& r : v.FuncMod) Fix(r);
}
void Fix(TQH250RadioSet& v) {
  v.RfFlag = 1;
  FixIds(v.RfID);
}
void Fix(TQH250UartSetParam& v) {
  v.Parity = 24;
  v.Date = 0x30000;
  v.Stop = 256;
  v.Baud = 43000;
}
void Fix(TQH250UartSet& v) {
  for (auto& p : v.UartSetParam) Fix(p);
}
void Fix(TIrinstructItem& v) {
  v.IrIndex = 7;
  SetText(v.ir_name, "TV on");
}
void Fix(TIrinstruct& v) {
  for (auto& i : v.ir_instruct) Fix(i);
}

template <class T>
T Valid() {
  T v;
  u8* p = reinterpret_cast<u8*>(&v);
  for (size_t i = 0; i < sizeof v; ++i) p[i] = u8(0x11 + 3 * i);
  Fix(v);
  return v;
}

template <class T>
class JsonRoundTrip : public ::testing::Test {};

using Mapped = ::testing::Types<TQhcMsgHead, TQH250LoginInfo, TQH250BrdInfo, TQH250NetParam,
                                TQH250UartModParam, TQH250IrModParam, TQH250FuncMod, TQH250SigleMode,
                                TQH250OldFuncMod, TQH250WorkMode, TQH250RadioSet, TQH250UartSetParam,
                                TQH250UartSet, TIrinstructItem, TIrinstruct, TQH250UpdateInfo,
                                TQH250UpdateNotify, TQH250Power>;
TYPED_TEST_SUITE(JsonRoundTrip, Mapped);

// Every byte of the record goes out and comes back to its place, whatever was there before, and
// through the printed form as well.
TYPED_TEST(JsonRoundTrip, EveryByteComesBack) {
  const TypeParam original = Valid<TypeParam>();
  const Json json = ToJson(original);
  for (const int fill : {0x00, 0xEE}) {
    TypeParam back;
    std::memset(&back, fill, sizeof back);
    std::string error;
    ASSERT_TRUE(FromJson(json, back, &error)) << error;
    EXPECT_EQ(Bytes(back), Bytes(original)) << "over bytes " << fill;
  }
  TypeParam printed{};
  std::string error;
  ASSERT_TRUE(FromJson(Json::parse(qhc::cli::DumpJson(json)), printed, &error)) << error;
  EXPECT_EQ(Bytes(printed), Bytes(original));
}

// ---- the special forms ---------------------------------------------------------------------------

TEST(JsonForm, AddressesAreDottedTextInSocketAddressForm) {
  TQH250NetParam net{};
  net.wReserved = 0x1234;
  net.MqttPort = 1883;
  net.dwIP = 192u | 168u << 8 | 1u << 16 | 2u << 24;  // 192.168.1.2: a + b·2^8 + c·2^16 + d·2^24
  net.dwSubMask = qhc::AddrFromText("255.255.255.0");
  net.dwGateway = qhc::AddrFromText("192.168.1.1");
  net.dwMqttIP = 0;
  EXPECT_EQ(ToJson(net).dump(),
            R"({"wReserved":4660,"MqttPort":1883,"dwIP":"192.168.1.2","dwSubMask":"255.255.255.0",)"
            R"("dwGateway":"192.168.1.1","dwMqttIP":"0.0.0.0"})");
}

TEST(JsonForm, RadioIdsAreOpenFlagAndEightHexDigits) {
  TQH250RadioSet radio{};
  radio.RfFlag = 1;
  const u8 first[5] = {1, 0xAB, 0xCD, 0xEF, 0x12};
  std::memcpy(radio.RfID[0], first, 5);
  EXPECT_EQ(ToJson(radio).dump(),
            R"({"RfFlag":1,"Reserved":[0,0],"RfID":[{"Open":1,"ID":"ABCDEF12"},{"Open":0,"ID":"00000000"},)"
            R"({"Open":0,"ID":"00000000"},{"Open":0,"ID":"00000000"},{"Open":0,"ID":"00000000"}]})");

  // Lower-case digits are read as well; entries left out become empty.
  std::string error;
  ASSERT_TRUE(FromJson(Json::parse(R"({"RfID":[{"Open":0,"ID":"0a0b0c0d"}]})"), radio, &error)) << error;
  const u8 expected[5] = {0, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(std::memcmp(radio.RfID[0], expected, 5), 0);
  const u8 empty[4][5] = {};
  EXPECT_EQ(std::memcmp(radio.RfID[1], empty, sizeof empty), 0);
  EXPECT_EQ(radio.RfFlag, 1);
}

TEST(JsonForm, DeviceTextsAreGbkOnTheDeviceSide) {
  TIrinstructItem item{};
  std::string error;
  ASSERT_TRUE(FromJson(Json::parse(R"({"ir_name":"空调开"})"), item, &error)) << error;
  const char gbk[] = "\xBF\xD5\xB5\xF7\xBF\xAA";  // 空调开
  EXPECT_STREQ(item.ir_name, gbk);
  EXPECT_EQ(ToJson(item)["ir_name"], "空调开");

  // Bytes that are no GBK character are shown as U+FFFD, not passed on as broken UTF-8.
  SetText(item.ir_name, "A\xFF" "B");
  EXPECT_EQ(ToJson(item)["ir_name"], "A\xEF\xBF\xBD" "B");
}

TEST(JsonForm, PartialInputEditsOnlyWhatItNames) {
  TQH250NetParam net = Valid<TQH250NetParam>();
  TQH250NetParam expected = net;
  expected.MqttPort = 1884;
  expected.dwMqttIP = qhc::AddrFromText("127.0.0.9");
  std::string error;
  ASSERT_TRUE(FromJson(Json::parse(R"({"MqttPort":1884,"dwMqttIP":"127.0.0.9"})"), net, &error)) << error;
  EXPECT_EQ(Bytes(net), Bytes(expected));

  // A shorter byte array fills the rest of the field with zeros.
  TQH250UartModParam port = Valid<TQH250UartModParam>();
  ASSERT_TRUE(FromJson(Json::parse(R"({"UartSndDat":[1,2,3]})"), port, &error)) << error;
  EXPECT_EQ(std::vector<u8>(port.UartSndDat, port.UartSndDat + 5), (std::vector<u8>{1, 2, 3, 0, 0}));
  EXPECT_EQ(port.UartSndDat[35], 0);
}

TEST(JsonForm, AValueTheRecordAlreadyHoldsPassesEvenOutOfRange) {
  // What a device reported can always be sent back; only changes are checked.
  TQH250SigleMode mode = Valid<TQH250SigleMode>();
  mode.FuncMod[0].AcDelay = 200;
  TQH250UartSet uart = Valid<TQH250UartSet>();
  uart.UartSetParam[1].Baud = 14400;
  std::string error;
  EXPECT_TRUE(FromJson(ToJson(mode), mode, &error)) << error;
  EXPECT_TRUE(FromJson(ToJson(uart), uart, &error)) << error;

  mode.FuncMod[0].AcDelay = 5;
  EXPECT_FALSE(FromJson(Json::parse(R"({"FuncMod":[{"AcDelay":200},{}]})"), mode, &error));
  EXPECT_EQ(error, "FuncMod[0].AcDelay: 200 is out of range 0..180");
}

// ---- refused input --------------------------------------------------------------------------------

struct Refusal {
  const char* json;
  const char* error;
};

// Each refusal names the field and leaves the record untouched.
template <class T>
void ExpectRefusals(std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    T record = Valid<T>();
    const T before = record;
    std::string error;
    EXPECT_FALSE(FromJson(Json::parse(c.json), record, &error)) << c.json;
    EXPECT_EQ(error, c.error) << c.json;
    EXPECT_EQ(Bytes(record), Bytes(before)) << c.json;
  }
}

TEST(JsonRefusal, NetworkParameters) {
  ExpectRefusals<TQH250NetParam>({
      {R"([1,2])", "expected a JSON object"},
      {R"({"dwIP":"1.2.3"})", R"(dwIP: "1.2.3" is no IPv4 address)"},
      {R"({"dwIP":"01.2.3.4"})", R"(dwIP: "01.2.3.4" is no IPv4 address)"},
      {R"({"dwGateway":3232235777})", "dwGateway: expected an IPv4 address as text, got 3232235777"},
      {R"({"MqttPort":0})", "MqttPort: 0 is out of range 1..65535"},
      {R"({"MqttPort":65536})", "MqttPort: 65536 is out of range 1..65535"},
      {R"({"MqttPort":-1})", "MqttPort: expected a whole number of at least 0, got -1"},
      {R"({"MqttPort":"1883"})", R"(MqttPort: expected a whole number of at least 0, got "1883")"},
      {R"({"MqttPort":1.5})", "MqttPort: expected a whole number of at least 0, got 1.5"},
      {R"({"MqttPort":1884,"dwIp":"1.2.3.4"})", "dwIp: no such field"},
  });
}

TEST(JsonRefusal, WorkModeRangesAndShapes) {
  ExpectRefusals<TQH250SigleMode>({
      {R"({"Mode":3})", "Mode: 3 is out of range 0..2"},
      {R"({"FuncMod":[{}]})", "FuncMod: expected an array of 2 objects"},
      {R"({"FuncMod":[{},7]})", "FuncMod[1]: expected an object"},
      {R"({"FuncMod":[{"SwFlag":2},{}]})", "FuncMod[0].SwFlag: 2 is out of range 0..1"},
      {R"({"FuncMod":[{},{"UartExcOrd":[1,4]}]})", "FuncMod[1].UartExcOrd[1]: 4 is out of range 0..3"},
      {R"({"FuncMod":[{"UartModParam":[{},{"UartSndLen":37},{}]},{}]})",
       "FuncMod[0].UartModParam[1].UartSndLen: 37 is out of range 0..36"},
      {R"({"FuncMod":[{"UartModParam":[{"UartSndDat":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},{},{}]},{}]})",
       "FuncMod[0].UartModParam[0].UartSndDat: expected an array of at most 36 numbers"},
      {R"({"FuncMod":[{"UartModParam":[{"UartRevDat":[1,256]},{},{}]},{}]})",
       "FuncMod[0].UartModParam[0].UartRevDat[1]: 256 is out of range 0..255"},
      {R"({"FuncMod":[{},{"IrModParam":[{"IrIndex":10},{}]}]})",
       "FuncMod[1].IrModParam[0].IrIndex: 10 is out of range 0..9"},
      {R"({"FuncMod":[{},{"IrModParam":[{},{"Bogus":0}]}]})", "FuncMod[1].IrModParam[1].Bogus: no such field"},
  });
}

TEST(JsonRefusal, RadioSerialAndTexts) {
  ExpectRefusals<TQH250RadioSet>({
      {R"({"RfID":[{"ID":"12345"}]})", R"(RfID[0].ID: expected eight hexadecimal digits, got "12345")"},
      {R"({"RfID":[{"ID":"0000000G"}]})", R"(RfID[0].ID: expected eight hexadecimal digits, got "0000000G")"},
      {R"({"RfID":[{"Open":2}]})", "RfID[0].Open: 2 is out of range 0..1"},
      {R"({"RfID":[{"Open":1,"ID":"0a0b0c0d"},{"Open":0,"ID":"0A0B0C0D"}]})", "RfID[1].ID: 0A0B0C0D is already in the list"},
      {R"({"RfID":[{"Id":"01020304"}]})", "RfID[0].Id: no such field"},
      {R"({"RfID":[{},{},{},{},{},{}]})", "RfID: expected an array of at most 5 entries"},
  });
  ExpectRefusals<TQH250UartSetParam>({
      {R"({"Baud":14400})", "Baud: 14400 is not one of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200"},
      {R"({"Stop":1})", "Stop: 1 is not one of 0, 256"},
  });
  ExpectRefusals<TIrinstructItem>({
      {R"({"ir_name":"twenty characters lng"})", "ir_name: text is 21 bytes, at most 19 fit"},
      {R"({"ir_name":"TV \ud83d\ude00"})", "ir_name: text has characters the device cannot store"},
      {R"({"ir_name":"a\u0000b"})", "ir_name: text has characters the device cannot store"},
      {R"({"ir_name":5})", "ir_name: expected text, got 5"},
  });
}

// ---- checks across fields --------------------------------------------------------------------------

TEST(WorkModeCheck, OrdersAndSecondInfraredDelay) {
  struct Case {
    const char* name;
    void (*change)(TQH250FuncMod&);
    const char* error;
  };
  const Case cases[] = {
      {"valid", [](TQH250FuncMod&) {}, ""},
      {"port twice", [](TQH250FuncMod& f) { f.UartExcOrd[2] = 3; }, "FuncMod[1].UartExcOrd: serial port 3 is listed twice"},
      {"emitter twice", [](TQH250FuncMod& f) { f.IrExcOrd[1] = 2; }, "FuncMod[1].IrExcOrd: IR emitter 2 is listed twice"},
      {"second IR without delay", [](TQH250FuncMod& f) { f.IrModParam[0].IrDelay = 0; },
       "第二个红外指令延迟不能为0。"},
      {"first IR may start at once", [](TQH250FuncMod& f) { f.IrModParam[1].IrDelay = 0; }, ""},
      {"IR sending off", [](TQH250FuncMod& f) { f.IrSend = 0, f.IrModParam[0].IrDelay = 0; }, ""},
  };
  for (const Case& c : cases) {
    TQH250SigleMode mode = Valid<TQH250SigleMode>();  // orders: ports 3,1,2; emitters 2,1
    c.change(mode.FuncMod[1]);
    EXPECT_EQ(qhc::cli::CheckWorkMode(mode), c.error) << c.name;
  }
}

// Only the outputs a run uses (result bytes 1 and 2) appear in the text; the JSON form names
// every byte.
TEST(TextForm, WorkModeReportShowsTheUsedOutputs) {
  TQH250SigleMode report{};
  report.ModeOperate = 6;
  EXPECT_EQ(qhc::cli::WorkModeReportText(report), "intermediate: no outputs used");
  report.ModeOperate = 5;
  report.ACFlag = 1;
  report.SwFlag = 3;  // neither done nor not done: not used
  report.Uart2Send = 2;
  report.Uart2Feedback = 1;
  report.IrSend1 = 2;
  EXPECT_EQ(qhc::cli::WorkModeReportText(report),
            "final: AC off, COM3 sent, COM3 feedback not matched, IR SENT1 sent");
  EXPECT_EQ(qhc::cli::WorkModeReportJson(report).dump(),
            R"({"report":"final","ModeOperate":5,"ACFlag":1,"SwFlag":3,"Uart0Send":0,)"
            R"("Uart0Feedback":0,"Uart1Send":0,"Uart1Feedback":0,"Uart2Send":2,"Uart2Feedback":1,)"
            R"("IrSend1":2,"IrSend2":0})");
}

TEST(TextForm, OneLinePerFieldWithPaths) {
  const Json value = Json::parse(R"({"a":1,"b":{"c":"x","d":[1,2]},"e":[{"f":0},{"f":1}]})");
  EXPECT_EQ(qhc::cli::RenderText(value), "a: 1\nb.c: x\nb.d: 1 2\ne[0].f: 0\ne[1].f: 1\n");
}

}  // namespace
