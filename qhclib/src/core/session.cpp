#include "qhclib/session.h"

#include "mox/log.h"
#include "qhclib/configctrl.h"
#include "qhclib/eventlog.h"
#include "qhclib/protocol.h"
#include "qhclib/searchctrl.h"
#include "qhclib/sysctrl.h"

namespace {

CQhcMsgDriver* g_driver = nullptr;

using QhcLibApp = zTemplate<CQhcMsgHandler, 1, CQhcAppBase, 0>;

// Starts the platform when needed and registers the library application. Returns 0 or 103.
int StartLibrary(bool* moxWasRunning) {
  *moxWasRunning = IsMoxInitd() != FALSE;
  if (!*moxWasRunning && !MoxInit(FALSE, 0, nullptr, 512, 1024)) return 103;
  for (const qhc::EventInfo& e : qhc::EventTable()) MoxAddEventDesc(e.name, e.event);
  // Lives for the whole process, like the platform tasks that may still deliver to it.
  static QhcLibApp* app = new QhcLibApp;
  if (!app->IsRunning()) app->CreateApp(QHC_LIB_APP_NAME, QHC_LIB_APP_ID, 80, 300, 200);
  QhcPlainLog("QhcLib mox启动成功");
  return 0;
}

}  // namespace

CQhcMsgDriver* CQhcSession::Driver() { return g_driver; }

CQhcSession::CQhcSession() {
  g_driver = &m_driver;
  m_startResult = StartLibrary(&m_moxWasRunning);
  m_sysCtrl = new CQhcSysCtrl();
  m_driver.Add(m_sysCtrl);
  m_configCtrl = new CQhcConfigCtrl();
  m_driver.Add(m_configCtrl);
  m_searchCtrl = new CQhcSearchCtrl();
  m_driver.Add(m_searchCtrl);
}

// The controls and the link stay until the process ends: the library task may still run
// their handlers.
CQhcSession::~CQhcSession() {
  if (g_driver == &m_driver) g_driver = nullptr;
}

namespace {
int Give(CTavDispEvent* ctrl, CTavDispEvent** out) {
  if (out != nullptr) *out = ctrl;
  return ctrl != nullptr ? 0 : 100;
}
}  // namespace

int CQhcSession::GetSearchCtrl(CTavDispEvent** out) { return Give(m_searchCtrl, out); }
int CQhcSession::GetConfigCtrl(CTavDispEvent** out) { return Give(m_configCtrl, out); }
int CQhcSession::GetSysCtrl(CTavDispEvent** out) { return Give(m_sysCtrl, out); }
