// The working-mode page's rules: hexadecimal byte text, delays, collecting the page into a
// record, the second infrared delay and the comparison behind the save button.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "qhcrules/hextext.h"
#include "qhcrules/workmode.h"

namespace {

using namespace qhc::rules;
using Bytes = std::vector<u8>;

TEST(HexText, ReadingDropsOtherCharactersPairsDigitsAndStopsAt36Bytes) {
  const std::string digits80(80, '7');
  const std::string digits71 = std::string(70, '1') + "F";
  struct Case {
    const char* what;
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"digits 1, 2, 3 with blanks", "1 2 3", {0x12, 0x03}},
      {"the written form", "01 0A FF ", {0x01, 0x0A, 0xFF}},
      {"lower case", "ab cd", {0xAB, 0xCD}},
      {"no digits", "xyz -+ ", {}},
      {"empty", "", {}},
      {"other separators and a prefix", "0x1F,2;3", {0x01, 0xF2, 0x03}},
      {"a lone last digit is a byte of its own", "ABC", {0xAB, 0x0C}},
      {"non-ASCII text is no digit", "\xEF\xBC\x91\xEF\xBC\x92 1", {0x01}},
      {"80 digits", digits80, Bytes(36, 0x77)},
      {"71 digits: 35 pairs and a lone one", digits71,
       [] {
         Bytes b(35, 0x11);
         b.push_back(0x0F);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadHexBytes(c.text, kMaxSerialBytes), c.bytes);
  }
}

TEST(HexText, WritingGivesTwoUpperCaseDigitsAndABlankPerByteAndReadsBack) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, ""}, {{1, 10}, "01 0A "}, {{0xFF, 0x00, 0xab}, "FF 00 AB "}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(HexBytesText(bytes), text);
    EXPECT_EQ(ReadHexBytes(text, kMaxSerialBytes), bytes) << text;
  }
}

TEST(WorkModeDelay, TypedTextReadsAsAWholeNumberAndOutOfRangeShows180) {
  struct Case {
    const char* text;
    std::optional<long long> seconds;  // nothing: no number at all
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"200", 200, "180"},
      {"-1", -1, "180"},
      {"181", 181, "180"},
      {"180", 180, std::nullopt},
      {"0", 0, std::nullopt},
      {"", 0, std::nullopt},  // a blank edit shows its placeholder 0
      {"  ", 0, std::nullopt},
      {" +5 ", 5, std::nullopt},
      {"007", 7, std::nullopt},
      {"99999999999999999999999", LLONG_MAX, "180"},
      {"-99999999999999999999999", LLONG_MIN, "180"},
      // Left as typed; refused when saved.
      {"abc", std::nullopt, std::nullopt},
      {"ab", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-3", std::nullopt, std::nullopt},
      {"\xEF\xBC\x91", std::nullopt, std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DelayOfText(c.text), c.seconds) << c.text;
    EXPECT_EQ(CorrectedDelayText(c.text), c.shown) << c.text;
  }
}

TEST(WorkModeLists, ANewItemStartsWithTheLowestFreeChoice) {
  struct Case {
    std::vector<int> taken;
    int count;
    int choice;
  };
  const Case cases[] = {
      {{}, 3, 0},        {{0}, 3, 1},  {{0, 2}, 3, 1}, {{2, 0}, 3, 1}, {{1, 2}, 3, 0},
      {{0, 1, 2}, 3, 0}, {{-1}, 3, 0}, {{1}, 2, 0},    {{0}, 2, 1},    {{0, 1}, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LowestFreeChoice(c.taken, c.count), c.choice)
        << c.taken.size() << " taken of " << c.count;
  }
}

constexpr WorkModeUse kUses[] = {WorkModeUse::ChangeCheck, WorkModeUse::Save, WorkModeUse::Send,
                                 WorkModeUse::Write};

