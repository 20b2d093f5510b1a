// A simulated QH250 controller: listens on a loopback address, speaks the TCP device protocol
// with real state, and can be told to misbehave. Usable in-process by tests and by qh250-sim.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qhclib/protocol.h"

namespace qh250sim {

namespace detail {
class Loop;
class SearchHub;
class BuiltInUpdater;
struct DeviceImpl;
}  // namespace detail

class Device;

enum class Model { QH250, QH250L, OldQH250 };

// "QH250", "QH250-L", "old QH250".
const char* ModelName(Model model);
// Command-line names: "qh250", "qh250-l", "old" (case-insensitive).
std::optional<Model> ParseModel(std::string_view text);
// Defaults per model: the firmware version text and the hardware type code the UI tells the
// generations apart by (QH250-L 0, the others 1).
std::string DefaultVersion(Model model);
u16 DefaultHardwareType(Model model);

// Everything the device keeps across requests (host order, as the library holds it). The factory
// settings are one of these; a restore puts them back.
struct Settings {
  TQH250NetParam net{};
  u8 debugMode = 0;
  TQH250RadioSet radio{};  // new-format devices; old ones keep radio in oldTable record 0
  TQH250UartSet uart{};
  TIrinstruct ir{};             // slot k holds IrIndex k and its name; operation bytes are 0
  TQH250FuncMod modes[3][2]{};  // new format: per mode, power-on and power-off actions
  u32 currMod = 0;              // the active mode
  TQH250WorkMode oldTable{};    // old format, kept byte for byte
};

// Plausible settings of a device at `address` (net parameters, 9600 8N1 serial ports).
Settings DefaultSettings(const std::string& address);
// Serial ports as devices report them outside the tool's lists: one that was never set up
// (every line setting 0), and one at 14400 baud 8N1 (a rate real ports offer).
TQH250UartSetParam UartNeverSetUp();
TQH250UartSetParam Uart14400();

// Ways to misbehave. All random choices come from one generator seeded with `seed`, so a run is
// repeatable for the same sequence of requests; setting the faults restarts the generator.
struct Faults {
  bool silent = false;            // read requests, never answer (heartbeats included)
  u32 slowMs = 0;                 // every request is handled this much later (order is kept)
  bool dropNext = false;          // close the connection on the next request, unanswered; one shot
  double dropProbability = 0;     // the same, per request
  // Per answer: a message of an event outside the protocol, random bytes under a header whose
  // length covers exactly them, so a reader that frames by the header steps over it.
  double garbageProbability = 0;
  bool garbageInstead = false;    // the garbage replaces the answer instead of preceding it
  // Soak mix, per request: 5 % unanswered, 3 % link dropped, 7 % garbage before and 3 % instead
  // of the answer, 20 % delayed by up to mixMaxDelayMs; the rest is answered normally.
  bool mix = false;
  u32 mixMaxDelayMs = 500;
  u64 seed = 1;
  // Infrared: a learning never succeeds, the device reports its time-out (IrStudytimeout 1)
  // after learnMs instead; and learn, save, delete and send requests are refused.
  bool learnFails = false;
  bool refuseInfrared = false;
  // Password changes are refused (0x8002) and the password stays.
  bool refusePassword = false;
  // Broken answers to every request but the login and the heartbeats, so that a session gets as
  // far as its first read.
  enum class Broken {
    None,
    CutThenClose,   // the header and half the announced body, then the connection closes
    EmptyBody,      // the header alone, announcing no body
    ShortBody,      // half the body, announced so
    ByteDrip,       // from then on every byte the connection sends is dripMs after the one before
    HeartbeatDrip,  // no answer; instead a heartbeat acknowledgement every dripMs from then on
  };
  Broken broken = Broken::None;
  u32 dripMs = 0;  // 0 = 2000 ms a byte, 1000 ms a heartbeat
};

// Hook for the firmware upgrade. The device acknowledges both steps with 0 by itself; an agent
// then does the real work and reports with Device::Notify (QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY /
// _SECOND_NOTIFY). Called on the device's loop thread with the device locked, right after the
// acknowledgement went out: start the work and return. Without an agent of its own a device uses
// the built-in one (sim/firmware.h): a real TFTP fetch, then install and reboot.
class UpdateAgent {
 public:
  virtual ~UpdateAgent() = default;
  virtual void First(Device& device, const TQH250UpdateInfo& info) = 0;
  virtual void Second(Device& device, const TQH250UpdateInfo& info) = 0;
};

// The answers to the UDP search protocol. The device answers detect requests, broadcast
// (127.255.255.255 on loopback; elsewhere 255.255.255.255 and its subnet's broadcast address) or
// to its own address, with a detect reply to the requester's address on the search port.
// Set-network-parameters and reboot by MAC are obeyed when the destination MAC is the device's
// and, where needed, the digest holds: a device that publishes a challenge (0xF7F8) takes the
// long form only; a long-form digest is checked against the published challenge (zeros without
// one), the user name and the plain password. Requests are answered only when they arrived on
// the loopback interface, or, with allowAnyAddress, on a veth interface (a namespace of a test's
// own): never on a real one.
//
// The reply record (TDevSearchInfo offsets, host order): MAC; 8 the listening address; 12 subnet
// mask, 16 gateway, 20 MQTT server (host-order numbers) and 98 the TCP port, from the current
// settings; 24 type code; the blocks and extension chosen below; 202 the running firmware's
// version; 266 = 0.
//
// The set-parameters record, as this device reads it (host order after NetParamFromWire):
// 0 u32 address, 6 u32 subnet mask, 10 u32 gateway, 14 u32 MQTT server (host-order numbers),
// 88 u16 MQTT port; the other bytes are not interpreted. Only the stored settings change: the
// device keeps listening where it was started, unless moveOnNetSet.
//
// A device at 127.0.0.1, where a searcher on loopback sends from and takes its replies, answers
// broadcasts only (a socket of its own on that address and port would take the replies). Any
// other address a searcher in the same namespace uses is the same trap: keep devices off it.
struct SearchConfig {
  u16 port = 5513;                       // 0 = no search answers
  std::optional<std::array<u8, 6>> mac;  // none = DefaultMac(address)
  std::optional<u32> typeCode;           // none = DefaultTypeCode(model)
  bool nameBlock = true;
  std::string name;    // at most 32 characters; empty = the model and the address
  std::string serial;  // at most 10 characters; empty = "SN" and the address in hex digits
  bool modelBlock = true;                // "QH250" or "QH250-L"; without it the type code tells
  std::optional<std::string> thirdText;  // a third block with this text (at most 14 characters)
  u16 extension = 0xF7F8;                // 0xF7F7 version, 0xF7F8 version and challenge, 0 none
  bool ndt2 = false;                     // tag "NDT2" instead of "NDT1"
  // A set-network request by MAC moves the device, as a real one takes its new address: it
  // restarts (as a reboot) and comes back listening at the address set, when that is one it may
  // use (loopback, or any with allowAnyAddress). Device::Address() changes then, on the loop
  // thread: read it only while the device is not being moved.
  bool moveOnNetSet = false;
};

// 02:50 followed by the four address bytes.
std::array<u8, 6> DefaultMac(const std::string& address);
// The search type codes: 0x0251 for the QH250-L, 0x0250 for both QH250 generations.
u32 DefaultTypeCode(Model model);
// The model text of the search reply: "QH250-L" or "QH250".
const char* SearchModelName(Model model);

// Where a search request arrived.
enum class InterfaceKind { Loopback, Veth, Other };
// The kind of interface `ifindex` in the network namespace of socket `fd`; Other when unknown.
InterfaceKind ClassifyInterface(int fd, unsigned ifindex);
// Loopback always; veth only with allowAnyAddress; anything else never.
bool AnswersSearchOn(InterfaceKind kind, bool allowAnyAddress);

struct Config {
  std::string address = "127.0.0.1";
  u16 port = 8000;  // 0 = ephemeral; Device::Port() tells the bound one
  Model model = Model::QH250;
  std::string user = "admin";
  std::string factoryPassword = "admin";
  std::optional<std::string> password;  // current password; none = the factory one
  std::string version;                  // empty = DefaultVersion(model); at most 19 characters
  std::optional<u16> hardwareType;      // none = DefaultHardwareType(model)
  TQH250BrdInfo board{};             // other board bytes; hardware type and version are filled in
  std::optional<Settings> settings;  // factory settings; none = DefaultSettings(address)

