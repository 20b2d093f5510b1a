// The library's root object: starts the library application, owns the dispatcher list and
// creates the controls. Exactly one per process.
#pragma once

#include "qhclib/dispatch.h"

class CQhcSysCtrl;
class CQhcConfigCtrl;
class CQhcSearchCtrl;

class CQhcSessionCtrlIF : public CTavDispEvent {
 public:
  virtual int GetSearchCtrl(CTavDispEvent** out) = 0;
  virtual int GetConfigCtrl(CTavDispEvent** out) = 0;
  virtual int GetSysCtrl(CTavDispEvent** out) = 0;
};

class CQhcSession : public CQhcSessionCtrlIF {
 public:
  CQhcSession();
  ~CQhcSession() override;

  // Each stores the control (0) or null when it does not exist (100).
  int GetSearchCtrl(CTavDispEvent** out) override;
  int GetConfigCtrl(CTavDispEvent** out) override;
  int GetSysCtrl(CTavDispEvent** out) override;

  // Typed access for C++ callers.
  CQhcSysCtrl* SysCtrl() const { return m_sysCtrl; }
  CQhcConfigCtrl* ConfigCtrl() const { return m_configCtrl; }
  CQhcSearchCtrl* SearchCtrl() const { return m_searchCtrl; }

  // 0 when the library started, 103 when the platform could not be started.
  int StartResult() const { return m_startResult; }

  // The process-wide dispatcher list (null before a session exists).
  static CQhcMsgDriver* Driver();

 private:
  CQhcMsgDriver m_driver;
  bool m_moxWasRunning = false;
  int m_startResult = 0;
  CQhcSysCtrl* m_sysCtrl = nullptr;
  CQhcConfigCtrl* m_configCtrl = nullptr;
  CQhcSearchCtrl* m_searchCtrl = nullptr;
};
