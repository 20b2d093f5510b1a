// What the device does with each request: login and password, the stored settings, work-mode
// simulation, infrared learning, reboot and restore.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device_impl.h"
#include "qhcrules/device.h"
#include "qhcrules/workmode.h"

namespace qh250sim {

Settings DefaultSettings(const std::string& address) {
  Settings s;
  const u32 ip = qhc::AddrFromText(address.c_str());
  s.net.dwIP = ip;
  s.net.dwSubMask = qhc::AddrFromText("255.255.255.0");
  // Socket-address form: the last octet is the top byte.
  s.net.dwGateway = (ip & 0x00FFFFFFu) | (1u << 24);
  s.net.dwMqttIP = s.net.dwGateway;
  s.net.MqttPort = 1883;
  for (auto& p : s.uart.UartSetParam) {
    p.Parity = 0;
    p.Date = 0x30000;  // 8 data bits, 1 stop bit, in the codes the tool writes
    p.Stop = 0;
    p.Protocl = 0;
    p.Baud = 9600;
  }
  for (int i = 0; i < QHC_IR_SLOTS; ++i) s.ir.ir_instruct[i].IrIndex = u8(i);
  return s;
}

TQH250UartSetParam UartNeverSetUp() { return {}; }

TQH250UartSetParam Uart14400() {
  TQH250UartSetParam p{};
  p.Date = 0x30000;  // 8 data bits; parity none, 1 stop bit and protocol 0 are zeros
  p.Baud = 14400;
  return p;
}

namespace detail {

namespace {

using qhc::rules::kModeAccepted;
using qhc::rules::kModeFinalReport;
using qhc::rules::kModeProgressReport;
using qhc::rules::kModeSimulateClose;
using qhc::rules::kModeSimulateOpen;

// A repeated simulation request of the same connection within this time continues the run
// instead of starting anew (the tool repeats it every second until the final report).
constexpr auto kExecutionIdle = std::chrono::milliseconds(2500);

// Result byte positions in TQH250SigleMode, from ACFlag on.
enum Result {
  // The order is part of the protocol: Execute copies its result array over the reply starting at
  // ACFlag, with these values as indexes. Send and feedback must stay adjacent per port, because
  // StartExecution computes kUart0Send + 2 * port, which gives 6 (kUart2Send) for port 2.
  kAc,
  kSw,
  kUart0Send,
  kUart0Feedback,
  kUart1Send,
  kUart1Feedback,
  kUart2Send,
  kUart2Feedback,
  kIr1,
  kIr2
};
// Result values: 0 = output not used, 1 = not done (or off), 2 = done (or on).
constexpr u8 kPending = 1;
constexpr u8 kDone = 2;

// SetInfrared uses this to tell a poll, which is an item of zero bytes, from a real operation.
bool AllZero(const void* data, size_t size) {
  const u8* p = static_cast<const u8*>(data);
  return std::all_of(p, p + size, [](u8 b) { return b == 0; });
}

std::string PlainDigest(const std::string& plain) {
  char d[64];
  qhc::PasswordDigest(plain.c_str(), d);
  return FieldText(d, sizeof d);
}

// Starts from a zeroed item, so the operation flags are 0, and copies at most one byte less than
// the field holds, so the name stays terminated.
TIrinstructItem SlotItem(int slot, const char* name) {
  TIrinstructItem item{};
  item.IrIndex = u8(slot);
  std::memcpy(item.ir_name, name, strnlen(name, sizeof item.ir_name - 1));
  return item;
}

}  // namespace

// Stops at the first zero byte or at the end of the field, so a field filled to its last byte
// without a terminator is not read past its end.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Builds the factory state first and then copies it into the working state; Restore later returns
// to the same copies. config.settings and config.password are dereferenced here and must be set
// before the call.
void DeviceImpl::InitState() {
  factory = *config.settings;
  // The table keeps names only; the operation bytes of stored entries are 0.
  for (int i = 0; i < QHC_IR_SLOTS; ++i) {
    TIrinstructItem& item = factory.ir.ir_instruct[i];
    item = SlotItem(i, FieldText(item.ir_name, sizeof item.ir_name).c_str());
    // An empty code means "not learned" throughout, so a slot gets a code just when it has a name.
    factoryIrCodes[i] = item.ir_name[0] ? NewCode() : std::vector<u8>();
  }
  settings = factory;
  // The serial settings in effect are kept apart from the stored ones: QH250_EVT_SET_UART changes
  // only settings.uart, and BeginReboot copies it here.
  uartInEffect = settings.uart;
  irCodes = factoryIrCodes;
  char d[64];
  qhc::PasswordDigest(config.factoryPassword.c_str(), d);
  factoryDigest = FieldText(d, sizeof d);
  qhc::PasswordDigest(config.password->c_str(), d);
  digest = FieldText(d, sizeof d);
  energyAt = Clock::now();
}

// Chooses between the two layouts: a single table (settings.oldTable), or three modes that are
// read and written one at a time (settings.modes).
bool DeviceImpl::NewFormat() const { return qhc::rules::UsesNewWorkModeFormat(version.c_str()); }

// Gives 16 to 64 random bytes (16 plus a remainder of 0 to 48). The result must never be empty,
// since that marks an unlearned slot.
std::vector<u8> DeviceImpl::NewCode() {
  std::vector<u8> code(16 + valueRng() % 49);
  for (u8& b : code) b = u8(valueRng());
  return code;
}

// An answer's event number is the request's plus one. The body is empty; tryCount is used by Login
// to report the failed attempts.
void DeviceImpl::Ack(Conn& c, u32 request, u16 optRtn, u16 tryCount) {
  Answer(c, qhc::BuildMessage(request + 1, nullptr, 0, optRtn, tryCount));
}

// Login and heartbeat are served before the login check; another request on a connection that is
// not logged in gets QHC_RTN_NO_ANSWER and changes nothing.
void DeviceImpl::Handle(Conn& c, const TQhcMsgHead& head, const qhc::Message& m) {
  const u32 ev = head.dwEvent;
  if (ev == QH250_EVT_LOGIN) return Login(c, m);
  if (ev == QH250_EVT_SET_HEART_BEAT) return Ack(c, ev);
  if (!c.loggedIn) return Ack(c, ev, QHC_RTN_NO_ANSWER);

  switch (ev) {
    case QH250_EVT_SET_PASSWORD:
      return SetPassword(c, m);
    case QH250_EVT_GET_BRD_INFO:
      return AckWith(c, ev, BoardInfo());
    case QH250_EVT_REBOOT:
      // The answer has to be queued first, because BeginReboot closes the connections and c may no
      // longer exist afterwards.
      Ack(c, ev);
      return BeginReboot();
    case QH250_EVT_RESTORE:
      return Restore(c, m);
    case QH250_EVT_TFTP_UPDATE_FIRST:
    case QH250_EVT_TFTP_UPDATE_SECOND: {
      const bool first = ev == QH250_EVT_TFTP_UPDATE_FIRST;
      TQH250UpdateInfo info;
      // The first step must bring a readable body. The second may come without one and then uses
      // the information kept from an earlier step; with none kept it is refused.
      if (qhc::ReadBody(m, &info)) {
        update = info;
      } else if (first || !update) {
        return Ack(c, ev, QHC_RTN_NO_ANSWER);
      }
      ++updateSteps[first ? 0 : 1];
      Ack(c, ev);
      // The image fetch and its notifications belong to the agent.
      if (config.updateAgent) {
        if (first)
          config.updateAgent->First(device, *update);
        else
          config.updateAgent->Second(device, *update);
      }
      return;
    }
    case QH250_EVT_GET_NETPARAM:
      return AckWith(c, ev, settings.net);
    case QH250_EVT_SET_NETPARAM: {
      // Stored only: the simulator keeps listening where it was started.
      TQH250NetParam net;
      if (!qhc::ReadBody(m, &net)) return Ack(c, ev, QHC_RTN_NO_ANSWER);
      settings.net = net;
      return Ack(c, ev);
    }
    case QH250_EVT_GET_WORK_MODE:
      return GetWorkMode(c, head, m);
    case QH250_EVT_SET_WORK_MODE:
      return SetWorkMode(c, head, m);
    case QH250_EVT_GET_POWER:
      return AckWith(c, ev, Power());
    case QH250_EVT_SET_DEBUG_MODE:
      // The body is a single byte read straight from behind the header, so its presence is checked
      // before the access.
      if (head.wBodyLen < 1) return Ack(c, ev, QHC_RTN_NO_ANSWER);
      settings.debugMode = m[QHC_HEADER_SIZE];
      return Ack(c, ev);
    case QH250_EVT_GET_DEBUG_MODE:
      return Answer(c, qhc::BuildMessage(ev + 1, &settings.debugMode, 1));
    case QH250_EVT_SET_INFRARED:
      return SetInfrared(c, m);
    case QH250_EVT_GET_INFRARED:
      return AckWith(c, ev, settings.ir);
    case QH250_EVT_SET_UART: {
      TQH250UartSet uart;
      if (!qhc::ReadBody(m, &uart)) return Ack(c, ev, QHC_RTN_NO_ANSWER);
      // Changes the stored values only; uartInEffect keeps the old ones until the next reboot.
      settings.uart = uart;
      return Ack(c, ev);
    }
    case QH250_EVT_GET_UART:
      return AckWith(c, ev, settings.uart);
    case QH250_EVT_SET_RADIO: {
      TQH250RadioSet radio;
      if (!qhc::ReadBody(m, &radio)) return Ack(c, ev, QHC_RTN_NO_ANSWER);
      settings.radio = radio;
      if (!NewFormat()) {
        // Old devices keep the radio fields in record 0 of their work-mode table.
        settings.oldTable.FuncMod[0].RfFlag = radio.RfFlag;
        std::memcpy(settings.oldTable.FuncMod[0].RfID, radio.RfID, sizeof radio.RfID);
      }
      return Ack(c, ev);
    }
    case QH250_EVT_GET_RADIO:
      return AckWith(c, ev, Radio());
    default:
      // Acknowledgement numbers and the board-information write are nothing a device serves.
      return Ack(c, ev, QHC_RTN_NO_ANSWER);
  }
}

// ---- login and password ------------------------------------------------------------------------

void DeviceImpl::Login(Conn& c, const qhc::Message& m) {
  // Checks in a fixed order: readable body, lock, user name, password digest. An unreadable body
  // does not count as a failed attempt.
  TQH250LoginInfo info;
  if (!qhc::ReadBody(m, &info)) return Ack(c, QH250_EVT_LOGIN, QHC_RTN_NO_ANSWER, failures);
  const auto now = Clock::now();
  // No timer ends the lock; it is cleared by the first login after lockedUntil. This must come
  // before the next test, or the lock would never end that way.
  if (failures >= QHC_MAX_TRIES && now >= lockedUntil) failures = 0;  // the lock has run out
  // While locked, even the right password is refused. Such attempts change neither the count nor
  // lockedUntil, so they do not prolong the lock.
  if (failures >= QHC_MAX_TRIES) return Ack(c, QH250_EVT_LOGIN, QHC_RTN_LOCKED, failures);

  u16 code = QHC_RTN_OK;
  if (FieldText(info.UserName, sizeof info.UserName) != config.user)
    code = QHC_RTN_BAD_USER;
  else if (FieldText(info.Password, sizeof info.Password) != digest)
    code = QHC_RTN_BAD_PASSWORD;
  if (code != QHC_RTN_OK) {
    // The attempt that reaches the limit starts the lock but is still answered with its own error
    // code; QHC_RTN_LOCKED appears from the next attempt on.
    if (++failures == QHC_MAX_TRIES) lockedUntil = now + std::chrono::milliseconds(config.lockMs);
    return Ack(c, QH250_EVT_LOGIN, code, failures);
  }
  failures = 0;
  c.loggedIn = true;
  // The default-password code is also a success: the connection is already marked as logged in,
  // and the code only tells the client that the factory password is in use.
  Ack(c, QH250_EVT_LOGIN, digest == factoryDigest ? QHC_RTN_DEFAULT_PASSWORD : QHC_RTN_OK);
  Evict(c.id);
}

// Only one client at a time: the others are told and then closed.
void DeviceImpl::Evict(u64 keep) {
  for (auto& [id, other] : conns) {
    if (id == keep || !other.loggedIn) continue;
    // Takes effect at once, so during the evictMs delay Handle already refuses the old client's
    // requests.
    other.loggedIn = false;
    Log("connection " + std::to_string(id) + " logged in elsewhere");
    Unsolicited(id, qhc::BuildMessage(QH250_EVT_LOGIN_OTHER));
    // The timer gets the id and not a reference, because the connection may be gone when it fires;
    // FindConn then returns null and nothing is closed.
    const u64 victim = id;
    loop->After(
        std::chrono::milliseconds(config.evictMs),
        [this, victim] {
          if (Conn* v = FindConn(victim)) CloseAfterFlush(*v);
        },
        this);
  }
}

void DeviceImpl::SetPassword(Conn& c, const qhc::Message& m) {
  TQH250LoginInfo info;
  if (!qhc::ReadBody(m, &info)) return Ack(c, QH250_EVT_SET_PASSWORD, QHC_RTN_NO_ANSWER);
  if (FieldText(info.UserName, sizeof info.UserName) != config.user)
    return Ack(c, QH250_EVT_SET_PASSWORD, QHC_RTN_BAD_USER);
  const std::string next = FieldText(info.Password, sizeof info.Password);
  if (next.empty()) return Ack(c, QH250_EVT_SET_PASSWORD, QHC_RTN_NO_ANSWER);
  if (faults.refusePassword) return Ack(c, QH250_EVT_SET_PASSWORD, QHC_RTN_BAD_PASSWORD);
  // Only the digest travels: the plain text stays known when it is one the device knows.
  if (!plainPassword || PlainDigest(*plainPassword) != next) {
    plainPassword =
        next == factoryDigest ? std::optional(config.factoryPassword) : std::nullopt;
  }
  digest = next;
  Ack(c, QH250_EVT_SET_PASSWORD);
}

void DeviceImpl::Restore(Conn& c, const qhc::Message& m) {
  TQH250LoginInfo info;
  if (!qhc::ReadBody(m, &info)) return Ack(c, QH250_EVT_RESTORE, QHC_RTN_NO_ANSWER);
  if (FieldText(info.Password, sizeof info.Password) != digest)
    return Ack(c, QH250_EVT_RESTORE, QHC_RTN_BAD_PASSWORD);
  // Settings, infrared codes and digest go back together, and before BeginReboot, which takes the
  // serial settings in effect from settings.uart.
  settings = factory;
  irCodes = factoryIrCodes;
  digest = factoryDigest;
  plainPassword = config.factoryPassword;
  Ack(c, QH250_EVT_RESTORE);
  BeginReboot();  // the device restarts with its factory settings
}

// ---- reboot ------------------------------------------------------------------------------------

void DeviceImpl::BeginReboot() {
  Log("rebooting for " + std::to_string(config.rebootDelayMs) + " ms");
  rebooting = true;
  ++reboots;
  uartInEffect = settings.uart;  // what it comes back with
  // Cancels the learning timers, which could otherwise store a code and send messages while the
  // device is down. Clearing finishedSlot and execution keeps later requests from picking up
  // results from before the reboot.
  StopLearning();
  learning.finishedSlot = -1;
  execution = {};
  for (auto it = conns.begin(); it != conns.end();) {
    Conn& c = (it++)->second;  // closing erases the entry
    CloseAfterFlush(c);
  }
  CloseListener();
  CloseSearch();
  DropStagedFirmware();
  // ComeBack ends the reboot; until it succeeds, rebooting stays true and the listener closed.
  loop->After(
      std::chrono::milliseconds(config.rebootDelayMs), [this] { ComeBack(); }, this);
}

void DeviceImpl::ComeBack() {
  std::string why;
  // If listening fails, the whole step is tried again every 500 ms, and the device counts as
  // rebooting until it works. A failed search socket, by contrast, is only logged.
  if (!Listen(&why)) {
    Log("cannot listen again (" + why + "), retrying");
    loop->After(
        std::chrono::milliseconds(500), [this] { ComeBack(); }, this);
    return;
  }
  rebooting = false;
  // A reboot also lifts a login lock: lockedUntil is left as it is, but Login looks at it only
  // when failures has reached the limit.
  failures = 0;
  if (!OpenSearch(&why)) Log("no search answers after the reboot (" + why + ")");
  Log("back after reboot");
}

// ---- readings ----------------------------------------------------------------------------------

TQH250BrdInfo DeviceImpl::BoardInfo() const {
  TQH250BrdInfo b = config.board;
  b.wHardType = *config.hardwareType;
  // strncpy below writes one byte less than the field, so clearing it first guarantees the
  // terminator whatever config.board held.
  std::memset(b.SoftVersion, 0, sizeof b.SoftVersion);
  std::strncpy(b.SoftVersion, version.c_str(), sizeof b.SoftVersion - 1);
  return b;
}

TQH250RadioSet DeviceImpl::Radio() const {
  TQH250RadioSet r = settings.radio;
  if (!NewFormat()) {
    // For old devices record 0 of the table is what counts, so its fields replace those in
    // settings.radio.
    r.RfFlag = settings.oldTable.FuncMod[0].RfFlag;
    std::memcpy(r.RfID, settings.oldTable.FuncMod[0].RfID, sizeof r.RfID);
  }
  return r;
}

// Supply current from the relays' state with a little noise; energy integrates it at 220 V.
TQH250Power DeviceImpl::Power() {
  // Reading has a side effect: the time since the last reading is added at the current found now,
  // so a relay change in between counts for the whole interval. With both relays on and noise 3
  // the current is 12 + 380 + 25 + 3 = 420 mA, and one hour adds 220 x 420 = 92400 mW·h.
  const auto now = Clock::now();
  const double current =
      12.0 + (acRelay ? 380.0 : 0.0) + (swRelay ? 25.0 : 0.0) + double(valueRng() % 10);
  const double hours = std::chrono::duration<double>(now - energyAt).count() / 3600.0;
  energy += 220.0 * current * hours;  // mA x V x h = mW·h
  energyAt = now;
  // The counter wraps like a device's 32-bit register would.
  return TQH250Power{u32(current), u32(std::fmod(energy, 4294967296.0))};
}

// ---- work modes --------------------------------------------------------------------------------

void DeviceImpl::GetWorkMode(Conn& c, const TQhcMsgHead& head, const qhc::Message& m) {
  const u32 ev = head.dwEvent;
  // The old format has no mode selection: the whole table is returned, whatever the request body
  // holds.
  if (!NewFormat()) return AckWith(c, ev, settings.oldTable);
  TQH250SigleMode request;
  // Mode indexes settings.modes, so values above 2 are refused before the access.
  if (!qhc::ReadBody(m, &request) || request.Mode > 2) return Ack(c, ev, QHC_RTN_NO_ANSWER);
  TQH250SigleMode reply{};
  reply.Mode = request.Mode;
  reply.CurrMod = settings.currMod;
  std::memcpy(reply.FuncMod, settings.modes[request.Mode], sizeof reply.FuncMod);
  AckWith(c, ev, reply);
}

void DeviceImpl::SetWorkMode(Conn& c, const TQhcMsgHead& head, const qhc::Message& m) {
  const u32 ev = head.dwEvent;
  // Counted before any check, so refused writes and repeated simulation requests are included.
  ++workModeWrites;
  if (!NewFormat()) {
    TQH250WorkMode table;
    if (!qhc::ReadBody(m, &table)) return Ack(c, ev, QHC_RTN_NO_ANSWER);
    settings.oldTable = table;
    // The radio fields exist twice for old devices; this copy keeps settings.radio equal to record
    // 0, as QH250_EVT_SET_RADIO does in the other direction.
    settings.radio.RfFlag = table.FuncMod[0].RfFlag;
    std::memcpy(settings.radio.RfID, table.FuncMod[0].RfID, sizeof table.FuncMod[0].RfID);
    return Ack(c, ev);
  }
  TQH250SigleMode request;
  if (!qhc::ReadBody(m, &request) || request.Mode > 2) return Ack(c, ev, QHC_RTN_NO_ANSWER);
  if (request.ModeOperate == kModeSimulateOpen || request.ModeOperate == kModeSimulateClose)
    return Execute(c, request);
  // Anything else is a save (the tool sends 1); saving a mode makes its CurrMod the active one.
  std::memcpy(settings.modes[request.Mode], request.FuncMod, sizeof request.FuncMod);
  // A CurrMod above 2 leaves the active mode unchanged while the save itself still counts; the
  // reply shows the mode really active.
  if (request.CurrMod <= 2) settings.currMod = request.CurrMod;
  TQH250SigleMode reply{};
  reply.Mode = request.Mode;
  reply.ModeOperate = kModeAccepted;
  reply.CurrMod = settings.currMod;
  std::memcpy(reply.FuncMod, settings.modes[request.Mode], sizeof reply.FuncMod);
  AckWith(c, ev, reply);
}

// The outputs of the open (2) or close (3) half run one after the other, each after its delay:
// AC relay, switch relay, the serial ports in their order, the IR emitters in theirs.
void DeviceImpl::StartExecution(u64 conn, const TQH250SigleMode& request,
                                Clock::time_point now) {
  // Turns the request into a list of steps with absolute end times. Nothing is switched here and
  // no timer is started: Execute compares the times with the clock on each request.
  const bool open = request.ModeOperate == kModeSimulateOpen;
  const TQH250FuncMod& f = request.FuncMod[open ? 0 : 1];
  execution = {};
  execution.active = true;
  execution.conn = conn;
  execution.op = request.ModeOperate;
  // Kept whole, because Execute compares later requests with it and builds the replies from it.
  execution.record = request;
  auto t = now;
  auto step = [&](int result, u8 before, u8 after, u8 delay) {
    // t runs on from step to step, so delays add up. With execDelayUnitMs 100 and execStepMs 50, a
    // delay of 3 ends 3 x 100 + 50 = 350 ms after the previous step.
    t += std::chrono::milliseconds(u64(delay) * config.execDelayUnitMs + config.execStepMs);
    execution.steps.push_back({result, before, after, t});
  };
  // The AC byte shows the relay's state, so closing runs from 2 to 1. The switch byte below shows
  // whether its step has run and goes from 1 to 2 in both halves.
  if (f.AcFlag) step(kAc, open ? kPending : kDone, open ? kDone : kPending, f.AcDelay);
  if (f.SwFlag) step(kSw, kPending, kDone, f.SwDelay);
  if (f.UartFlag) {
    // The group's own delay is added once before the first port, without execStepMs since it is no
    // step.
    t += std::chrono::milliseconds(u64(f.UartDelay) * config.execDelayUnitMs);
    bool seen[3] = {};
    for (u8 order : f.UartExcOrd) {
      // Entries are port numbers from 1; others, such as 0, and repeats are skipped. An order
      // beginning 2, 0, 1 runs port index 1 and then 0.
      if (order < 1 || order > 3 || seen[order - 1]) continue;
      const int port = order - 1;
      seen[port] = true;
      const TQH250UartModParam& p = f.UartModParam[port];
      if (p.UartFlag != 1) continue;
      step(kUart0Send + 2 * port, kPending, kDone, p.UartDelay);
      // The equipment answers at once; what it answered is judged with the send.
      if (p.UartRevLen > 0) {
        // A wrong answer leaves the byte at 1 but the step still completes, so the run reaches its
        // final report. Without an expected answer (UartRevLen 0) there is no step and the byte
        // stays 0.
        const u8 judged = ExpectedAnswer(port, p) ? kDone : kPending;
        execution.steps.push_back({kUart0Feedback + 2 * port, kPending, judged, t});
      }
    }
  }
  if (f.IrSend) {
    t += std::chrono::milliseconds(u64(f.IrSendDelay) * config.execDelayUnitMs);
    bool seen[2] = {};
    for (u8 order : f.IrExcOrd) {
      if (order < 1 || order > 2 || seen[order - 1]) continue;
      const int emitter = order - 1;
      seen[emitter] = true;
      const TQH250IrModParam& p = f.IrModParam[emitter];
      if (p.IrFlag != 1) continue;
      // An instruction that was never learned cannot be sent.
      const bool learned = p.IrIndex < QHC_IR_SLOTS && !irCodes[p.IrIndex].empty();
      // An unlearned instruction takes its time like a learned one but ends at 1, so the run still
      // finishes and Execute does not count it in irSent.
      step(kIr1 + emitter, kPending, learned ? kDone : kPending, p.IrDelay);
    }
  }
}

bool DeviceImpl::ExpectedAnswer(int port, const TQH250UartModParam& settings) const {
  // UartRevLen comes from the request, so it is limited to the size of the buffer. The parameter
  // settings hides the member of the same name here.
  const size_t length = std::min<size_t>(settings.UartRevLen, sizeof settings.UartRevDat);
  const std::span<const u8> expected(settings.UartRevDat, length);
  const auto& answer = config.serialAnswers[size_t(port)];
  // With no answer configured for the port, the equipment is taken to reply as expected; a
  // configured one must match in length and content.
  return !answer || std::ranges::equal(*answer, expected);
}

void DeviceImpl::Execute(Conn& c, const TQH250SigleMode& request) {
  const auto now = Clock::now();
  // A request continues the run only if connection, half, mode and both FuncMod records match and
  // the last request was at most 2.5 s ago. This also holds after the end: a quick repeat gets the
  // final report again instead of a second run.
  const bool same =
      execution.active && execution.conn == c.id && execution.op == request.ModeOperate &&
      execution.record.Mode == request.Mode &&
      std::memcmp(execution.record.FuncMod, request.FuncMod, sizeof request.FuncMod) == 0 &&
      now - execution.lastSeen <= kExecutionIdle;
  if (!same) StartExecution(c.id, request, now);
  // Refreshed on each request, so the idle time counts from the last one and a run may last much
  // longer than 2.5 s.
  execution.lastSeen = now;

  u8 result[10] = {};
  // With no steps this stays true, so a request that uses no output gets the final report at once.
  // Bytes without a step stay 0.
  bool finished = true;
  for (const auto& s : execution.steps) {
    const bool done = now >= s.at;
    result[s.result] = done ? s.after : s.before;
    finished = finished && done;
  }
  // The relays and counters change once, on the first request that finds the steps done. If the
  // client stops asking before that, they are not touched.
  if (finished && !execution.applied) {
    execution.applied = true;
    ++executions;
    const bool open = execution.op == kModeSimulateOpen;
    const TQH250FuncMod& f = execution.record.FuncMod[open ? 0 : 1];
    if (f.AcFlag) acRelay = open;
    if (f.SwFlag) swRelay = open;
    for (int e = 0; e < 2; ++e) irSent[e] += result[kIr1 + e] == kDone ? 1 : 0;
  }
  TQH250SigleMode reply = execution.record;
  reply.ModeOperate = finished ? kModeFinalReport : kModeProgressReport;
  reply.CurrMod = settings.currMod;
  // Overwrites ten consecutive bytes from ACFlag on, so those result fields must stay together and
  // in the order of Result.
  std::memcpy(&reply.ACFlag, result, sizeof result);
  AckWith(c, QH250_EVT_SET_WORK_MODE, reply);
}

// ---- infrared ----------------------------------------------------------------------------------

void DeviceImpl::StoreSlot(int slot, const char* name) {
  // Replaces the whole entry, so no operation flags remain in the table. The caller must have
  // checked the slot.
  settings.ir.ir_instruct[slot] = SlotItem(slot, name);
}

void DeviceImpl::SetInfrared(Conn& c, const qhc::Message& m) {
  const u32 ev = QH250_EVT_SET_INFRARED;
  TIrinstructItem item;
  if (!qhc::ReadBody(m, &item)) return Ack(c, ev, QHC_RTN_NO_ANSWER);
  // The name is used as a C string further on, so it is terminated whatever the client sent.
  item.ir_name[sizeof item.ir_name - 1] = 0;

  if (AllZero(&item, sizeof item)) {
    // The tool's once-a-second poll while it waits for a learning to end.
    if (learning.active) {
      TIrinstructItem reply = SlotItem(learning.slot, learning.name);
      reply.Irstudy = 1;
      return AckWith(c, ev, reply);
    }
    // The finished slot is reported on each poll until a non-zero request or a reboot clears
    // finishedSlot, so a client that missed the unsolicited message still learns the result.
    if (learning.finishedSlot >= 0) {
      TIrinstructItem reply = settings.ir.ir_instruct[learning.finishedSlot];
      reply.IrStudyEnd = 1;
      return AckWith(c, ev, reply);
    }
    return Ack(c, ev);
  }
  learning.finishedSlot = -1;
  // Past this test the index is valid for irCodes and the table, except with IrStudytimeout, whose
  // branch does not use it.
  if (item.IrIndex >= QHC_IR_SLOTS && !item.IrStudytimeout)
    return AckWith(c, ev, item, QHC_RTN_NO_ANSWER);

  if (item.IrStudytimeout) {
    StopLearning();  // the tool gave up waiting
    return AckWith(c, ev, item);
  }
  if (faults.refuseInfrared) return AckWith(c, ev, item, QHC_RTN_NO_ANSWER);
  // The flags are tested in the order time-out, learn, send, save; if several are set, the first
  // one wins.
  if (item.Irstudy) return StartLearning(c, item);
  if (item.Irsend) {
    TIrinstructItem reply = item;
    const bool learned = !irCodes[item.IrIndex].empty();
    const bool any = item.Ir1Open || item.Ir2Open;
    if (!learned || !any) return AckWith(c, ev, reply, QHC_RTN_NO_ANSWER);
    // Both expressions joined by the comma depend on the if: the emitter is marked 2 for sent and
    // its counter goes up only when it was requested.
    if (item.Ir1Open) reply.Ir1Open = 2, ++irSent[0];
    if (item.Ir2Open) reply.Ir2Open = 2, ++irSent[1];
    return AckWith(c, ev, reply);
  }
  if (item.IrSave) {
    // An empty name deletes the instruction together with its code.
    StoreSlot(item.IrIndex, item.ir_name);
    // A save with a name keeps the code, so this is also how a learned instruction is renamed.
    if (!item.ir_name[0]) irCodes[item.IrIndex].clear();
    TIrinstructItem reply = item;
    reply.IrSave = 2;
    return AckWith(c, ev, reply);
  }
  AckWith(c, ev, item, QHC_RTN_NO_ANSWER);
}

void DeviceImpl::StartLearning(Conn& c, const TIrinstructItem& item) {
  // A new request replaces a running learning; its timers must be cancelled first, or the old end
  // timer would finish the new one too early.
  StopLearning();
  learning.active = true;
  learning.slot = item.IrIndex;
  learning.conn = c.id;
  std::memcpy(learning.name, item.ir_name, sizeof learning.name);
  TIrinstructItem reply = SlotItem(learning.slot, learning.name);
  reply.Irstudy = 1;
  AckWith(c, QH250_EVT_SET_INFRARED, reply);
  // With learnMs 5000 and learnProgressMs 2000, reports go out at 2 and 4 s and the end at 5 s. An
  // interval of 0, or one not shorter than the learning, gives no reports.
  if (config.learnProgressMs > 0 && config.learnProgressMs < config.learnMs)
    learning.progressTimer = loop->After(
        std::chrono::milliseconds(config.learnProgressMs), [this] { LearningProgress(); }, this);
  learning.endTimer = loop->After(
      std::chrono::milliseconds(config.learnMs), [this] { LearningDone(); }, this);
}

void DeviceImpl::LearningProgress() {
  TIrinstructItem progress = SlotItem(learning.slot, learning.name);
  progress.Irstudy = 1;
  Unsolicited(learning.conn, qhc::BuildMessage(QH250_EVT_SET_INFRARED_ACK, progress));
  // The timer is set anew each time, so reports continue until LearningDone or StopLearning
  // cancels it.
  learning.progressTimer = loop->After(
      std::chrono::milliseconds(config.learnProgressMs), [this] { LearningProgress(); }, this);
}

void DeviceImpl::LearningDone() {
  loop->Cancel(learning.progressTimer);
  learning.active = false;
  // On a time-out the slot keeps its earlier name and code, and finishedSlot stays -1, so later
  // polls get an empty acknowledgement.
  if (faults.learnFails) {
    TIrinstructItem timeout = SlotItem(learning.slot, learning.name);
    timeout.Irstudy = 1;
    timeout.IrStudytimeout = 1;
    Log("infrared slot " + std::to_string(learning.slot) + " not learned: time-out");
    Unsolicited(learning.conn, qhc::BuildMessage(QH250_EVT_SET_INFRARED_ACK, timeout));
    return;
  }
  StoreSlot(learning.slot, learning.name);
  irCodes[learning.slot] = NewCode();
  learning.finishedSlot = learning.slot;
  TIrinstructItem done = settings.ir.ir_instruct[learning.slot];
  done.IrStudyEnd = 1;
  Log("infrared slot " + std::to_string(learning.slot) + " learned");
  Unsolicited(learning.conn, qhc::BuildMessage(QH250_EVT_SET_INFRARED_ACK, done));
}

void DeviceImpl::StopLearning() {
  // Does nothing when no learning runs, so it can be called at any time. finishedSlot is left
  // alone; BeginReboot and SetInfrared reset it themselves.
  if (!learning.active) return;
  loop->Cancel(learning.progressTimer);
  loop->Cancel(learning.endTimer);
  learning.active = false;
}

}  // namespace detail
}  // namespace qh250sim
