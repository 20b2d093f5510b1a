// Event dispatch from the library application to the controls.
#pragma once

#include <map>
#include <vector>

#include "mox/app.h"
#include "qhclib/notify.h"

// Base of the session and of every control: a map from event number to handler, and the target
// that receives the control's notifications.
class CTavDispEvent {
 public:
  using Handler = void (CTavDispEvent::*)(const CMessage* msg);

  virtual ~CTavDispEvent() = default;
  // Calls the handler registered for the message's event; other events are ignored.
  virtual void DispatchMsg(const CMessage* msg);
  virtual void Dump() {}

  bool Handles(u16 event) const { return m_handlers.contains(event); }

  // Null until the owner sets it; nothing is sent meanwhile.
  IQhcNotifyTarget* m_notify = nullptr;

 protected:
  template <class Derived>
  void Register(u16 event, void (Derived::*handler)(const CMessage*)) {
    m_handlers[event] = static_cast<Handler>(handler);
  }
  void SendNotify(u32 message, uintptr_t wParam, uintptr_t lParam);

 private:
  std::map<u16, Handler> m_handlers;
};

// The ordered list of dispatchers that the library application walks for every message.
class CQhcMsgDriver {
 public:
  virtual ~CQhcMsgDriver() = default;
  void Add(CTavDispEvent* dispatcher) { m_dispatchers.push_back(dispatcher); }
  const std::vector<CTavDispEvent*>& Dispatchers() const { return m_dispatchers; }

 private:
  std::vector<CTavDispEvent*> m_dispatchers;
};

class CQhcAppBase {};

// The one instance of the library application: hands every message to the dispatchers that
// registered its event, in list order.
class CQhcMsgHandler : public CInstance {
 public:
  void InstanceEntry(CMessage* msg) override;
};

// The library application's identity.
constexpr u16 QHC_LIB_APP_ID = 100;
constexpr const char* QHC_LIB_APP_NAME = "QhcLib";

// The line for a message that no control takes.
void QhcLogUnhandled(u32 event);

// Posts a platform message to the library application (any instance, source = not an
// instance). Returns the platform's result (0 = accepted).
int QhcPostToLib(u16 event, const void* content, u16 length);
