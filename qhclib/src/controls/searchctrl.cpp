#include "qhclib/searchctrl.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <random>

#include "mox/os.h"
#include "qhclib/protocol.h"

namespace {

// Replies wait here for the library task rather than in its mailbox: during a flood the engine's
// own bounded queue fills (and drops), and the mailbox keeps room for the link's events.
class ReplyGate {
 public:
  static constexpr int kMaxQueued = 64;
  // False when no place came free in time (the library task is stuck): the reply is dropped.
  bool Enter() {
    std::unique_lock hold(m_lock);
    if (!m_free.wait_for(hold, std::chrono::milliseconds(250),
                         [&] { return m_queued < kMaxQueued; })) {
      return false;
    }
    ++m_queued;
    return true;
  }
  void Leave() {
    {
      std::lock_guard hold(m_lock);
      if (m_queued > 0) --m_queued;
    }
    m_free.notify_one();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_free;
  int m_queued = 0;
};

ReplyGate g_replyGate;

// Replies reach the list on the library task like every other event.
void OnEngineRecord(int type, const void* record, int /*user*/) {
  if (type != MSG_ACK_DETECT_REPLY || !g_replyGate.Enter()) return;
  if (QhcPostToLib(QHC_EVT_SEARCH_REPLY, record, u16(sizeof(TDevSearchInfo))) != 0) {
    g_replyGate.Leave();
  }
}

bool IsOwnModel(const TDevSearchInfo& dev) {
  const char* model = dev.ModelName;
  const size_t n = strnlen(model, sizeof dev.ModelName);
  const std::string_view name(model, n);
  return name == "QH250" || name == "QH250-L";
}

// One device, one key: its MAC; without one its address, as the search window tells rows apart.
u64 DeviceKey(const TDevSearchInfo& dev) {
  u64 mac = 0;
  for (const u8 b : dev.Mac) mac = mac << 8 | b;
  return mac != 0 ? mac : (u64(1) << 48) | dev.dwIP;
}

u64 HashSeed() {
  try {
    std::random_device random;
    return u64(random()) << 32 | random();
  } catch (const std::exception&) {
    return u64(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

}  // namespace

u32 SearchMaxDevicesSetting() {
  const char* text = std::getenv(kSearchMaxDevicesVar);
  if (text == nullptr) return kSearchMaxDevicesDefault;
  const char* end = text + std::strlen(text);
  u64 value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (stop != end || stop == text) return kSearchMaxDevicesDefault;
  if (error == std::errc::result_out_of_range || value > kSearchMaxDevicesLimit) {
    return kSearchMaxDevicesLimit;
  }
  return value == 0 ? kSearchMaxDevicesDefault : u32(value);
}

size_t CQhcSearchCtrl::KeyHash::operator()(u64 key) const {
  u64 z = key ^ seed;  // the finaliser of splitmix64
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return size_t(z ^ (z >> 31));
}

CQhcSearchCtrl::CQhcSearchCtrl()
    : m_index(0, KeyHash{HashSeed()}), m_maxDevices(SearchMaxDevicesSetting()) {
  // Searching is what this tool starts with; without sockets there is nothing to do.
  if (!SockInit()) std::exit(1);
  InitMspSearch();
  SetMsgAckCB(OnEngineRecord, 0);
  Register(QHC_EVT_SEARCH_REPLY, &CQhcSearchCtrl::OnSearchReply);
  Register(QHC_EVT_LINK_CLOSED, &CQhcSearchCtrl::OnLinkClosed);
}

CQhcSearchCtrl::~CQhcSearchCtrl() {
  ExitMspSearch();
  std::lock_guard lock(m_lock);
  m_devices.clear();
  m_index.clear();
}

int CQhcSearchCtrl::StartSearch() {
  u32 on, first, last;
  {
    std::lock_guard lock(m_lock);
    on = m_rangeOn;
    first = m_rangeFirst;
    last = m_rangeLast;
  }
  if (on) {
    SendDevDetectMsgByUnicast(1, first, last);
  } else {
    SendDevDetectMsg(1);
  }
  SendNotify(QHC_NTF_SEARCH_SENT, 0, 0);
  return 0;
}

int CQhcSearchCtrl::ResendSearch() {
  SendDevDetectMsg(0);
  return 0;
}

int CQhcSearchCtrl::ClearResults() {
  const u32 maxDevices = SearchMaxDevicesSetting();
  std::lock_guard lock(m_lock);
  m_devices.clear();
  m_index.clear();
  m_maxDevices = maxDevices;
  m_dropped = 0;
  m_rangeOn = m_rangeFirst = m_rangeLast = 0;
  return 0;
}

int CQhcSearchCtrl::GetResults(std::vector<TDevSearchInfo>* out) {
  if (out == nullptr) return 0;
  std::lock_guard lock(m_lock);
  *out = m_devices;
  return 0;
}

u32 CQhcSearchCtrl::MaxResults() {
  std::lock_guard lock(m_lock);
  return m_maxDevices;
}

u32 CQhcSearchCtrl::DroppedResults() {
  std::lock_guard lock(m_lock);
  return m_dropped;
}

int CQhcSearchCtrl::SetSearchRange(u32 on, u32 first, u32 last) {
  std::lock_guard lock(m_lock);
  m_rangeOn = on;
  m_rangeFirst = first;
  m_rangeLast = last;
  return 0;
}

void CQhcSearchCtrl::OnSearchReply(const CMessage* msg) {
  g_replyGate.Leave();
  if (msg->content == nullptr || msg->length < sizeof(TDevSearchInfo)) return;
  TDevSearchInfo dev;
  std::memcpy(&dev, msg->content, sizeof dev);
  if (!IsOwnModel(dev)) return;
  bool notify = true;
  {
    std::lock_guard lock(m_lock);
    if (m_rangeOn && (dev.dwIP < m_rangeFirst || dev.dwIP > m_rangeLast)) return;
    const u64 key = DeviceKey(dev);
    if (const auto known = m_index.find(key); known != m_index.end()) {
      m_devices[known->second] = dev;  // the newest reply; the device keeps its place
    } else if (m_devices.size() < m_maxDevices) {
      m_index.emplace(key, m_devices.size());
      m_devices.push_back(dev);
    } else {
      // Only the first one is told: the window shows the bound, a flood stays quiet.
      notify = m_dropped == 0;
      if (m_dropped != UINT32_MAX) ++m_dropped;
    }
  }
  if (notify) SendNotify(QHC_NTF_SEARCH_REPLY, 0, 0);
}

void CQhcSearchCtrl::OnLinkClosed(const CMessage*) {
  std::lock_guard lock(m_lock);
  m_rangeOn = m_rangeFirst = m_rangeLast = 0;
}
