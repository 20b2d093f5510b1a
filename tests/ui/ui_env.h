// Test support for the window framework: the test skin, a journal of what logic handlers saw,
// and two logic classes that write to it.
#pragma once

#include <QApplication>
#include <QTest>
#include <string>
#include <vector>

#include "appframe/notifyui.h"
#include "appframe/services.h"
#include "appframe/windowmanager.h"
#include "support/wait_until.h"

namespace uitest {

// "<logic>:<what>:<window>" lines in the order the handlers ran.
std::vector<std::string>& Journal();
int Count(const std::string& line);
// Sets up the framework over tests/ui/skin (once) and empties the journal.
void UseTestSkin();
// The device session with the bridge, as the tool makes it (once per process). The search
// only uses the loopback adapter.
void UseSession();
// Closes every window the test opened and lets their ends run.
void CloseAll(const std::vector<QString>& names);

using qttest::WaitUntil;


class CTestLogicA : public CNotifyUIImpl {
 public:
  int userActivity = 0;
  bool OnUserActivity(TNotifyUI&) override;

 protected:
  DECLARE_NOTIFY_MAP();
  void Note(const char* what);
  void OnCreate(TNotifyUI&) { Note("windowcreate"); }
  void OnInit(TNotifyUI&) { Note("windowinit"); }
  void OnDestroy(TNotifyUI&) { Note("windowdestroy"); }
  void OnOkFirst() { Note("okfirst"); }
  void OnOkSecond() { Note("oksecond"); }
  void OnName(TNotifyUI&) { Note("textchanged"); }
  void OnOptA(TNotifyUI&) { Note("OptA"); }
  void OnOptB(TNotifyUI&) { Note("OptB"); }
  void OnYes() { Note("yes"); }
  void OnClose() { Note("close"); }
  void OnSearchSent(WParam, LParam, bool&) { Note("2006"); }
  void OnSearchSentAgain(WParam, LParam, bool&) { Note("2006again"); }
  void OnConnected(WParam wParam, LParam lParam, bool&);
};

// Only message rows.
class CTestLogicB : public CNotifyUIImpl {
 protected:
  DECLARE_NOTIFY_MAP();
  void OnSearchSent(WParam, LParam, bool&);
};

}  // namespace uitest