  u32 rebootDelayMs = 3000;   // time off the network after a reboot or restore
  u32 lockMs = 60000;         // how long 5 failed logins lock the account
  u32 learnMs = 1000;         // infrared learning takes this long
  u32 learnProgressMs = 300;  // period of the progress messages while learning
  u32 evictMs = 200;          // a client logged in elsewhere is closed this much after being told
  // Work-mode simulation (new format, ModeOperate 2 = power-on, 3 = power-off; any other value
  // saves the mode and is acknowledged with 4). The outputs run one after another; a delay of n
  // lasts n x execDelayUnitMs and every output takes execStepMs on top. Each repeated request
  // of the same connection is answered with the run's state: 6 while it runs, 5 once it is over.
  u32 execDelayUnitMs = 1000;
  u32 execStepMs = 200;
  // What the equipment on serial port 1..3 answers to a command: none = exactly the bytes the
  // record expects (UartRevDat), so a demo run succeeds; an empty answer = it stays silent. The
  // port's feedback byte is 2 when the answer equals the expected bytes, else 1.
  std::array<std::optional<std::vector<u8>>, 3> serialAnswers;

  SearchConfig search;
  u16 tftpPort = 69;          // port of the TFTP server the built-in upgrade fetches from
  u32 updateApplyMs = 1000;   // the built-in second upgrade step installs this long, then reboots

