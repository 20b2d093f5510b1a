// Fans a message out to observers in the order they attached; the bridge uses it to reach
// every registered window.
#pragma once

#include <QPointer>
#include <QWidget>
#include <QVector>
#include <cstdint>

#include "uikit/types.h"



struct tagMsgParam {
  uint16_t message = 0;
  uikit::WParam wParam = 0;
  uikit::LParam lParam = 0;
};

template <class T>
class IObserver {
 public:
  virtual ~IObserver() = default;
  virtual bool Update(const T& param) = 0;       // synchronous
  virtual bool UpdateAsync(const T& param) = 0;  // queued
};

// Owns its observers: they are deleted with it.
class IMsgManager {
 public:
  virtual ~IMsgManager() = default;
  virtual void Send(const tagMsgParam& param) = 0;
  virtual void Post(const tagMsgParam& param) = 0;
  virtual void Attach(IObserver<tagMsgParam>* observer) = 0;
  virtual void Detach(IObserver<tagMsgParam>* observer) = 0;
};

class CMsgManager : public IMsgManager {
 public:
  ~CMsgManager() override;
  void Send(const tagMsgParam& param) override;
  void Post(const tagMsgParam& param) override;
  void Attach(IObserver<tagMsgParam>* observer) override;
  void Detach(IObserver<tagMsgParam>* observer) override;  // not deleted
  int Count() const { return m_observers.size(); }

 private:
  QVector<IObserver<tagMsgParam>*> m_observers;
};

// Delivers to one window as a window message. A window that is gone receives nothing.
class CWndObserver : public IObserver<tagMsgParam> {
 public:
  explicit CWndObserver(QWidget* window);
  bool Update(const tagMsgParam& param) override;
  bool UpdateAsync(const tagMsgParam& param) override;
  QWidget* Window() const { return m_window; }

 private:
  QPointer<QWidget> m_window;
};
