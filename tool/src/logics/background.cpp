#include "logics/background.h"

#include <QPointer>
#include <QVector>
#include <QWidget>

#include "appframe/windowmanager.h"
#include "logics/searchequipment.h"

namespace {

const QString kBackground = QStringLiteral("qhcbackground");

// The dialogs holding the background up.
QVector<QPointer<QWidget>>& Holders() {
  static QVector<QPointer<QWidget>> holders;
  return holders;
}

void DropGone() { Holders().removeAll(QPointer<QWidget>()); }

}  // namespace

void ShowBackground(QWidget* dialog) {
  IWindowManager* wm = IWindowManager::Instance();
  DropGone();
  if (dialog != nullptr && !Holders().contains(dialog)) {
    Holders().append(dialog);
    // However the dialog goes, it does not hold the background up any longer.
    QObject::connect(dialog, &QObject::destroyed, [] { HideBackground(nullptr); });
  }
  if (CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance()) {
    search->RefreshBackgroundPosition();
  }
  wm->ShowWindow(kBackground, true);
}

void HideBackground(QWidget* dialog) {
  Holders().removeAll(dialog);
  DropGone();
  IWindowManager* wm = IWindowManager::Instance();
  if (Holders().isEmpty() && wm != nullptr && wm->FindWindow(kBackground) != nullptr) {
    wm->HideWindow(kBackground);
  }
}

void PlaceOverParentOnTop(QWidget* window) {
  if (QWidget* parent = window->parentWidget()) window->move(parent->window()->pos());
  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}
