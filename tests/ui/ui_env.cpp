/*
 * Gives the window tests a skin, a device session and one shared journal of handler calls. The
 * notify maps route control notices and messages to the logic handlers, which append a line to the
 * journal; a test clears it, acts and compares. UseTestSkin has to run before a window is shown,
 * because it registers the logic classes under the names the skin asks for.
 */
#include "ui_env.h"

#include <algorithm>

#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "qhcsearch/search.h"
#include "uikit/skin.h"
#include "support/test_slot.h"

namespace uitest {

std::vector<std::string>& Journal() {
  static std::vector<std::string> journal;
  return journal;
}

int Count(const std::string& line) {
  return static_cast<int>(std::count(Journal().begin(), Journal().end(), line));
}

namespace {
template <class T>
CNotifyUIImpl* Make() {
  return new T;
}
// A logic not attached to a window has no paint manager and is noted as "?".
std::string WindowOf(const CNotifyUIImpl* logic) {
  return logic->GetPaintManager() != nullptr
             ? logic->GetPaintManager()->Window()->objectName().toStdString()
             : "?";
}
}  // namespace

void UseTestSkin() {
  static bool ready = false;
  if (!ready) {
    InitAppFrame();
    uikit::SetResourcePath(QStringLiteral(UI_TEST_SKIN));
    ILogicFactory::Instance()->Register("CTestLogicA", &Make<CTestLogicA>);
    ILogicFactory::Instance()->Register("CTestLogicB", &Make<CTestLogicB>);
    ready = true;
  }
  // Outside the once-only block, so each call starts with an empty journal.
  Journal().clear();
}

void UseSession() {
  // The static initializer runs once per process. Adapter and port are set before the session is
  // created, and the slot keeps runs apart: slot 3 searches on port 30003.
  static bool ready = [] {
    new CQhcToolMsgManager;
    qhcsearch::SetSearchAdapters("lo");  // nothing leaves this machine
    qhcsearch::SetSearchPort(static_cast<u16>(30000 + testslot::Slot()));
    CQchCommon::Instance()->CreateSession();
    return true;
  }();
  (void)ready;
}

void CloseAll(const std::vector<QString>& names) {
  for (const QString& name : names) {
    // Taken before closing, since the name is forgotten at once while the object lives on. A name
    // that is not open gives null and meets the wait immediately.
    QPointer<CAppWindow> w = IWindowManager::Instance()->FindWindow(name);
    IWindowManager::Instance()->CloseWindow(name, 0);
    WaitUntil([&] { return w == nullptr; });
  }
}

void CTestLogicA::Note(const char* what) {
  Journal().push_back(std::string("A:") + what + ":" + WindowOf(this));
}

void CTestLogicA::OnConnected(WParam wParam, LParam lParam, bool&) {
  Note(("2001(" + std::to_string(wParam) + "," + std::to_string(lParam) + ")").c_str());
}

bool CTestLogicA::OnUserActivity(TNotifyUI&) {
  ++userActivity;
  return true;
}

// "OkBtn" clicks and message 2006 have two rows each; the tests expect only the first to run, so
// row order matters.
BEGIN_NOTIFY_MAP(CTestLogicA)
  NOTIFY_ROW("MainRoot", "windowcreate", OnCreate)
  NOTIFY_ROW("MainRoot", "windowinit", OnInit)
  NOTIFY_ROW("MainRoot", "windowdestroy", OnDestroy)
  NOTIFY_ROW("OkBtn", "click", OnOkFirst)
  NOTIFY_ROW("OkBtn", "click", OnOkSecond)
  NOTIFY_ROW("NameEdt", "textchanged", OnName)
  NOTIFY_ROW("OptA", "selectchanged", OnOptA)
  NOTIFY_ROW("OptB", "selectchanged", OnOptB)
  NOTIFY_ROW("YesBtn", "click", OnYes)
  NOTIFY_ROW("CloseBtn", "click", OnClose)
  MESSAGE_ROW(2006, OnSearchSent)
  MESSAGE_ROW(2006, OnSearchSentAgain)
  MESSAGE_ROW(2001, OnConnected)
END_NOTIFY_MAP()

void CTestLogicB::OnSearchSent(WParam, LParam, bool&) {
  Journal().push_back("B:2006:" + WindowOf(this));
}

BEGIN_NOTIFY_MAP(CTestLogicB)
  MESSAGE_ROW(2006, OnSearchSent)
END_NOTIFY_MAP()

}  // namespace uitest
