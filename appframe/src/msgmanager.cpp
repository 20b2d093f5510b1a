/*
 * Delivers each message to the attached observers in list order, at once through Send or queued
 * through Post, with CWndObserver passing it on to one window.
 */
#include "appframe/msgmanager.h"

#include <QWidget>

CMsgManager::~CMsgManager() { qDeleteAll(m_observers); }

void CMsgManager::Send(const tagMsgParam& param) {
  const auto observers = m_observers;  // a handler may register or unregister windows
  for (auto* o : observers) {
    // An observer detached by an earlier handler may already be deleted, so it is skipped; one
    // attached during the pass waits for the next Send.
    if (o != nullptr && m_observers.contains(o)) o->Update(param);
  }
}

void CMsgManager::Post(const tagMsgParam& param) {
  for (auto* o : m_observers) {
    if (o != nullptr) o->UpdateAsync(param);
  }
}

void CMsgManager::Attach(IObserver<tagMsgParam>* observer) {
  if (!m_observers.contains(observer)) m_observers.append(observer);
}

void CMsgManager::Detach(IObserver<tagMsgParam>* observer) { m_observers.removeAll(observer); }

CWndObserver::CWndObserver(QWidget* window) : m_window(window) {}

bool CWndObserver::Update(const tagMsgParam& param) {
  return uikit::SendWindowMessage(m_window, param.message, param.wParam, param.lParam);
}

bool CWndObserver::UpdateAsync(const tagMsgParam& param) {
  if (m_window == nullptr) return false;
  uikit::PostWindowMessage(m_window, param.message, param.wParam, param.lParam);
  return true;
}
