// A short modal note; with autoClose it closes itself after 2 s. Its close button (Escape, the
// desktop's close) ends it early, and so does a link loss: no tip can hold the tool.
#pragma once

#include <QString>

#include "appframe/notifyui.h"

// How a tip ended.
constexpr int kTipDone = 1;      // it closed itself, or the next tip took its place
constexpr int kTipLinkLost = 2;  // the device link closed
constexpr int kTipClosed = 7;    // the user closed it

// Shows the tip modally, a tip already up closed first, and tells how it ended (0: not shown).
int RunTip(const QString& text, bool autoClose);
// True when the tip ended with kTipDone.
bool ShowTip(const QString& text, bool autoClose);

class CTipBoxLogic : public CNotifyUIImpl {
 public:
  CTipBoxLogic();

 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnDestroy(TNotifyUI& msg);
  void OnCloseBtnClicked(TNotifyUI& msg);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);

 private:
  void Finish(int result);
};
