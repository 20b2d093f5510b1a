#include "logics/background.h"

#include <QWidget>

#include "appframe/windowmanager.h"
#include "logics/searchequipment.h"

void ShowBackground() {
  if (CSearchEquipmentLogic* search = CSearchEquipmentLogic::Instance()) {
    search->RefreshBackgroundPosition();
  }
  IWindowManager::Instance()->ShowWindow(QStringLiteral("qhcbackground"), true);
}

void HideBackground() { IWindowManager::Instance()->HideWindow(QStringLiteral("qhcbackground")); }

void PlaceOverParentOnTop(QWidget* window) {
  if (QWidget* parent = window->parentWidget()) window->move(parent->window()->pos());
  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}
