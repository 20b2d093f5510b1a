// Inside of a simulated device: its connections (device.cpp) and its protocol state
// (protocol.cpp). Everything here is touched only with the loop's lock held.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "loop.h"
#include "qhcsearch/search.h"
#include "sim/device.h"

namespace qh250sim::detail {

struct Conn {
  u64 id = 0;
  int fd = -1;
  u64 watch = 0;
  bool writeWatched = false;
  std::vector<u8> in;
  std::deque<qhc::Message> out;  // messages not fully written yet, one write each
  size_t outOffset = 0;
  bool loggedIn = false;
  bool closeWhenFlushed = false;
  Clock::time_point readyAt{};  // requests are handled in order, none before this
  u32 dripMs = 0;               // > 0: one byte is written per period
  bool dripDue = false;         // the next byte's write is scheduled
  bool heartbeatDrip = false;   // unasked heartbeat acknowledgements are scheduled
  u32 inFlight = 0;             // requests read and neither answered nor given up yet
};

// What the fault settings decided for one request.
struct RequestFault {
  bool garbage = false;
  bool garbageInstead = false;
};

// One simulated power-on/off of a work mode (ModeOperate 2 or 3).
struct Execution {
  struct Step {
    int result;  // index into the ten result bytes
    u8 before;
    u8 after;
    Clock::time_point at;
  };
  bool active = false;
  bool applied = false;  // its effects on the device state were taken over
  u64 conn = 0;          // repeats come from the connection that started it
  u32 op = 0;
  TQH250SigleMode record{};
  std::vector<Step> steps;
  Clock::time_point lastSeen{};
};

struct Learning {
  bool active = false;
  int slot = 0;
  u64 conn = 0;
  char name[20] = {};
  u64 progressTimer = 0;
  u64 endTimer = 0;
  int finishedSlot = -1;  // last slot learned, until the next infrared operation
};

// A search datagram as it arrived.
struct SearchDatagram {
  std::span<const u8> bytes;
  u32 from = 0;  // requester, host order
  InterfaceKind arrivedOn = InterfaceKind::Other;
};

struct DeviceImpl {
  DeviceImpl(Device& device, const Config& config, std::shared_ptr<Loop> loop,
             std::shared_ptr<SearchHub> hub);

  Device& device;
  const Config& config;
  std::shared_ptr<Loop> loop;
  std::shared_ptr<SearchHub> hub;

  // ---- connections (device.cpp) ----
  bool started = false;
  int listenFd = -1;
  u64 listenWatch = 0;
  u16 port = 0;
  std::map<u64, Conn> conns;
  u64 nextConn = 1;
  RequestFault current;  // of the request being handled
  u32 maxInFlight = 0;   // the most requests one connection had in flight at once

  bool Listen(std::string* error);
  void CloseListener();
  void OnAccept();
  void OnIo(u64 id, u32 events);
  void OnBytes(u64 id);
  void OnRequest(u64 id, qhc::Message message);
  void Process(u64 id, const qhc::Message& message, RequestFault fault);
  void Settled(u64 id);  // a request of this connection is answered or given up
  void Send(Conn& c, qhc::Message message);
  void Flush(Conn& c);
  void CloseConn(u64 id);
  void CloseAfterFlush(Conn& c);
  void CloseAll();
  // The acknowledgement of the request being handled, after the garbage fault.
  void Answer(Conn& c, qhc::Message message);
  // A message the device sends by itself (nothing while silent).
  void Unsolicited(u64 conn, qhc::Message message);
  // The broken-answer fault; false when it leaves the answer as it is.
  bool Break(Conn& c, const qhc::Message& message);
  void DripHeartbeat(u64 id);
  Conn* FindConn(u64 id);
  void Log(const std::string& line);

  // ---- faults ----
  Faults faults;
  std::mt19937_64 faultRng;
  std::mt19937_64 valueRng;  // power jitter and learned codes: independent of the fault draws
  double Unit();
  bool Chance(double p);
  qhc::Message Garbage();