// Power-on: relays, serial items on ports 3 and 1, infrared items on emitters 2 and 1.
WorkModeFields Typed() {
  WorkModeFields f;
  f.mode = 1;
  PowerEventFields& on = f.events[0];
  on.ac = true;
  on.acDelay = "5";
  on.sw = false;
  on.swDelay = "6";
  on.serial = true;
  on.serialDelay = "7";
  on.serialItems = {{2, "8", "1 2 3", "AA"}, {0, "9", "7f", "0102"}};
  on.ir = true;
  on.irDelay = "10";
  on.irItems = {{1, 4, "11"}, {0, 9, "12"}};
  PowerEventFields& off = f.events[1];
  off.ac = false;
  off.acDelay = "0";
  off.sw = true;
  off.swDelay = "13";
  off.serialDelay = "0";
  off.irDelay = "0";
  return f;
}

TEST(WorkModeComposition, FieldsGoToTheirPortsAndEmittersInExecutionOrder) {
  TQH250SigleMode expected{};
  expected.Mode = 1;
  expected.CurrMod = 1;  // saving a mode makes it the active one
  TQH250FuncMod& on = expected.FuncMod[0];
  on.AcFlag = 1;
  on.AcDelay = 5;
  on.SwDelay = 6;
  on.UartFlag = 1;
  on.UartDelay = 7;
  on.UartExcOrd[0] = 3;
  on.UartExcOrd[1] = 1;
  on.UartModParam[2] = {1, 2, 1, 8, {0x12, 0x03}, {0xAA}};
  on.UartModParam[0] = {1, 1, 2, 9, {0x7F}, {0x01, 0x02}};
  on.IrSend = 1;
  on.IrSendDelay = 10;
  on.IrExcOrd[0] = 2;
  on.IrExcOrd[1] = 1;
  on.IrModParam[1] = {1, 4, 11, 0};
  on.IrModParam[0] = {1, 9, 12, 0};
  expected.FuncMod[1].SwFlag = 1;
  expected.FuncMod[1].SwDelay = 13;

  for (const WorkModeUse use : kUses) {
    const WorkModeComposition c = ComposeWorkMode(Typed(), WorkModeLayout::QH250, use);
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(std::memcmp(&c.record, &expected, sizeof expected), 0) << static_cast<int>(use);
  }
  // Filling the page from the record shows the same values again.
  const WorkModeComposition again =
      ComposeWorkMode(WorkModeFieldsOf(expected), WorkModeLayout::QH250, WorkModeUse::Save);
  EXPECT_EQ(std::memcmp(&again.record, &expected, sizeof expected), 0);
  const WorkModeFields shown = WorkModeFieldsOf(expected);
  EXPECT_EQ(shown.events[0].serialItems[0].send, "12 03 ");
  EXPECT_EQ(shown.events[0].irItems[0].emitter, 1);
}