  Faults faults;
  // Permit a listen address, a search requester and a TFTP server outside 127.0.0.0/8.
  bool allowAnyAddress = false;
  std::shared_ptr<UpdateAgent> updateAgent;  // none = the built-in TFTP upgrade
  std::function<void(std::string_view line)> log;  // one line per request/connection; optional
};

// What the device looks like from outside, for tests.
struct DeviceState {
  Settings settings;
  std::string passwordDigest;  // 32 hex digits
  bool defaultPassword = true;
  u16 failedLogins = 0;
  bool locked = false;
  bool listening = false;
  bool rebooting = false;
  u32 reboots = 0;
  // The serial line settings the device runs with: the stored ones as they were when it started
  // or last rebooted (a device takes new ones only when it restarts).
  TQH250UartSet uartInEffect{};
  size_t connections = 0;
  size_t loggedIn = 0;
  std::array<bool, QHC_IR_SLOTS> irLearned{};  // slot holds a learned code
  bool irLearning = false;
  u32 irSent[2] = {0, 0};  // codes sent per emitter
  bool acRelay = false;    // outputs as left by the last simulated power-on/off
  bool swRelay = false;
  u32 executions = 0;                      // finished work-mode simulations
  u32 workModeWrites = 0;                  // set-work-mode requests: saves and simulations
  std::optional<TQH250UpdateInfo> update;  // last first-step request
  u32 updateSteps[2] = {0, 0};
  u64 requests = 0;  // requests read (answered or not)
  // Requests read and not yet answered (nor given up by the device), over all connections now,
  // and the most one connection ever had at once: a client that waits for each answer keeps it
  // at 1.
  size_t requestsInFlight = 0;
  u32 maxRequestsInFlight = 0;

  std::string version;  // the running firmware
  // The last image the built-in upgrade fetched whole (null before), and the version found in it
  // (empty when it had none); staged while it waits for the second step.
  std::shared_ptr<const std::vector<u8>> firmware;
  std::string firmwareVersion;
  bool firmwareStaged = false;

  std::array<u8, 6> mac{};
  std::array<u8, 32> challenge{};  // published with 0xF7F8; new at every start
  u64 searchReplies = 0;           // detect replies sent
  u32 searchNetSets = 0;           // set-network-parameters obeyed
  u32 searchRefused = 0;           // requests for this MAC refused (authentication)
};

class Device {
 public:
  explicit Device(Config config);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Binds and starts answering. False with a reason when the configuration is refused or the
  // address cannot be bound.
  bool Start(std::string* error = nullptr);
  // Closes every connection and the listener; cancels what is pending and waits for a firmware
  // fetch in progress (do not call it on the loop thread).
  void Stop();

  const Config& config() const { return m_config; }
  std::string Address() const { return m_config.address; }
  u16 Port() const;  // the bound port (0 before Start)
  Model model() const { return m_config.model; }
  std::string Version() const;  // of the running firmware
  bool NewWorkModeFormat() const;

  DeviceState State() const;
  // Changes the stored settings in place (under the device's lock).
  void Edit(const std::function<void(Settings&)>& change);
  void SetPassword(const std::string& plain);
  std::array<u8, 6> Mac() const;
  void SetFaults(const Faults& faults);
  Faults faults() const;

  // What the protocol's reboot does: drops every connection, stops listening for the reboot
  // delay, then comes back with its state.
  void Reboot();
  // Closes every client connection now (the listener stays).
  void DropConnections();
  // Sends an unsolicited message to every logged-in client; false when there is none.
  bool Notify(u32 event, std::span<const u8> wireBody = {}, u16 optRtn = 0);

 private:
  friend class Fleet;
  friend class detail::BuiltInUpdater;
  friend struct detail::DeviceImpl;  // a move by MAC changes the listening address
  Device(Config config, std::shared_ptr<detail::Loop> loop, std::shared_ptr<detail::SearchHub> hub);

  Config m_config;
  std::unique_ptr<detail::DeviceImpl> m_impl;
};

// True for an IPv4 text in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& text);

}  // namespace qh250sim
