#include "logics/tipbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "appframe/windowmanager.h"
#include "bridge/toolmsgmanager.h"
#include "qhclib/notify.h"

namespace {

const QString kTipBox = QStringLiteral("qhctipbox");
constexpr int kAutoCloseMs = 2000;

QString g_tipText;
bool g_autoClose = false;

QTimer& TipTimer() {
  static QTimer* timer = [] {
    auto* t = new QTimer(qApp);
    t->setSingleShot(true);
    t->setInterval(kAutoCloseMs);
    QObject::connect(t, &QTimer::timeout,
                     [] { IWindowManager::Instance()->CloseWindow(kTipBox, kTipDone); });
    return t;
  }();
  return *timer;
}

}  // namespace

int RunTip(const QString& text, bool autoClose) {
  IWindowManager* wm = IWindowManager::Instance();
  if (wm->IsWindowVisible(kTipBox)) {
    TipTimer().stop();
    wm->CloseWindow(kTipBox, kTipDone);
  }
  g_tipText = text;
  g_autoClose = autoClose;
  return wm->DoModal(kTipBox, QString());
}

bool ShowTip(const QString& text, bool autoClose) { return RunTip(text, autoClose) == kTipDone; }

CTipBoxLogic::CTipBoxLogic() { TipTimer().stop(); }

BEGIN_NOTIFY_MAP(CTipBoxLogic)
  NOTIFY_ROW("TipBoxLayout", "windowcreate", OnCreate)
  NOTIFY_ROW("TipBoxLayout", "windowinit", OnInit)
  NOTIFY_ROW("TipBoxLayout", "windowdestroy", OnDestroy)
  NOTIFY_ROW("TipCloseBtn", "click", OnCloseBtnClicked)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("LabelTip", QLabel)
  CONTROL_ROW("TipCloseBtn", QAbstractButton)
END_NOTIFY_MAP()

void CTipBoxLogic::OnCreate(TNotifyUI&) {
  m_pm->Window()->move(512, 475);  // the window manager centres it right after
}

void CTipBoxLogic::OnInit(TNotifyUI&) {
  IQhcToolMsgManager::Instance()->RegisterWindow(m_pm->Window());
  if (auto* tip = m_pm->FindControl<QLabel>("LabelTip")) tip->setText(g_tipText);
  if (g_autoClose) TipTimer().start();
}

void CTipBoxLogic::OnDestroy(TNotifyUI&) {
  IQhcToolMsgManager::Instance()->UnregisterWindow(m_pm->Window());
}

void CTipBoxLogic::Finish(int result) {
  // A tip already replaced by the next one is ending anyway; the name and the timer are the
  // next one's.
  IWindowManager* wm = IWindowManager::Instance();
  if (wm->FindWindow(kTipBox) != m_pm->Window()) return;
  TipTimer().stop();
  wm->CloseWindow(kTipBox, result);
}

void CTipBoxLogic::OnCloseBtnClicked(TNotifyUI&) { Finish(kTipClosed); }

// Whatever the tip waited for went with the link.
void CTipBoxLogic::OnQhcDisconnected(WParam, LParam, bool&) { Finish(kTipLinkLost); }