TEST(WorkModeComposition, SelectionsOutsideTheirCombosAndSurplusItemsCountAsThePageDoes) {
  struct Case {
    const char* what;
    std::function<void(WorkModeFields&)> edit;
    std::function<void(TQH250SigleMode&)> expect;  // from the record of Typed()
  };
  const Case cases[] = {
      {"no mode selected is mode 0", [](WorkModeFields& f) { f.mode = -1; },
       [](TQH250SigleMode& r) { r.Mode = r.CurrMod = 0; }},
      {"mode 3 is mode 0", [](WorkModeFields& f) { f.mode = 3; },
       [](TQH250SigleMode& r) { r.Mode = r.CurrMod = 0; }},
      {"no port selected is port 1",
       [](WorkModeFields& f) {
         f.events[0].serialItems[0].port = -1;
         f.events[0].serialItems.pop_back();
       },
       [](TQH250SigleMode& r) {
         TQH250FuncMod& m = r.FuncMod[0];
         m.UartModParam[0] = m.UartModParam[2];
         m.UartModParam[2] = {};
         m.UartExcOrd[0] = 1;
         m.UartExcOrd[1] = 0;
       }},
      {"a fourth serial item is no item",
       [](WorkModeFields& f) {
         f.events[0].serialItems.push_back({1, "1", "0d", ""});
         f.events[0].serialItems.push_back({1, "2", "FF", ""});
       },
       [](TQH250SigleMode& r) {
         r.FuncMod[0].UartExcOrd[2] = 2;
         r.FuncMod[0].UartModParam[1] = {1, 1, 0, 1, {0x0D}, {}};
       }},
      {"a third infrared item is no item",
       [](WorkModeFields& f) {
         f.events[0].irItems.push_back({0, 1, "3"});
       },
       [](TQH250SigleMode&) {}},
      {"36 bytes are a whole command",
       [](WorkModeFields& f) { f.events[0].serialItems[1].send = std::string(72, 'e'); },
       [](TQH250SigleMode& r) {
         r.FuncMod[0].UartModParam[0].UartSndLen = 36;
         std::memset(r.FuncMod[0].UartModParam[0].UartSndDat, 0xEE, 36);
       }},
      {"a blank delay is none", [](WorkModeFields& f) { f.events[0].serialItems[1].delay = " "; },
       [](TQH250SigleMode& r) { r.FuncMod[0].UartModParam[0].UartDelay = 0; }},
      // Switched off, the group's items are kept as they are, unchecked for what they run.
      {"switched-off groups keep items that would run nothing",
       [](WorkModeFields& f) {
         f.events[0].serial = false;
         f.events[0].serialItems[1].send = "";
         f.events[0].ir = false;
         f.events[0].irItems[1].named = false;
       },
       [](TQH250SigleMode& r) {
         r.FuncMod[0].UartFlag = 0;
         r.FuncMod[0].UartModParam[0].UartSndLen = 0;
         r.FuncMod[0].UartModParam[0].UartSndDat[0] = 0;
         r.FuncMod[0].IrSend = 0;
       }},
  };
  const TQH250SigleMode base =
      ComposeWorkMode(Typed(), WorkModeLayout::QH250, WorkModeUse::Save).record;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkModeFields fields = Typed();
    c.edit(fields);
    TQH250SigleMode expected = base;
    c.expect(expected);
    for (const WorkModeUse use : kUses) {
      const WorkModeComposition r = ComposeWorkMode(fields, WorkModeLayout::QH250, use);
      EXPECT_EQ(r.error, "") << static_cast<int>(use);
      EXPECT_EQ(std::memcmp(&r.record, &expected, sizeof expected), 0) << static_cast<int>(use);
    }
  }
}

