// The contract between skins and logic: notifications named by text, window messages by number.
#pragma once

#include <QEvent>
#include <QString>
#include <cstdint>

class QWidget;

namespace uikit {

using WParam = uintptr_t;
using LParam = intptr_t;

// Notification types the controls and windows send.
namespace event {
inline constexpr const char* kClick = "click";
inline constexpr const char* kSelectChanged = "selectchanged";
inline constexpr const char* kTextChanged = "textchanged";
inline constexpr const char* kReturn = "return";
inline constexpr const char* kItemSelect = "itemselect";
inline constexpr const char* kItemDown = "itemdown";
inline constexpr const char* kItemClick = "itemclick";
inline constexpr const char* kSetFocus = "setfocus";
inline constexpr const char* kKillFocus = "killfocus";
inline constexpr const char* kTimer = "timer";
inline constexpr const char* kWindowCreate = "windowcreate";
inline constexpr const char* kWindowInit = "windowinit";
inline constexpr const char* kWindowDestroy = "windowdestroy";
inline constexpr const char* kWindowMove = "windowmove";
inline constexpr const char* kWindowSize = "windowsize";
}  // namespace event

struct TNotifyUI {
  QString sType;
  QWidget* pSender = nullptr;  // the control; the skin's root control for window events
  WParam wParam = 0;
  LParam lParam = 0;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(TNotifyUI& msg) = 0;
};

// Sees every numbered window message of its window; setting handled stops later filters.
class IMessageFilterUI {
 public:
  virtual ~IMessageFilterUI() = default;
  virtual intptr_t MessageHandler(unsigned message, WParam wParam, LParam lParam,
                                  bool& handled) = 0;
};

// A numbered window message, as posted or sent to a window widget.
class WindowMessageEvent : public QEvent {
 public:
  static QEvent::Type Kind();
  WindowMessageEvent(unsigned message, WParam wParam, LParam lParam)
      : QEvent(Kind()), message(message), wParam(wParam), lParam(lParam) {}
  const unsigned message;
  const WParam wParam;
  const LParam lParam;
};

// Queued (UI thread); a window deleted before delivery drops it.
void PostWindowMessage(QWidget* window, unsigned message, WParam wParam, LParam lParam);
// UI thread only; false when there is no window.
bool SendWindowMessage(QWidget* window, unsigned message, WParam wParam, LParam lParam);

}  // namespace uikit
