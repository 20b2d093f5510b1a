#include "bridge/toolmsgmanager.h"

#include <QCoreApplication>
#include <QThread>

void CQhcToolMsgManager::SendToAll(const tagMsgParam& param) { m_msgManager.Send(param); }

void CQhcToolMsgManager::PostToAll(const tagMsgParam& param) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() != app->thread()) {
    // Observers belong to the UI thread: the caller only queues, it never waits for the UI.
    QMetaObject::invokeMethod(
        app,
        [param] {
          if (IQhcToolMsgManager* m = IQhcToolMsgManager::Instance()) m->PostToAll(param);
        },
        Qt::QueuedConnection);
    return;
  }
  m_msgManager.Post(param);
}

void CQhcToolMsgManager::AttachObserver(IObserver<tagMsgParam>* observer) {
  m_msgManager.Attach(observer);
}

void CQhcToolMsgManager::DetachObserver(IObserver<tagMsgParam>* observer) {
  m_msgManager.Detach(observer);
}

void CQhcToolMsgManager::RegisterWindow(QWidget* window) {
  if (window == nullptr) return;
  // An entry whose window died unregistered may carry the address of a new window.
  if (CWndObserver* old = m_windows.value(window, nullptr)) {
    if (old->Window() != nullptr) return;
    UnregisterWindow(window);
  }
  auto* observer = new CWndObserver(window);
  m_windows.insert(window, observer);
  m_msgManager.Attach(observer);
}

void CQhcToolMsgManager::UnregisterWindow(QWidget* window) {
  CWndObserver* observer = m_windows.take(window);
  if (observer == nullptr) return;
  m_msgManager.Detach(observer);
  delete observer;
}
