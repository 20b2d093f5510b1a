// The working-mode page's rules, shared with 'qhc set workmode': delays, collecting the page's
// values into a work-mode record, and comparing records for the save button.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/types.h"
#include "qhclib/protocol.h"

namespace qhc::rules {

constexpr u32 kMaxDelaySeconds = 180;  // every delay of a work mode
constexpr u32 kMaxSerialBytes = 36;    // serial command and expected answer

// `ModeOperate` of a work-mode record.
enum WorkModeOperation : u32 {
  kModeSave = 1,            // store the mode and make it the active one
  kModeSimulateOpen = 2,    // carry out the power-on actions now
  kModeSimulateClose = 3,   // carry out the power-off actions now
  kModeAccepted = 4,        // acknowledgement: settings accepted
  kModeFinalReport = 5,     // acknowledgement: simulation finished, result bytes set
  kModeProgressReport = 6,  // acknowledgement: an output finished, result bytes set
};

constexpr u32 kMaxSerialItems = 3;  // one per serial port
constexpr u32 kMaxIrItems = 2;      // one per infrared emitter

// A delay as typed, clamped to 0..180: anything outside becomes 180, the most a user can mean
// by an over-long or mistyped value.
u32 ClampDelay(long long seconds);

// A delay edit's text as a number: a whole decimal number with an optional sign, blanks around
// it allowed; a blank text is 0 (the edit shows 0 as its placeholder); far too large values
// saturate. Nothing for any other text, which is no delay at all.
std::optional<long long> DelayOfText(std::string_view text);

// What a delay edit must show instead of the typed number ("180"), or nothing when the number
// is in range or the text is no number (that one is refused when saving).
std::optional<std::string> CorrectedDelayText(std::string_view typed);

// The values of one serial list item, as its controls hold them.
struct SerialItemFields {
  int port = 0;        // "ComIndexCombo" selection, 0..2; anything else counts as 0
  std::string delay;   // "ComDelayEdt" of the item
  std::string send;    // "ComOrderEdt": hexadecimal bytes to send
  std::string expect;  // "BackOrderEdt": hexadecimal feedback bytes
};

// The values of one infrared list item.
struct IrItemFields {
  int emitter = 0;      // "IRSendCombo" selection, 0..1; anything else counts as 0
  int instruction = 0;  // "IROrderCombo" selection, 0..9; anything else is no instruction
  std::string delay;    // "IRDelayEdt" of the item
  // The chosen entry names a stored instruction; an unnamed slot holds none (yet).
  bool named = true;
};

// One power event's page (0 = power-on, 1 = power-off); the lists in execution order.
struct PowerEventFields {
  bool ac = false;  // "EnableForACOpt" selected
  std::string acDelay;
  bool sw = false;  // "EnableForSwitchOpt" selected
  std::string swDelay;
  bool serial = false;                        // "EnableForComOpt" selected
  std::string serialDelay;                    // page-level "ComDelayEdt"
  std::vector<SerialItemFields> serialItems;  // beyond the third are ignored
  bool ir = false;                            // "EnableForIROpt" selected
  std::string irDelay;                        // page-level "IRDelayEdt"
  std::vector<IrItemFields> irItems;          // beyond the second are ignored
};

struct WorkModeFields {
  int mode = 0;  // "ModeCombo" selection; outside 0..2 counts as 0
  PowerEventFields events[2];
};

// The mode a combo selection stands for.
u32 WorkModeIndex(int selection);

// The port (count 3) or emitter (count 2) a new list item starts with: the lowest one that no
// item has selected, 0 when all are taken.
int LowestFreeChoice(std::span<const int> taken, int count);

// The page as filled from a record: enable options by non-zero flags, delays "%d", the list items
// in execution order (an order entry naming a port or emitter whose own flag is not 1 is no
// item), byte strings as hexadecimal text.
WorkModeFields WorkModeFieldsOf(const TQH250SigleMode& record);

enum class WorkModeLayout {
  QH250,   // three modes, every output
  QH250L,  // mode 0 only, AC and switch relays only
};

enum class WorkModeUse {
  // The page's change check: numbers out of range clamped; only texts that stand for no value
  // are refused (the page then offers the save, which says why).
  ChangeCheck,
  Save,   // the page's save: out-of-range numbers clamped as typed, everything else checked
  Send,   // the page's send: QH250 delays checked with their messages, QH250-L ones clamped
  Write,  // a record written as given ('qhc set workmode'): every delay checked, none clamped
};

struct WorkModeComposition {
  std::string error;         // UTF-8 message for the user; when set, nothing may be saved or sent
  TQH250SigleMode record{};  // `ModeOperate` 0: the caller says what to do with it
  WorkModeFields shown;      // the fields as the page shows them afterwards (clamped delays)
};
// Collects the fields into a fresh record whose `Mode` and `CurrMod` are the chosen mode (saving
// a mode makes it the active one). Nothing is guessed: a delay that is no number, serial bytes
// that are not hexadecimal or more than 36, an enabled serial item without bytes to send and an
// enabled infrared item without an instruction are refused, each named by its power event and
// item ("开机 COM2：发送指令不是十六进制字节。"). A refusal gives the first failing check in page
// order: power-on before power-off; relay, switch, serial, infrared; then the second infrared
// delay. Range texts:
//   "继电延迟在0-180s之间。" "开关延迟在0-180s之间。" "串口延迟在0-180s之间。"
//   "红外延迟在0-180s之间。" "第二个红外指令延迟不能为0。"
WorkModeComposition ComposeWorkMode(const WorkModeFields& fields, WorkModeLayout layout,
                                    WorkModeUse use);

// Whether the page's record matches the device's one: modes, the relay and switch bytes, every
// port's and emitter's settings and both execution orders; bytes beyond a string's length, the
// operation code, reserved and result bytes do not count.
bool SameWorkMode(const TQH250SigleMode& a, const TQH250SigleMode& b);

// The same as far as a layout shows a record: the QH250-L page shows the two relays of both
// power events of mode 0, whichever mode the device reports active; it has no other.
bool SameWorkMode(const TQH250SigleMode& page, const TQH250SigleMode& device,
                  WorkModeLayout layout);

constexpr const char* kSecondIrDelayText = "第二个红外指令延迟不能为0。";

// The device needs a pause before the second of two infrared instructions: with infrared sending
// on and both emitters enabled, the emitter in the second execution slot must have a delay. Also
// for records the page cannot show (an order such as [0, 2]). kSecondIrDelayText, or null.
const char* CheckSecondIrDelay(const TQH250FuncMod& actions);

}  // namespace qhc::rules