  // ---- device state (protocol.cpp) ----
  Settings settings;
  Settings factory;
  std::string digest;
  std::string factoryDigest;
  std::array<std::vector<u8>, QHC_IR_SLOTS> irCodes;
  std::array<std::vector<u8>, QHC_IR_SLOTS> factoryIrCodes;
  u16 failures = 0;
  Clock::time_point lockedUntil{};
  bool rebooting = false;
  u32 reboots = 0;
  TQH250UartSet uartInEffect{};  // taken from the stored settings at start and at every reboot
  Learning learning;
  Execution execution;
  u32 irSent[2] = {0, 0};
  bool acRelay = false;
  bool swRelay = false;
  u32 executions = 0;
  u32 workModeWrites = 0;
  double energy = 0;  // mW·h
  Clock::time_point energyAt{};
  std::optional<TQH250UpdateInfo> update;
  u32 updateSteps[2] = {0, 0};
  u64 requests = 0;

  void InitState();
  void Handle(Conn& c, const TQhcMsgHead& head, const qhc::Message& message);
  void Ack(Conn& c, u32 request, u16 optRtn = 0, u16 tryCount = 0);
  template <class T>
  void AckWith(Conn& c, u32 request, const T& body, u16 optRtn = 0) {
    Answer(c, qhc::BuildMessage(request + 1, body, optRtn));
  }
  void Login(Conn& c, const qhc::Message& message);
  void Evict(u64 id);
  void SetPassword(Conn& c, const qhc::Message& message);
  void Restore(Conn& c, const qhc::Message& message);
  void GetWorkMode(Conn& c, const TQhcMsgHead& head, const qhc::Message& message);
  void SetWorkMode(Conn& c, const TQhcMsgHead& head, const qhc::Message& message);
  void Execute(Conn& c, const TQH250SigleMode& request);
  void StartExecution(u64 conn, const TQH250SigleMode& request, Clock::time_point now);
  // Whether the equipment on `port` answers what the port's settings expect.
  bool ExpectedAnswer(int port, const TQH250UartModParam& settings) const;
  void SetInfrared(Conn& c, const qhc::Message& message);
  void StartLearning(Conn& c, const TIrinstructItem& item);
  void LearningProgress();
  void LearningDone();
  void StopLearning();
  TQH250RadioSet Radio() const;
  TQH250Power Power();
  TQH250BrdInfo BoardInfo() const;
  bool NewFormat() const;
  void BeginReboot();
  void ComeBack();
  void StoreSlot(int slot, const char* name);
  std::vector<u8> NewCode();
  // The plain password when the device knows it: a change over TCP brings only its digest.
  std::optional<std::string> plainPassword;

  // ---- search answers (search.cpp) ----
  std::array<u8, 6> mac{};
  std::array<u8, 32> challenge{};
  int searchFd = -1;  // on address:search port: unicasts in, every reply out
  u64 searchWatch = 0;
  u64 searchReplies = 0;
  u32 searchNetSets = 0;
  u32 searchRefused = 0;

  bool OpenSearch(std::string* error);  // also draws a new challenge
  void CloseSearch();
  void OnSearchReadable();
  // A request that reached this device (unicast, or a broadcast the hub hands to every device).
  void OnSearchRequest(const SearchDatagram& d, const qhcsearch::TSearchRequest& q);
  bool Authorized(const qhcsearch::TSearchRequest& q, const char* what);
  void ApplySearchNetParam(std::span<const u8> payload);
  TDevSearchInfo SearchRecord() const;
  void SendSearchReply(u32 to);  // called by the hub when this reply's turn has come

  // ---- firmware (update.cpp) ----
  std::string version;  // running
  std::shared_ptr<const std::vector<u8>> firmware;
  std::string firmwareVersion;
  bool firmwareStaged = false;
  bool installing = false;
  std::thread fetcher;
  bool fetching = false;
  u64 fetchGeneration = 0;  // a fetch that ends after this changed is dropped
  u64 installTimer = 0;

  void StartFetch(const TQH250UpdateInfo& info);
  void FetchDone(u64 generation, const TQH250UpdateInfo& info, bool ok, const std::string& error,
                 std::vector<u8> bytes);
  void NotifyFirst(u16 result, u32 bytes, const std::string& imageVersion);
  void Install();
  // A reboot or stop loses the staged image, an install not done yet and a fetch in progress.
  void DropStagedFirmware();
};

// What a device without an agent of its own uses.
std::shared_ptr<UpdateAgent> MakeBuiltInUpdater();

// A NUL-terminated text inside a fixed field.
std::string FieldText(const char* field, size_t size);

}  // namespace qh250sim::detail
