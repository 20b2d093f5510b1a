// The device protocol: the 32-byte message header, event numbers, result codes and every body
// layout. The structures are the in-memory (host-order) form used by the library, the UI, the
// backup file and the simulator; `SwapWire` turns one into its wire form and back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "mox/types.h"

// ---- events -------------------------------------------------------------------------------------
constexpr u16 QH250_EVT_LOGIN = 2500;
constexpr u16 QH250_EVT_LOGIN_ACK = 2501;
constexpr u16 QH250_EVT_SET_PASSWORD = 2502;
constexpr u16 QH250_EVT_SET_PASSWORD_ACK = 2503;
constexpr u16 QH250_EVT_GET_BRD_INFO = 2504;
constexpr u16 QH250_EVT_GET_BRD_INFO_ACK = 2505;
constexpr u16 QH250_EVT_SET_BRD_INFO = 2506;
constexpr u16 QH250_EVT_SET_BRD_INFO_ACK = 2507;
constexpr u16 QH250_EVT_REBOOT = 2508;
constexpr u16 QH250_EVT_REBOOT_ACK = 2509;
constexpr u16 QH250_EVT_TFTP_UPDATE_FIRST = 2510;
constexpr u16 QH250_EVT_TFTP_UPDATE_FIRST_ACK = 2511;
constexpr u16 QH250_EVT_TFTP_UPDATE_SECOND = 2512;
constexpr u16 QH250_EVT_TFTP_UPDATE_SECOND_ACK = 2513;
constexpr u16 QH250_EVT_GET_NETPARAM = 2514;
constexpr u16 QH250_EVT_GET_NETPARAM_ACK = 2515;
constexpr u16 QH250_EVT_SET_NETPARAM = 2516;
constexpr u16 QH250_EVT_SET_NETPARAM_ACK = 2517;
constexpr u16 QH250_EVT_RESTORE = 2518;
constexpr u16 QH250_EVT_RESTORE_ACK = 2519;
constexpr u16 QH250_EVT_GET_WORK_MODE = 2520;
constexpr u16 QH250_EVT_GET_WORK_MODE_ACK = 2521;
constexpr u16 QH250_EVT_SET_WORK_MODE = 2522;
constexpr u16 QH250_EVT_SET_WORK_MODE_ACK = 2523;
constexpr u16 QH250_EVT_SET_HEART_BEAT = 2524;
constexpr u16 QH250_EVT_SET_HEART_BEAT_ACK = 2525;
constexpr u16 QH250_EVT_GET_POWER = 2526;
constexpr u16 QH250_EVT_GET_POWER_ACK = 2527;
constexpr u16 QH250_EVT_LOGIN_OTHER = 2528;
constexpr u16 QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY = 2529;
constexpr u16 QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY = 2530;
constexpr u16 QH250_EVT_SET_DEBUG_MODE = 2531;
constexpr u16 QH250_EVT_SET_DEBUG_MODE_ACK = 2532;
constexpr u16 QH250_EVT_GET_DEBUG_MODE = 2533;
constexpr u16 QH250_EVT_GET_DEBUG_MODE_ACK = 2534;
constexpr u16 QH250_EVT_SET_INFRARED = 2535;
constexpr u16 QH250_EVT_SET_INFRARED_ACK = 2536;
constexpr u16 QH250_EVT_SET_UART = 2537;
constexpr u16 QH250_EVT_SET_UART_ACK = 2538;
constexpr u16 QH250_EVT_GET_INFRARED = 2539;
constexpr u16 QH250_EVT_GET_INFRARED_ACK = 2540;
constexpr u16 QH250_EVT_GET_UART = 2541;
constexpr u16 QH250_EVT_GET_UART_ACK = 2542;
constexpr u16 QH250_EVT_SET_RADIO = 2543;
constexpr u16 QH250_EVT_SET_RADIO_ACK = 2544;
constexpr u16 QH250_EVT_GET_RADIO = 2545;
constexpr u16 QH250_EVT_GET_RADIO_ACK = 2546;

constexpr u16 QH250_EVT_FIRST = QH250_EVT_LOGIN;
constexpr u16 QH250_EVT_LAST = QH250_EVT_GET_RADIO_ACK;

// Platform events used inside the tool only, never on the wire.
constexpr u16 QHC_EVT_LINK_CLOSED = 2002;
constexpr u16 QHC_EVT_SEARCH_REPLY = 2005;

// ---- result codes (wOptRtn) ---------------------------------------------------------------------
constexpr u16 QHC_RTN_OK = 0;
constexpr u16 QHC_RTN_BAD_USER = 0x8001;
constexpr u16 QHC_RTN_BAD_PASSWORD = 0x8002;
constexpr u16 QHC_RTN_DEFAULT_PASSWORD = 0x800A;
constexpr u16 QHC_RTN_LOCKED = 0x800B;
constexpr u16 QHC_RTN_NO_ANSWER = 0xFFFF;
// Made up by the library, never sent by a device: the device claimed success without sending the
// whole structure it was asked for.
constexpr u16 QHC_RTN_INCOMPLETE = 0xFFFE;
constexpr u16 QHC_MAX_TRIES = 5;  // failed logins before the account locks

