// A short modal note; with autoClose it closes itself after 2 s.
#pragma once

#include <QString>

#include "appframe/notifyui.h"

// A tip already up is closed first. True when the tip ended with result 1.
bool ShowTip(const QString& text, bool autoClose);

class CTipBoxLogic : public CNotifyUIImpl {
 public:
  CTipBoxLogic();

 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnDestroy(TNotifyUI& msg);
};
