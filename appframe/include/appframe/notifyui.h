// Logic objects: the behaviour of a window, bound to its controls and window messages by a
// static table per class. Rows are tried in declaration order and the first match wins.
#pragma once

#include <cstdint>

#include "uikit/paintmanager.h"
#include "uikit/types.h"

using uikit::LParam;
using uikit::TNotifyUI;
using uikit::WParam;

class CNotifyUIImpl;

struct NotifyMapEntry {
  using Handler0 = void (CNotifyUIImpl::*)();
  using Handler1 = void (CNotifyUIImpl::*)(TNotifyUI&);
  using Handler2 = void (CNotifyUIImpl::*)(WParam, LParam, bool&);

  // kControl rows bind nothing: they name a control the logic looks up, and its class, so the
  // skin check can hold every form to what its logics expect.
  enum Kind { kNoArgument = 0, kNotification = 1, kMessage = 2, kControl = 3 };

  uint32_t message = 0;         // kMessage rows
  const char* event = "";       // notification rows
  const char* control = "";     // notification rows
  const char* handlerName = "";  // kControl rows: the control's class ("QLineEdit")
  int kind = kNoArgument;
  Handler0 handler0 = nullptr;
  Handler1 handler1 = nullptr;
  Handler2 handler2 = nullptr;

  bool IsEnd() const {
    return kind != kControl && handler0 == nullptr && handler1 == nullptr && handler2 == nullptr;
  }
};

struct NotifyMap {
  const NotifyMap* base;
  const NotifyMapEntry* entries;  // ends with an entry without handler
};

template <class T>
NotifyMapEntry MakeNotifyRow(const char* control, const char* event, void (T::*fn)(),
                             const char* name) {
  NotifyMapEntry e;
  e.event = event;
  e.control = control;
  e.handlerName = name;
  e.kind = NotifyMapEntry::kNoArgument;
  e.handler0 = static_cast<NotifyMapEntry::Handler0>(fn);
  return e;
}

template <class T>
NotifyMapEntry MakeNotifyRow(const char* control, const char* event, void (T::*fn)(TNotifyUI&),
                             const char* name) {
  NotifyMapEntry e;
  e.event = event;
  e.control = control;
  e.handlerName = name;
  e.kind = NotifyMapEntry::kNotification;
  e.handler1 = static_cast<NotifyMapEntry::Handler1>(fn);
  return e;
}

template <class T>
NotifyMapEntry MakeMessageRow(uint32_t message, void (T::*fn)(WParam, LParam, bool&),
                              const char* name) {
  NotifyMapEntry e;
  e.message = message;
  e.handlerName = name;
  e.kind = NotifyMapEntry::kMessage;
  e.handler2 = static_cast<NotifyMapEntry::Handler2>(fn);
  return e;
}

inline NotifyMapEntry MakeControlRow(const char* control, const char* className) {
  NotifyMapEntry e;
  e.control = control;
  e.handlerName = className;
  e.kind = NotifyMapEntry::kControl;
  return e;
}

// In the class: DECLARE_NOTIFY_MAP(); in its source:
//   BEGIN_NOTIFY_MAP(CMyLogic)
//     NOTIFY_ROW("OkBtn", "click", OnOkClicked)
//     MESSAGE_ROW(QHC_NTF_LOGIN, OnQhcConnected)
//     CONTROL_ROW("NameEdt", QLineEdit)
//   END_NOTIFY_MAP()
#define DECLARE_NOTIFY_MAP() const NotifyMap* GetNotifyMap() const override
#define BEGIN_NOTIFY_MAP(cls)                       \
  const NotifyMap* cls::GetNotifyMap() const {      \
    using ThisClass = cls;                          \
    static const NotifyMapEntry rows[] = {
#define NOTIFY_ROW(control, event, fn) MakeNotifyRow<ThisClass>(control, event, &ThisClass::fn, #fn),
#define MESSAGE_ROW(number, fn) MakeMessageRow<ThisClass>(number, &ThisClass::fn, #fn),
#define CONTROL_ROW(control, cls) MakeControlRow(control, #cls),
#define END_NOTIFY_MAP()                                              \
  NotifyMapEntry{}                                                    \
  }                                                                   \
  ;                                                                   \
  static const NotifyMap map{CNotifyUIImpl::BaseNotifyMap(), rows};   \
  return &map;                                                        \
  }

class CNotifyUIImpl : public uikit::INotifyUI, public uikit::IMessageFilterUI {
 public:
  ~CNotifyUIImpl() override = default;

  void Notify(TNotifyUI& msg) override;
  virtual void SetPaintManager(uikit::PaintManager* pm) { m_pm = pm; }
  virtual uikit::PaintManager* GetPaintManager() const { return m_pm; }
  virtual void SetWindowParameter(int) {}
  // Called for clicks, selection and text changes on named controls.
  virtual bool OnUserActivity(TNotifyUI&) { return true; }
  virtual const NotifyMap* GetNotifyMap() const { return nullptr; }

  intptr_t MessageHandler(unsigned message, WParam wParam, LParam lParam,
                          bool& handled) override;

  static const NotifyMap* BaseNotifyMap();

 protected:
  uikit::PaintManager* m_pm = nullptr;
};
