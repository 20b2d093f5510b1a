#include "qhclib/dispatch.h"

#include "qhclib/eventlog.h"
#include "qhclib/protocol.h"
#include "qhclib/session.h"

void CTavDispEvent::DispatchMsg(const CMessage* msg) {
  auto it = m_handlers.find(msg->event);
  if (it != m_handlers.end()) (this->*(it->second))(msg);
}

void CTavDispEvent::SendNotify(u32 message, uintptr_t wParam, uintptr_t lParam) {
  if (m_notify != nullptr) m_notify->Notify(message, wParam, lParam);
}

void CQhcMsgHandler::InstanceEntry(CMessage* msg) {
  const qhc::EventInfo* info = qhc::FindEvent(msg->event);
  const char* name = info ? info->name : "";
  QhcEventMsg(msg->event, "\n[QhcLib]: 收到消息:%s(%u).", name, u32(msg->event));
  bool handled = false;
  if (CQhcMsgDriver* driver = CQhcSession::Driver()) {
    for (CTavDispEvent* d : driver->Dispatchers()) {
      if (d->Handles(msg->event)) {
        d->DispatchMsg(msg);
        handled = true;
      }
    }
  }
  if (!handled) QhcLogUnhandled(msg->event);
}

void QhcLogUnhandled(u32 event) {
  const qhc::EventInfo* info = qhc::FindEvent(event);
  QhcPlainLog("[QhcLib]: 消息:%s(%d)被抛弃,因为没有找到匹配的消息处理器.\n", info ? info->name : "",
              int(event));
}

int QhcPostToLib(u16 event, const void* content, u16 length) {
  return MoxPost(MoxGlobalId(QHC_LIB_APP_ID, MOX_INS_PENDING), event, content, length, 0,
                 MOX_INS_ALIAS, 0, 2000);
}