// What stands for no value is refused, never guessed, with the item named as the page labels
// it; the change check asks only about texts (so the page offers the save that says why).
TEST(WorkModeComposition, TextsAndItemsThatStandForNothingAreRefusedNamingTheItem) {
  struct Case {
    const char* what;
    std::function<void(WorkModeFields&)> edit;
    const char* error;
    bool changeCheckToo;
  };
  const Case cases[] = {
      {"relay delay", [](WorkModeFields& f) { f.events[0].acDelay = "ab"; },
       "开机 交流继电器：延迟不是数字。", true},
      {"switch delay", [](WorkModeFields& f) { f.events[1].swDelay = "5s"; },
       "关机 开关继电器：延迟不是数字。", true},
      {"serial delay", [](WorkModeFields& f) { f.events[0].serialDelay = "1.5"; },
       "开机 串口指令：延迟不是数字。", true},
      {"infrared delay", [](WorkModeFields& f) { f.events[0].irDelay = "-"; },
       "开机 红外指令：延迟不是数字。", true},
      {"serial item delay", [](WorkModeFields& f) { f.events[0].serialItems[0].delay = "x"; },
       "开机 COM3：延迟不是数字。", true},
      {"infrared item delay", [](WorkModeFields& f) { f.events[0].irItems[1].delay = "--3"; },
       "开机 IR SENT1：延迟不是数字。", true},
      {"bytes with other letters",
       [](WorkModeFields& f) { f.events[0].serialItems[0].send = "ZZ 1G hello"; },
       "开机 COM3：发送指令不是十六进制字节。", true},
      {"a prefix", [](WorkModeFields& f) { f.events[0].serialItems[1].expect = "0x0D"; },
       "开机 COM1：反馈指令不是十六进制字节。", true},
      {"other separators", [](WorkModeFields& f) { f.events[0].serialItems[1].send = "a,B"; },
       "开机 COM1：发送指令不是十六进制字节。", true},
      {"full-width digits",
       [](WorkModeFields& f) { f.events[0].serialItems[1].send = "\xEF\xBC\x91"; },
       "开机 COM1：发送指令不是十六进制字节。", true},
      {"37 bytes",
       [](WorkModeFields& f) { f.events[0].serialItems[1].send = std::string(73, '1'); },
       "开机 COM1：发送指令超过36个字节。", true},
      {"37 expected bytes",
       [](WorkModeFields& f) { f.events[0].serialItems[1].expect = std::string(74, 'A'); },
       "开机 COM1：反馈指令超过36个字节。", true},
      // Not hexadecimal is refused even in a switched-off group: the bytes are stored.
      {"bytes of a switched-off group",
       [](WorkModeFields& f) {
         f.events[0].serial = false;
         f.events[0].serialItems[0].send = "hello";
       },
       "开机 COM3：发送指令不是十六进制字节。", true},
      {"nothing to send", [](WorkModeFields& f) { f.events[0].serialItems[1].send = "  "; },
       "开机 COM1：没有发送指令。", false},
      {"no instruction chosen", [](WorkModeFields& f) { f.events[0].irItems[0].instruction = -1; },
       "开机 IR SENT2：没有选择红外指令。", false},
      {"an instruction beyond the table",
       [](WorkModeFields& f) { f.events[0].irItems[0].instruction = 10; },
       "开机 IR SENT2：没有选择红外指令。", false},
      {"an unnamed slot", [](WorkModeFields& f) { f.events[0].irItems[1].named = false; },
       "开机 IR SENT1：没有选择红外指令。", false},
      {"on the power-off page",
       [](WorkModeFields& f) {
         f.events[1].serial = true;
         f.events[1].serialItems = {{1, "0", "", ""}};
       },
       "关机 COM2：没有发送指令。", false},
      // Page order: the power-on page's infrared item before the power-off page's relay.
      {"the first in page order",
       [](WorkModeFields& f) {
         f.events[1].acDelay = "x";
         f.events[0].irItems[0].named = false;
         f.events[0].serialItems[1].expect = "0x";
       },
       "开机 COM1：反馈指令不是十六进制字节。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkModeFields fields = Typed();
    c.edit(fields);
    for (const WorkModeUse use : {WorkModeUse::Save, WorkModeUse::Send, WorkModeUse::Write}) {
      EXPECT_EQ(ComposeWorkMode(fields, WorkModeLayout::QH250, use).error, c.error)
          << static_cast<int>(use);
    }
    EXPECT_EQ(ComposeWorkMode(fields, WorkModeLayout::QH250, WorkModeUse::ChangeCheck).error,
              c.changeCheckToo ? c.error : "");
  }
  // The relay-only layout reads its relays alone.
  WorkModeFields l = Typed();
  l.events[0].serialItems[0].send = "hello";
  l.events[1].acDelay = "ab";
  EXPECT_EQ(ComposeWorkMode(l, WorkModeLayout::QH250L, WorkModeUse::Save).error,
            "关机 交流继电器：延迟不是数字。");
}

TEST(WorkModeComposition, QH250LCollectsOnlyRelaysOfMode0) {
  for (const WorkModeUse use : {WorkModeUse::ChangeCheck, WorkModeUse::Save, WorkModeUse::Send}) {
    WorkModeFields fields = Typed();
    fields.events[1].swDelay = "200";  // clamped even when sending
    const WorkModeComposition c = ComposeWorkMode(fields, WorkModeLayout::QH250L, use);
    TQH250SigleMode expected{};
    expected.FuncMod[0].AcFlag = 1;
    expected.FuncMod[0].AcDelay = 5;
    expected.FuncMod[0].SwDelay = 6;
    expected.FuncMod[1].SwFlag = 1;
    expected.FuncMod[1].SwDelay = 180;
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(std::memcmp(&c.record, &expected, sizeof expected), 0) << static_cast<int>(use);
    EXPECT_EQ(c.shown.events[1].swDelay, "180");
  }
  // A record written as given is never clamped.
  WorkModeFields fields = Typed();
  fields.events[1].swDelay = "200";
  EXPECT_EQ(ComposeWorkMode(fields, WorkModeLayout::QH250L, WorkModeUse::Write).error,
            "开关延迟在0-180s之间。");
}

// Each delay of the page: saving and the change check put 180 in its place and in its text,
// sending refuses it with its message, and so does a record written as given.
TEST(WorkModeComposition, OutOfRangeDelaysAreClampedWhenSavingAndRefusedWhenSendingOrWriting) {
  struct Case {
    const char* what;
    std::function<std::string&(WorkModeFields&)> text;
    std::function<u8(const TQH250SigleMode&)> field;
    const char* sendError;
  };
  const Case cases[] = {
      {"relay", [](WorkModeFields& f) -> std::string& { return f.events[0].acDelay; },
       [](const TQH250SigleMode& r) { return r.FuncMod[0].AcDelay; }, "继电延迟在0-180s之间。"},
      {"switch", [](WorkModeFields& f) -> std::string& { return f.events[1].swDelay; },
       [](const TQH250SigleMode& r) { return r.FuncMod[1].SwDelay; }, "开关延迟在0-180s之间。"},
      {"serial page", [](WorkModeFields& f) -> std::string& { return f.events[0].serialDelay; },
       [](const TQH250SigleMode& r) { return r.FuncMod[0].UartDelay; }, "开关延迟在0-180s之间。"},
      {"infrared page", [](WorkModeFields& f) -> std::string& { return f.events[1].irDelay; },
       [](const TQH250SigleMode& r) { return r.FuncMod[1].IrSendDelay; }, "开关延迟在0-180s之间。"},
      {"serial item",
       [](WorkModeFields& f) -> std::string& { return f.events[0].serialItems[1].delay; },
       [](const TQH250SigleMode& r) { return r.FuncMod[0].UartModParam[0].UartDelay; },
       "串口延迟在0-180s之间。"},
      {"infrared item",
       [](WorkModeFields& f) -> std::string& { return f.events[0].irItems[0].delay; },
       [](const TQH250SigleMode& r) { return r.FuncMod[0].IrModParam[1].IrDelay; },
       "红外延迟在0-180s之间。"},
  };
  for (const Case& c : cases) {
    for (const char* typed : {"200", "-1"}) {
      SCOPED_TRACE(std::string(c.what) + " " + typed);
      WorkModeFields fields = Typed();
      c.text(fields) = typed;
      for (const WorkModeUse use : {WorkModeUse::ChangeCheck, WorkModeUse::Save}) {
        WorkModeComposition r = ComposeWorkMode(fields, WorkModeLayout::QH250, use);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(c.field(r.record), 180);
        EXPECT_EQ(c.text(r.shown), "180");
      }
      for (const WorkModeUse use : {WorkModeUse::Send, WorkModeUse::Write}) {
        WorkModeComposition sent = ComposeWorkMode(fields, WorkModeLayout::QH250, use);
        EXPECT_EQ(sent.error, c.sendError);
        EXPECT_EQ(c.text(sent.shown), typed);  // a refused send leaves the text alone
      }
    }
  }
  // The first bad delay in page order speaks: power-on before power-off, relay before items.
  WorkModeFields both = Typed();
  both.events[1].acDelay = "-1";
  both.events[0].irItems[1].delay = "181";
  both.events[0].serialItems[0].delay = "999";
  EXPECT_EQ(ComposeWorkMode(both, WorkModeLayout::QH250, WorkModeUse::Send).error,
            "串口延迟在0-180s之间。");
}

TEST(WorkModeComposition, TheSecondInfraredInstructionNeedsADelayOnSaveAndSend) {
  struct Case {
    const char* what;
    std::function<void(WorkModeFields&)> edit;
    bool refused;
  };
  const Case cases[] = {
      {"second item (emitter 1) without delay",
       [](WorkModeFields& f) { f.events[0].irItems[1].delay = "0"; }, true},
      {"second item (emitter 2) without delay",
       [](WorkModeFields& f) {
         f.events[0].irItems = {{0, 1, "5"}, {1, 2, ""}};  // blank: no delay
       },
       true},
      {"on the power-off page",
       [](WorkModeFields& f) {
         f.events[1].ir = true;
         f.events[1].irItems = {{1, 1, "5"}, {0, 2, "0"}};
       },
       true},
      {"the first item may start at once",
       [](WorkModeFields& f) { f.events[0].irItems[0].delay = "0"; }, false},
      {"one item alone",
       [](WorkModeFields& f) {
         f.events[0].irItems = {{0, 1, "0"}};
       },
       false},
      {"infrared switched off",
       [](WorkModeFields& f) {
         f.events[0].ir = false;
         f.events[0].irItems[1].delay = "0";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkModeFields fields = Typed();
    c.edit(fields);
    for (const WorkModeUse use : {WorkModeUse::Save, WorkModeUse::Send, WorkModeUse::Write}) {
      const WorkModeComposition r = ComposeWorkMode(fields, WorkModeLayout::QH250, use);
      EXPECT_EQ(r.error, c.refused ? "第二个红外指令延迟不能为0。" : "");
    }
    // The change check and the relay-only layout never ask.
    EXPECT_EQ(ComposeWorkMode(fields, WorkModeLayout::QH250, WorkModeUse::ChangeCheck).error, "");
    EXPECT_EQ(ComposeWorkMode(fields, WorkModeLayout::QH250L, WorkModeUse::Save).error, "");
  }
}

// A record as the device holds it, also with orders the page would show otherwise.
TEST(WorkModeComposition, TheSecondInfraredRuleAlsoJudgesRecordsThePageCannotShow) {
  struct Case {
    u8 order[2];
    u8 delays[2];  // of emitter 1 and 2
    bool refused;
  };
  const Case cases[] = {
      {{2, 1}, {0, 5}, true},   // emitter 1 second, no delay
      {{0, 2}, {5, 0}, true},   // a gap in the order: emitter 2 is still second
      {{0, 1}, {0, 5}, true},
      {{1, 2}, {0, 5}, false},  // the first one may start at once
      {{1, 0}, {0, 0}, false},  // nothing in the second slot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.order[0]) << "," << int(c.order[1]));
    TQH250FuncMod f{};
    f.IrSend = 1;
    f.IrExcOrd[0] = c.order[0];
    f.IrExcOrd[1] = c.order[1];
    for (int e = 0; e < 2; ++e) f.IrModParam[e] = {1, u8(e), c.delays[e], 0};
    EXPECT_STREQ(CheckSecondIrDelay(f), c.refused ? kSecondIrDelayText : nullptr);
    // Only with sending on and both emitters enabled.
    TQH250FuncMod off = f;
    off.IrSend = 0;
    EXPECT_EQ(CheckSecondIrDelay(off), nullptr);
    TQH250FuncMod one = f;
    one.IrModParam[0].IrFlag = 0;
    EXPECT_EQ(CheckSecondIrDelay(one), nullptr);
  }
}

// The device's record against the page's: what turns the save button on.
TEST(WorkModeComparison, OnlySettingsTheDeviceKeepsCount) {
  struct Case {
    const char* what;
    std::function<void(TQH250SigleMode&)> device;
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](TQH250SigleMode&) {}, true},
      {"another mode is active", [](TQH250SigleMode& r) { r.CurrMod = 0; }, false},
      {"another mode", [](TQH250SigleMode& r) { r.Mode = 2; }, false},
      {"operation code", [](TQH250SigleMode& r) { r.ModeOperate = 4; }, true},
      {"result bytes",
       [](TQH250SigleMode& r) {
         r.ACFlag = 2;
         r.IrSend2 = 1;
       },
       true},
      {"reserved bytes",
       [](TQH250SigleMode& r) {
         r.Reserved[1] = 9;
         r.FuncMod[0].Reserved[0] = 9;
         r.FuncMod[1].IrModParam[0].Reserved = 9;
       },
       true},
      {"bytes beyond the command's length",
       [](TQH250SigleMode& r) { r.FuncMod[0].UartModParam[2].UartSndDat[5] = 0x55; }, true},
      {"a command byte", [](TQH250SigleMode& r) { r.FuncMod[0].UartModParam[2].UartSndDat[1] = 4; },
       false},
      {"an expected byte",
       [](TQH250SigleMode& r) { r.FuncMod[0].UartModParam[0].UartRevDat[1] = 3; }, false},
      {"a length", [](TQH250SigleMode& r) { r.FuncMod[0].UartModParam[2].UartRevLen = 2; }, false},
      {"an unused port's delay",
       [](TQH250SigleMode& r) { r.FuncMod[0].UartModParam[1].UartDelay = 1; }, false},
      {"serial order",
       [](TQH250SigleMode& r) {
         std::swap(r.FuncMod[0].UartExcOrd[0], r.FuncMod[0].UartExcOrd[1]);
       },
       false},
      {"infrared order", [](TQH250SigleMode& r) { r.FuncMod[0].IrExcOrd[1] = 0; }, false},
      {"instruction", [](TQH250SigleMode& r) { r.FuncMod[0].IrModParam[0].IrIndex = 3; }, false},
      {"infrared delay", [](TQH250SigleMode& r) { r.FuncMod[0].IrModParam[1].IrDelay = 3; }, false},
      {"power-off switch delay", [](TQH250SigleMode& r) { r.FuncMod[1].SwDelay = 1; }, false},
      {"power-off infrared flag", [](TQH250SigleMode& r) { r.FuncMod[1].IrSend = 1; }, false},
      {"relay flag 2", [](TQH250SigleMode& r) { r.FuncMod[0].AcFlag = 2; }, false},
  };
  const TQH250SigleMode page =
      ComposeWorkMode(Typed(), WorkModeLayout::QH250, WorkModeUse::ChangeCheck).record;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQH250SigleMode device = page;
    c.device(device);
    EXPECT_EQ(SameWorkMode(device, page), c.same);
    EXPECT_EQ(SameWorkMode(page, device), c.same);
  }
}

