#include "logics/netchange.h"

#include <QFile>
#include <QLabel>
#include <QScreen>
#include <QStyle>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "qhcrules/address.h"
#include "qhcrules/profile.h"

namespace {

const QString kNetChange = QStringLiteral("NetChange");
constexpr int kMaxFileChars = 31;  // what the Windows tool reads of each value

// Handed over by the box before it opens the window.
QString g_file;
QPoint g_at;

QString Dotted(u32 address) {
  // The file writes an unset address as 0.0.0.0; so is it shown here, to compare alike.
  return address == 0 ? QStringLiteral("0.0.0.0")
                      : QString::fromStdString(qhc::rules::AddressToDottedOrEmpty(address));
}

}  // namespace

bool NetChangeValues::Differs(size_t i) const {
  return QString::fromStdString(qhc::rules::NormalizeDotted(file[i].toStdString())) != current[i];
}

bool NetChangeValues::Changes() const {
  for (size_t i = 0; i < current.size(); ++i) {
    if (Differs(i)) return true;
  }
  return false;
}

NetChangeValues ReadNetChange(const QString& file) {
  NetChangeValues values;
  TQH250NetParam net{};
  if (CQchCommon::Instance()->m_configCtrl != nullptr) {
    CQchCommon::Instance()->m_configCtrl->GetNetParam(&net);
  }
  values.current = {Dotted(net.dwIP), Dotted(net.dwSubMask), Dotted(net.dwGateway)};
  qhc::rules::CPrivateProfile ini;
  ini.Load(QFile::encodeName(file).toStdString());
  const char* const keys[] = {"dwIP", "dwSubMask", "dwGateway"};
  for (size_t i = 0; i < values.file.size(); ++i) {
    values.file[i] =
        QString::fromStdString(ini.GetString("TQH250NetParam", keys[i])).left(kMaxFileChars);
  }
  return values;
}

void ShowNetChange(const QString& file, const QPoint& at) {
  g_file = file;
  g_at = at;
  IWindowManager* wm = IWindowManager::Instance();
  // A window left from an earlier click is hidden, not gone: a fresh one reads the file again.
  if (wm->FindWindow(kNetChange) != nullptr) wm->CloseWindow(kNetChange, 1);
  wm->ShowWindow(kNetChange, true);
}

BEGIN_NOTIFY_MAP(CNetChangeLogic)
  NOTIFY_ROW("NetDetailLayout", "windowinit", OnInit)
  CONTROL_ROW("IPOldLab", QLabel)
  CONTROL_ROW("SubOldLab", QLabel)
  CONTROL_ROW("GateOldLab", QLabel)
  CONTROL_ROW("IPNewLab", QLabel)
  CONTROL_ROW("SubNewLab", QLabel)
  CONTROL_ROW("GateNewLab", QLabel)
END_NOTIFY_MAP()

void CNetChangeLogic::OnInit(TNotifyUI&) {
  QWidget* window = m_pm->Window();
  if (auto* w = qobject_cast<uikit::SkinWindow*>(window)) w->SetHideOnDeactivate(true);
  // At the click, kept on the screen.
  QPoint at = g_at;
  if (QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    at.setX(qBound(area.left(), at.x(), qMax(area.left(), area.right() - window->width())));
    at.setY(qBound(area.top(), at.y(), qMax(area.top(), area.bottom() - window->height())));
  }
  window->move(at);
  window->raise();
  const NetChangeValues values = ReadNetChange(g_file);
  const char* const current[] = {"IPOldLab", "SubOldLab", "GateOldLab"};
  const char* const file[] = {"IPNewLab", "SubNewLab", "GateNewLab"};
  for (size_t i = 0; i < values.current.size(); ++i) {
    if (auto* label = m_pm->FindControl<QLabel>(current[i])) label->setText(values.current[i]);
    if (auto* label = m_pm->FindControl<QLabel>(file[i])) {
      label->setText(values.file[i]);
      label->setProperty("changed", values.Differs(i));
      label->style()->polish(label);
    }
  }
}