// Work-mode format: devices whose version text sorts above this one speak the new format (the
// decision itself is qhc::rules::UsesNewWorkModeFormat).
constexpr const char* QHC_NEW_WORKMODE_VERSION = "V5.2.0.4.0.20181226";

constexpr u32 QHC_HEADER_SIZE = 32;
constexpr u32 QHC_MAX_MESSAGE = 65535;  // header + body

#pragma pack(push, 1)

struct TQhcMsgHead {
  u32 dwReserved0;
  u32 dwReserved4;
  u32 dwReserved8;
  u16 wReserved12;
  u16 wTryCount;  // login acknowledgement: failed attempts so far
  u32 dwReserved16;
  u32 dwEvent;
  u32 dwReserved24;
  u16 wOptRtn;   // result of an acknowledgement
  u16 wBodyLen;  // body bytes after the header
};

struct TQH250LoginInfo {
  char UserName[64];
  char Password[64];  // the digest: 32 lowercase hex digits, then zeros
};

struct TQH250BrdInfo {
  u8 Unknown0[6];
  u16 wBoardFlag;      // BE, not interpreted
  u16 wHardType;       // BE, hardware type code (0, 1374, ...)
  u8 Unknown10[70];
  u32 dwBoardValue;    // BE, not interpreted
  char SoftVersion[20];
};

struct TQH250NetParam {
  u16 wReserved;  // raw: stays in host order on the wire
  u16 MqttPort;
  u32 dwIP;       // socket-address form: a.b.c.d = a + b<<8 + c<<16 + d<<24
  u32 dwSubMask;
  u32 dwGateway;
  u32 dwMqttIP;
};

struct TQH250UartModParam {
  u8 UartFlag;
  u8 UartSndLen;  // 0..36
  u8 UartRevLen;  // 0..36
  u8 UartDelay;
  u8 UartSndDat[36];
  u8 UartRevDat[36];
};

struct TQH250IrModParam {
  u8 IrFlag;
  u8 IrIndex;
  u8 IrDelay;
  u8 Reserved;
};

struct TQH250FuncMod {
  u8 AcFlag;
  u8 AcDelay;
  u8 SwFlag;
  u8 SwDelay;
  u8 UartFlag;
  u8 UartDelay;
  u8 UartExcOrd[3];
  u8 Reserved[3];
  TQH250UartModParam UartModParam[3];
  u8 IrSend;
  u8 IrSendDelay;
  u8 IrExcOrd[2];
  TQH250IrModParam IrModParam[2];
};

struct TQH250SigleMode {
  u32 Mode;         // 0, 1 or 2
  u32 ModeOperate;  // set acknowledgement: 4 accepted, 5/6 executed with a report
  u32 CurrMod;
  TQH250FuncMod FuncMod[2];  // [0] power-on (open), [1] power-off (close)
  u8 ACFlag;        // report bytes of a 5/6 acknowledgement
  u8 SwFlag;
  u8 Uart0Send;
  u8 Uart0Feedback;
  u8 Uart1Send;
  u8 Uart1Feedback;
  u8 Uart2Send;
  u8 Uart2Feedback;
  u8 IrSend1;
  u8 IrSend2;
  u8 Reserved[2];
};

// Radio ID entry: byte 0 = 1 for the open action, 0 for close; bytes 1..4 = the ID.
constexpr int QHC_RADIO_IDS = 5;
constexpr int QHC_RADIO_ID_BYTES = 5;

struct TQH250OldFuncMod {
  u8 AcFlag;
  u8 AcDelay;
  u8 Unknown2[210];
  u8 RfFlag;
  u8 RfID[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES];
};

struct TQH250WorkMode {  // old format, carried raw
  TQH250OldFuncMod FuncMod[4];
};

struct TQH250RadioSet {
  u8 RfFlag;
  u8 Reserved[2];
  u8 RfID[QHC_RADIO_IDS][QHC_RADIO_ID_BYTES];
};

struct TQH250UartSetParam {
  u32 Parity;
  u32 Date;  // data bits
  u32 Stop;
  u32 Protocl;
  u32 Baud;
};

struct TQH250UartSet {
  TQH250UartSetParam UartSetParam[3];
};

struct TIrinstructItem {
  u8 Irstudy;
  u8 IrIndex;  // 0..9
  u8 Irsend;
  u8 Ir1Open;  // acknowledgement: 2 = sending finished
  u8 Ir2Open;
  u8 IrStudyEnd;  // acknowledgement: 1 = learning finished
  u8 IrStudytimeout;
  u8 IrSave;  // acknowledgement: 2 = stored
  char ir_name[20];
};

constexpr int QHC_IR_SLOTS = 10;

struct TIrinstruct {
  TIrinstructItem ir_instruct[QHC_IR_SLOTS];
};

struct TQH250UpdateInfo {
  u32 dwTftpIP;    // socket-address form
  u32 dwFileSize;
  char TargetName[76];  // "lpc1837_app"
  char FileName[248];   // "qh250.bin"
  u8 Flag;
  u8 Reserved[3];
};

