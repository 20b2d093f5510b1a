#include "logics/tipbox.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "appframe/windowmanager.h"
#include "bridge/toolmsgmanager.h"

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
                     [] { IWindowManager::Instance()->CloseWindow(kTipBox, 1); });
    return t;
  }();
  return *timer;
}

}  // namespace

bool ShowTip(const QString& text, bool autoClose) {
  IWindowManager* wm = IWindowManager::Instance();
  if (wm->IsWindowVisible(kTipBox)) {
    TipTimer().stop();
    wm->CloseWindow(kTipBox, 1);
  }
  g_tipText = text;
  g_autoClose = autoClose;
  return wm->ShowModal(kTipBox, QString());
}

CTipBoxLogic::CTipBoxLogic() { TipTimer().stop(); }

BEGIN_NOTIFY_MAP(CTipBoxLogic)
  NOTIFY_ROW("TipBoxLayout", "windowcreate", OnCreate)
  NOTIFY_ROW("TipBoxLayout", "windowinit", OnInit)
  NOTIFY_ROW("TipBoxLayout", "windowdestroy", OnDestroy)
  CONTROL_ROW("LabelTip", QLabel)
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
