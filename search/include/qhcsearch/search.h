// Device search over UDP: the device record, the exported search operations, the engine's
// settings, and the packet codec (pure functions, also used by tests and the fuzz target).
//
// Packets start with "NDT1"/"NDT2", carry big-endian fields and go to one UDP port (5513 unless
// set otherwise) on which the replies come back as well.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mox/types.h"

#pragma pack(push, 1)

// One device found by the search, in host order; zero wherever the reply carried nothing.
// Text fields always end with a NUL.
struct TDevSearchInfo {
  u8 Mac[6];
  u16 wReserved6;          // copied as received
  u32 dwIP;                // host-order number: 192.168.1.2 = 0xC0A80102
  u32 dwValue12;           // not interpreted
  u32 dwValue16;           // not interpreted
  u32 dwValue20;           // not interpreted
  u32 dwDevType;           // device type code, see qhcsearch::ModelNameForType
  u16 wReserved28;         // copied as received
  u32 dwValue30;           // not interpreted
  u8 Data34[64];           // copied as received
  u16 wValue98;            // not interpreted
  u8 HasName;              // a name block was received
  u8 HasModel;             // a model block was received
  u8 byValue102;           // copied as received
  u8 HasThird;             // a third text block was received
  u8 Data104[4];           // copied as received
  char DevName[33];        // "---" when the reply had no name block
  char SerialNo[11];
  char ModelName[33];      // from the reply, else from the type-code table
  char ThirdText[15];      // not interpreted
  u16 ExtKind;             // 0, 0xF7F7 (version) or 0xF7F8 (version and challenge)
  char SoftVersion[64];
  u16 wExtValue;           // 1 unless the reply had an 0xF7F7/0xF7F8 extension
  u8 Challenge[32];        // the digest of a set or reboot request is built from it
  u8 ExtData300[16];       // not interpreted
  u8 ExtData316[64];       // not interpreted
  u32 IsNdt2;              // 1 when the reply's tag was "NDT2"
};

// A device's short report (message id 4).
struct TDevShortReport {
  u8 Mac[6];
  u32 dwValue;  // host order, not interpreted
};

// Authentication block of a long-form packet.
struct TNdtAuth {
  char UserName[32];  // at most 31 characters, NUL-terminated
  u8 Digest[16];      // raw MD5, see qhcsearch::MakeNdtAuth
  u16 wReserved;      // 0
};

#pragma pack(pop)

static_assert(sizeof(TDevSearchInfo) == 384);
static_assert(sizeof(TDevShortReport) == 10);
static_assert(sizeof(TNdtAuth) == 50);

// Callback types.
constexpr int MSG_ACK_DETECT_REPLY = 2;  // record: const TDevSearchInfo*
constexpr int MSG_ACK_SHORT_REPORT = 4;  // record: const TDevShortReport*

// Runs on the engine's processing thread; it must not call InitMspSearch or ExitMspSearch (they
// refuse there). Clearing the callback waits until a call in progress has returned.
typedef void (*MSGACKCB)(int type, const void* record, int user);

// ---- exported operations (the engine is created on first use of any of them) -----------------
MOX_API bool InitMspSearch(void);
MOX_API bool ExitMspSearch(void);
MOX_API bool SetMsgAckCB(MSGACKCB callback, int user);
MOX_API u8 SetDevDetectCtrl(u8 on);
MOX_API bool SendDevDetectMsg(u8 refresh);
// first/last: host-order addresses; at most 511 addresses from first are probed.
MOX_API bool SendDevDetectMsgByUnicast(u8 refresh, u32 first, u32 last);
// ip: host-order address of the device, 0 = broadcast only. mac: 6 bytes, not all zero.
// challenge: 32 bytes (may be null: zeros). Authenticated when user and password are both given.
// param98 is converted to network order in place before it is sent.
MOX_API bool SendNetPrmMsg(u32 ip, const u8* mac, const u8* challenge, const char* user,
                           const char* password, u8* param98);
// As SendNetPrmMsg with MAC, address and challenge from dev; authenticated only when dev carries
// the 0xF7F8 extension (and user and password are given).
MOX_API bool SendNetPrmMsgS(const TDevSearchInfo* dev, const char* user, const char* password,
                            u8* param98);
MOX_API bool SendRebootMsg(u32 ip, const u8* mac, const u8* challenge, const char* user,
                           const char* password);