struct TQH250UpdateNotify {
  u32 dwValue;  // BE, not interpreted
  u8 Unknown4;
  char Version[67];  // version text of the fetched firmware
};

struct TQH250Power {
  u32 dwCurrent;  // mA
  u32 dwEnergy;   // thousandths of the shown unit
};

#pragma pack(pop)

static_assert(sizeof(TQhcMsgHead) == 32);
static_assert(sizeof(TQH250LoginInfo) == 128);
static_assert(sizeof(TQH250BrdInfo) == 104);
static_assert(sizeof(TQH250NetParam) == 20);
static_assert(sizeof(TQH250UartModParam) == 76);
static_assert(sizeof(TQH250IrModParam) == 4);
static_assert(sizeof(TQH250FuncMod) == 252);
static_assert(sizeof(TQH250SigleMode) == 528);
static_assert(sizeof(TQH250OldFuncMod) == 238);
static_assert(sizeof(TQH250WorkMode) == 952);
static_assert(sizeof(TQH250RadioSet) == 28);
static_assert(sizeof(TQH250UartSetParam) == 20);
static_assert(sizeof(TQH250UartSet) == 60);
static_assert(sizeof(TIrinstructItem) == 28);
static_assert(sizeof(TIrinstruct) == 280);
static_assert(sizeof(TQH250UpdateInfo) == 336);
static_assert(sizeof(TQH250UpdateNotify) == 72);
static_assert(sizeof(TQH250Power) == 8);

namespace qhc {

// Converts the big-endian fields between host and wire order, in place; applying it twice gives
// the original back. Raw fields are left as they are.
void SwapWire(TQhcMsgHead& v);
void SwapWire(TQH250BrdInfo& v);
void SwapWire(TQH250NetParam& v);
void SwapWire(TQH250SigleMode& v);
void SwapWire(TQH250UartSet& v);
void SwapWire(TQH250UpdateInfo& v);
void SwapWire(TQH250UpdateNotify& v);
void SwapWire(TQH250Power& v);
// Raw structures: nothing to convert.
inline void SwapWire(TQH250LoginInfo&) {}
inline void SwapWire(TQH250WorkMode&) {}
inline void SwapWire(TQH250RadioSet&) {}
inline void SwapWire(TIrinstructItem&) {}
inline void SwapWire(TIrinstruct&) {}
inline void SwapWire(u8&) {}  // the debug-mode body is one byte

// One whole message in wire form.
using Message = std::vector<u8>;

// A request or acknowledgement: header with the event (and result, try count), then the body
// converted on a copy. The body is dropped when the whole would exceed 65535 bytes.
Message BuildMessage(u32 event, const void* wireBody = nullptr, u16 bodyLen = 0, u16 optRtn = 0,
                     u16 tryCount = 0);
// Only body types with a wire conversion: a pointer or nullptr must reach the raw form above.
template <class T>
  requires requires(T& v) { SwapWire(v); }
Message BuildMessage(u32 event, const T& hostBody, u16 optRtn = 0, u16 tryCount = 0) {
  T wire = hostBody;
  SwapWire(wire);
  return BuildMessage(event, &wire, u16(sizeof wire), optRtn, tryCount);
}

// The header of a wire message in host order; false when fewer than 32 bytes are given.
bool ReadHeader(std::span<const u8> message, TQhcMsgHead* head);

// The body of a wire message as T in host order, taken as far as it goes with the rest zero; a
// longer body is cut to T. False (and *out untouched) only when the header announces no body.
template <class T>
bool ReadBody(std::span<const u8> message, T* out) {
  TQhcMsgHead head;
  if (!ReadHeader(message, &head) || head.wBodyLen == 0) return false;
  const size_t given =
      std::min({size_t(head.wBodyLen), message.size() - QHC_HEADER_SIZE, sizeof(T)});
  T v{};
  std::memcpy(&v, message.data() + QHC_HEADER_SIZE, given);
  SwapWire(v);
  *out = v;
  return true;
}

// The body as T in host order only when the message holds all of it; a longer body is cut to T.
template <class T>
bool ReadWholeBody(std::span<const u8> message, T* out) {
  TQhcMsgHead head;
  if (!ReadHeader(message, &head) || head.wBodyLen < sizeof(T) ||
      message.size() < QHC_HEADER_SIZE + sizeof(T)) {
    return false;
  }
  return ReadBody(message, out);
}

// The password digest: MD5 of the text (without the NUL) as 32 lowercase hex digits, a NUL and
// zeros to 64 bytes.
void PasswordDigest(const char* password, char out[64]);

// Event names and log levels.
struct EventInfo {
  u16 event;
  const char* name;
  u8 level;  // 3 = heartbeat and power, 2 = everything else
};
std::span<const EventInfo> EventTable();
const EventInfo* FindEvent(u32 event);

// IPv4 text <-> socket-address form.
u32 AddrFromText(const char* text);  // 0 when not a dotted quad
std::string AddrToText(u32 addr);

}  // namespace qhc
