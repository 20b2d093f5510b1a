#include "qhclib/searchctrl.h"

#include <cstdlib>
#include <cstring>

#include "mox/os.h"
#include "qhclib/protocol.h"

namespace {

// Replies reach the list on the library task like every other event.
void OnEngineRecord(int type, const void* record, int /*user*/) {
  if (type != MSG_ACK_DETECT_REPLY) return;
  QhcPostToLib(QHC_EVT_SEARCH_REPLY, record, u16(sizeof(TDevSearchInfo)));
}

bool IsOwnModel(const TDevSearchInfo& dev) {
  const char* model = dev.ModelName;
  const size_t n = strnlen(model, sizeof dev.ModelName);
  const std::string_view name(model, n);
  return name == "QH250" || name == "QH250-L";
}

}  // namespace

CQhcSearchCtrl::CQhcSearchCtrl() {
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
  std::lock_guard lock(m_lock);
  m_devices.clear();
  m_rangeOn = m_rangeFirst = m_rangeLast = 0;
  return 0;
}

int CQhcSearchCtrl::GetResults(std::vector<TDevSearchInfo>* out) {
  if (out == nullptr) return 0;
  std::lock_guard lock(m_lock);
  *out = m_devices;
  return 0;
}

int CQhcSearchCtrl::SetSearchRange(u32 on, u32 first, u32 last) {
  std::lock_guard lock(m_lock);
  m_rangeOn = on;
  m_rangeFirst = first;
  m_rangeLast = last;
  return 0;
}

void CQhcSearchCtrl::OnSearchReply(const CMessage* msg) {
  if (msg->content == nullptr || msg->length < sizeof(TDevSearchInfo)) return;
  TDevSearchInfo dev;
  std::memcpy(&dev, msg->content, sizeof dev);
  if (!IsOwnModel(dev)) return;
  {
    std::lock_guard lock(m_lock);
    if (m_rangeOn && (dev.dwIP < m_rangeFirst || dev.dwIP > m_rangeLast)) return;
    bool known = false;
    for (const TDevSearchInfo& d : m_devices) known = known || d.dwIP == dev.dwIP;
    if (!known) m_devices.push_back(dev);
  }
  SendNotify(QHC_NTF_SEARCH_REPLY, 0, 0);
}

void CQhcSearchCtrl::OnLinkClosed(const CMessage*) {
  std::lock_guard lock(m_lock);
  m_rangeOn = m_rangeFirst = m_rangeLast = 0;
}