// The QH250-L page shows mode 0's relays only: what the device calls active, and what it holds
// beyond the relays, is nothing the page could have changed.
TEST(WorkModeComparison, TheQH250LPageComparesItsRelaysOnly) {
  struct Case {
    const char* what;
    std::function<void(TQH250SigleMode&)> device;
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](TQH250SigleMode&) {}, true},
      {"another mode active", [](TQH250SigleMode& r) { r.CurrMod = 1; }, true},
      {"serial settings", [](TQH250SigleMode& r) { r.FuncMod[0].UartFlag = 1; }, true},
      {"infrared settings", [](TQH250SigleMode& r) { r.FuncMod[1].IrModParam[0].IrDelay = 4; },
       true},
      {"power-on relay flag", [](TQH250SigleMode& r) { r.FuncMod[0].AcFlag = 0; }, false},
      {"power-on relay delay", [](TQH250SigleMode& r) { r.FuncMod[0].AcDelay = 6; }, false},
      {"power-off switch flag", [](TQH250SigleMode& r) { r.FuncMod[1].SwFlag = 0; }, false},
      {"power-off switch delay", [](TQH250SigleMode& r) { r.FuncMod[1].SwDelay = 1; }, false},
  };
  const TQH250SigleMode page =
      ComposeWorkMode(Typed(), WorkModeLayout::QH250L, WorkModeUse::ChangeCheck).record;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQH250SigleMode device = page;
    c.device(device);
    EXPECT_EQ(SameWorkMode(page, device, WorkModeLayout::QH250L), c.same);
  }
  // The full layout still counts the active mode.
  TQH250SigleMode other = page;
  other.CurrMod = 1;
  EXPECT_FALSE(SameWorkMode(page, other, WorkModeLayout::QH250));
}

// A mode that is not the device's active one: the page shows it unchanged, yet saving would
// make it active, so the save button is on.
TEST(WorkModeComparison, SelectingAModeOtherThanTheActiveOneEnablesSave) {
  TQH250SigleMode device =
      ComposeWorkMode(Typed(), WorkModeLayout::QH250, WorkModeUse::ChangeCheck).record;
  device.CurrMod = 2;
  const WorkModeComposition page =
      ComposeWorkMode(WorkModeFieldsOf(device), WorkModeLayout::QH250, WorkModeUse::ChangeCheck);
  EXPECT_FALSE(SameWorkMode(page.record, device));
  EXPECT_EQ(page.record.CurrMod, 1u);
  device.CurrMod = 1;
  EXPECT_TRUE(SameWorkMode(page.record, device));
}

}  // namespace
