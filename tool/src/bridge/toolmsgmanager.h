// Device notifications to every registered window, in registration order.
#pragma once

#include <QMap>

#include "appframe/msgmanager.h"
#include "appframe/singleton.h"

class IQhcToolMsgManager : public CSingleton<IQhcToolMsgManager> {
 public:
  virtual ~IQhcToolMsgManager() = default;
  virtual void SendToAll(const tagMsgParam& param) = 0;
  // Callable from any thread; the windows receive it as a posted message on the UI thread.
  virtual void PostToAll(const tagMsgParam& param) = 0;
  virtual void AttachObserver(IObserver<tagMsgParam>* observer) = 0;
  virtual void DetachObserver(IObserver<tagMsgParam>* observer) = 0;
  // A window registered twice still has one observer.
  virtual void RegisterWindow(QWidget* window) = 0;
  virtual void UnregisterWindow(QWidget* window) = 0;
};

class CQhcToolMsgManager : public IQhcToolMsgManager {
 public:
  void SendToAll(const tagMsgParam& param) override;
  void PostToAll(const tagMsgParam& param) override;
  void AttachObserver(IObserver<tagMsgParam>* observer) override;
  void DetachObserver(IObserver<tagMsgParam>* observer) override;
  void RegisterWindow(QWidget* window) override;
  void UnregisterWindow(QWidget* window) override;

 private:
  QMap<QWidget*, CWndObserver*> m_windows;
  CMsgManager m_msgManager;  // declared last: goes first, deleting the observers
};