namespace qhcsearch {

constexpr u16 kDefaultSearchPort = 5513;

constexpr u16 kIdDetect = 1;
constexpr u16 kIdDetectReply = 2;
constexpr u16 kIdSetNetParam = 3;
constexpr u16 kIdShortReport = 4;
constexpr u16 kIdReboot = 5;
constexpr u16 kLongFormMark = 0x3210;
constexpr u16 kExtVersion = 0xF7F7;
constexpr u16 kExtChallenge = 0xF7F8;

constexpr size_t kShortHeaderSize = 18;
constexpr size_t kLongHeaderSize = 20;
constexpr size_t kTrailerSize = 16;
constexpr size_t kDetectSize = 34;
constexpr size_t kUnicastDetectSize = 36;
constexpr size_t kNetParamSize = 98;
constexpr size_t kReplyFixedSize = 120;     // a detect reply without optional blocks
constexpr size_t kMinDatagram = 18;
constexpr size_t kMaxDatagram = 1024;
constexpr u32 kMaxSweep = 511;              // addresses probed by one unicast sweep
constexpr size_t kMaxAdapters = 32;
constexpr size_t kMaxAdapterAddrs = 16;
// Datagrams waiting for the processing thread; the receive thread drops what comes beyond.
constexpr size_t kMaxQueuedPackets = 1024;

// ---- settings (take effect for the next operation; the port for the receive socket at the
// next InitMspSearch) ----------------------------------------------------------------------------

// Comma-separated interface names ("lo,veth1") to search on instead of the physical adapters.
// An empty text drops the setting; the environment variable QHC_SEARCH_ADAPTERS is used then,
// and without it the physical adapters (those with a /sys/class/net/<if>/device link).
// With an explicit list, unicast destinations outside the listed adapters' subnets are refused.
void SetSearchAdapters(std::string_view list);
// The explicit list in force (setting, else environment); nullopt = physical adapters.
std::optional<std::vector<std::string>> SearchAdapterList();
std::vector<std::string> ParseAdapterList(std::string_view list);

void SetSearchPort(u16 port);  // destination of every packet and port of the receive socket
u16 SearchPort();
void SetSweepPauseMs(u32 ms);  // pause after each packet of a unicast sweep; 20 by default
u32 SweepPauseMs();

// What the receive thread took in since the process started: datagrams that passed the receive
// filter, and how many of them it dropped because the queue to the processing thread was full.
struct TSearchReceiveStats {
  u64 accepted = 0;
  u64 dropped = 0;
};
TSearchReceiveStats SearchReceiveStats();

// ---- adapters ------------------------------------------------------------------------------
struct TSearchAdapterAddr {
  char IpAddr[16];  // dotted quad
  char IpMask[16];
};

struct TSearchAdapter {
  std::string name;  // interface name
  bool loopback = false;
  u8 Mac[6] = {};
  u32 dwAddrCount = 0;
  TSearchAdapterAddr Addr[kMaxAdapterAddrs] = {};
};

// Reads the interfaces with IPv4 addresses (nothing is sent). With names: those interfaces in
// that order; without: the ones that have a <sysNetRoot>/<if>/device entry. At most 32 adapters
// of at most 16 addresses.
std::vector<TSearchAdapter> EnumerateSearchAdapters(
    const std::optional<std::vector<std::string>>& names,
    const std::string& sysNetRoot = "/sys/class/net");
// The engine's adapter table as the last refresh left it.
std::vector<TSearchAdapter> CurrentSearchAdapters();
// True when the host-order address lies in the subnet of one of the adapter's addresses.
bool AdapterHasSubnet(const TSearchAdapter& adapter, u32 hostAddr);

// ---- codec ---------------------------------------------------------------------------------
// Model name of a device type code; "unknowdev" for codes not in the table.
const char* ModelNameForType(u32 type);

// The receive filter: 18..1024 bytes, tag "NDT1"/"NDT2", message id 1, 2 or 4 at offset 16.
bool AcceptDatagram(std::span<const u8> datagram);
// A detect reply (id 2, at least 120 bytes, optional blocks wholly inside) as a device record.
std::optional<TDevSearchInfo> DecodeDetectReply(std::span<const u8> datagram);
// A short report (id 4, at least 22 bytes).
std::optional<TDevShortReport> DecodeShortReport(std::span<const u8> datagram);

std::array<u8, kDetectSize> BuildDetectPacket(std::span<const u8, 6> srcMac);
std::array<u8, kUnicastDetectSize> BuildUnicastDetectPacket(std::span<const u8, 6> srcMac);

// Digest = raw MD5 of: the challenge as 64 uppercase hex digits, ":", user, ":", password. The
// user name is cut to 31 characters, in the block and in the digest alike.
TNdtAuth MakeNdtAuth(std::span<const u8, 32> challenge, const char* user, const char* password);
// The set-parameters record from host to network order, in place: the u32 at 0, 6, 10, 14, 20
// and the u16 at 88.
void NetParamToWire(std::span<u8, kNetParamSize> param);
// Short form without auth, long form (mark 0x3210, auth block) with it; the payload goes as is.
std::vector<u8> BuildSetNetParamPacket(std::span<const u8, 6> srcMac, std::span<const u8, 6> dstMac,
                                       const TNdtAuth* auth,
                                       std::span<const u8, kNetParamSize> wireParam);
std::vector<u8> BuildRebootPacket(std::span<const u8, 6> srcMac, std::span<const u8, 6> dstMac,
                                  const TNdtAuth* auth);

// ---- the device side of the same layouts (simulated devices, tests) -----------------------------
// A detect reply that DecodeDetectReply turns back into `record`: the blocks its flags announce
// (name when HasName is non-zero, model and third text when their flag is 1), the extension its
// ExtKind names (none for 0; 0xF7F7: the version; 0xF7F8: all 180 bytes; any other kind: the
// kind and 64 zero bytes) and the tag "NDT2" when IsNdt2 is non-zero. Short form, no trailer.
std::vector<u8> EncodeDetectReply(const TDevSearchInfo& record);

// A request as a device reads it.
struct TSearchRequest {
  u16 id = 0;
  u8 SrcMac[6] = {};
  u8 DstMac[6] = {};
  bool longForm = false;         // an authentication block came with it
  TNdtAuth auth{};               // zero in the short form
  std::span<const u8> payload;   // the rest of the datagram (the sender's trailer included)
};
// Tag "NDT1"/"NDT2"; short form, or long form (mark 0x3210, id, a whole authentication block).
std::optional<TSearchRequest> DecodeSearchRequest(std::span<const u8> datagram);
// The set-parameters record from network to host order, in place: the inverse of NetParamToWire.
void NetParamFromWire(std::span<u8, kNetParamSize> param);

}  // namespace qhcsearch
