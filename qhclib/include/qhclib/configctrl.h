// Everything the device stores or does apart from the login: each query or set queues one
// request; the acknowledgement fills a cache and notifies; get operations copy the cache.
#pragma once

#include <deque>
#include <initializer_list>
#include <mutex>

#include "qhclib/dispatch.h"
#include "qhclib/protocol.h"

class CQhcConfigCtrlIF : public CTavDispEvent {
 public:
  virtual int Reboot() = 0;
  virtual int Restore(TQH250LoginInfo info) = 0;
  virtual int GetWorkMode(TQH250SigleMode* inout) = 0;
  virtual int QueryWorkMode(u32 mode) = 0;
  virtual int GetOldWorkMode(TQH250WorkMode* out) = 0;
  virtual int QueryOldWorkMode() = 0;
  virtual int SetWorkMode(TQH250SigleMode mode) = 0;
  virtual int SetOldWorkMode(TQH250WorkMode table) = 0;
  virtual int GetWorkModeReport(TQH250SigleMode* out) = 0;
  virtual int GetRadioSet(TQH250RadioSet* out) = 0;
  virtual int QueryRadioSet() = 0;
  virtual int SetRadioSet(TQH250RadioSet set) = 0;
  virtual int GetNetParam(TQH250NetParam* out) = 0;
  virtual int QueryNetParam() = 0;
  virtual int GetBoardInfo(TQH250BrdInfo* out) = 0;
  virtual int QueryBoardInfo() = 0;
  virtual int SetNetParam(TQH250NetParam param) = 0;
  virtual int TftpUpdateFirst(TQH250UpdateInfo info) = 0;
  virtual int TftpUpdateSecond() = 0;
  virtual int GetUpdateNotify(TQH250UpdateNotify* out) = 0;
  virtual int GetPower(TQH250Power* out) = 0;
  virtual int QueryPower() = 0;
  virtual int GetDebugMode(u8* out) = 0;
  virtual int QueryDebugMode() = 0;
  virtual int SetDebugMode(u8 value) = 0;
  virtual int GetIrInstruct(TIrinstruct* out) = 0;
  virtual int QueryIrInstruct() = 0;
  virtual int SetIrInstruct(TIrinstructItem item) = 0;
  virtual int GetUartSet(TQH250UartSet* out) = 0;
  virtual int QueryUartSet() = 0;
  virtual int SetUartSet(TQH250UartSet set) = 0;
  virtual int SetExtendedModel(u8 on) = 0;
};

class CQhcConfigCtrl : public CQhcConfigCtrlIF {
 public:
  CQhcConfigCtrl();

  int Reboot() override;
  int Restore(TQH250LoginInfo info) override;
  int GetWorkMode(TQH250SigleMode* inout) override;
  int QueryWorkMode(u32 mode) override;
  int GetOldWorkMode(TQH250WorkMode* out) override;
  int QueryOldWorkMode() override;
  int SetWorkMode(TQH250SigleMode mode) override;
  int SetOldWorkMode(TQH250WorkMode table) override;
  int GetWorkModeReport(TQH250SigleMode* out) override;
  int GetRadioSet(TQH250RadioSet* out) override;
  int QueryRadioSet() override;
  int SetRadioSet(TQH250RadioSet set) override;
  int GetNetParam(TQH250NetParam* out) override;
  int QueryNetParam() override;
  int GetBoardInfo(TQH250BrdInfo* out) override;
  int QueryBoardInfo() override;
  int SetNetParam(TQH250NetParam param) override;
  int TftpUpdateFirst(TQH250UpdateInfo info) override;
  int TftpUpdateSecond() override;
  int GetUpdateNotify(TQH250UpdateNotify* out) override;
  int GetPower(TQH250Power* out) override;
  int QueryPower() override;
  int GetDebugMode(u8* out) override;
  int QueryDebugMode() override;
  int SetDebugMode(u8 value) override;
  int GetIrInstruct(TIrinstruct* out) override;
  int QueryIrInstruct() override;
  int SetIrInstruct(TIrinstructItem item) override;
  int GetUartSet(TQH250UartSet* out) override;
  int QueryUartSet() override;
  int SetUartSet(TQH250UartSet set) override;
  int SetExtendedModel(u8 on) override;

  bool IsExtendedModel();

 private:
  // The caches, all in host order, zero after construction and after every link close.
  struct Caches {
    TQH250WorkMode oldWorkMode;
    TQH250SigleMode workModes[3];
    TQH250SigleMode workModeReport;
    TQH250RadioSet radio;
    TQH250NetParam netParam;
    TQH250UpdateInfo updateRequest;
    TQH250Power power;
    u8 debugMode;
    TQH250UpdateNotify updateNotify;
    TQH250BrdInfo boardInfo;
    TIrinstruct infrared;
    TQH250UartSet uart;
    u8 extendedModel;
  };

  template <class T>
  int CopyOut(const T& cache, T* out);

  void OnLinkClosed(const CMessage* msg);
  void OnRebootAck(const CMessage* msg);
  void OnRestoreAck(const CMessage* msg);
  void OnWorkModeAck(const CMessage* msg);
  void OnSetWorkModeAck(const CMessage* msg);
  void OnRadioAck(const CMessage* msg);
  void OnSetRadioAck(const CMessage* msg);
  void OnNetParamAck(const CMessage* msg);
  void OnSetNetParamAck(const CMessage* msg);
  void OnBoardInfoAck(const CMessage* msg);
  void OnUpdateFirstAck(const CMessage* msg);
  void OnUpdateFirstNotify(const CMessage* msg);
  void OnUpdateSecondAck(const CMessage* msg);
  void OnUpdateSecondNotify(const CMessage* msg);
  void OnPowerAck(const CMessage* msg);
  void OnDebugModeAck(const CMessage* msg);
  void OnSetDebugModeAck(const CMessage* msg);
  void OnInfraredAck(const CMessage* msg);
  void OnSetInfraredAck(const CMessage* msg);
  void OnUartAck(const CMessage* msg);
  void OnSetUartAck(const CMessage* msg);

  // Settles the oldest infrared write of one of these kinds and those ahead of it, whose answers
  // never came; false when none waits.
  bool SettleIr(std::initializer_list<u32> kinds);

  std::mutex m_lock;
  Caches m_cache{};
  // The learns, cancels, saves, sends and deletes written and not answered yet (QhcIrOperation),
  // oldest first. The link keeps one request in flight, so the device answers them in this
  // order and a refusal names the write it answers.
  std::deque<u32> m_irPending;
  // A learning the device took and has not ended: a refused tick fails it.
  bool m_irLearning = false;
};
