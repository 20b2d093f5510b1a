#include "qhclib/configctrl.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "controls/ack.h"
#include "qhclib/eventlog.h"
#include "qhclib/tcplink.h"

namespace {

void Send(u32 event, const char* what = nullptr) {
  if (what != nullptr) QhcEventLog(event, QhcDir::Send, "%s", what);
  CQhcTcpLink::Instance().Enqueue(qhc::BuildMessage(event));
}

template <class T>
void SendBody(u32 event, const T& body) {
  CQhcTcpLink::Instance().Enqueue(qhc::BuildMessage(event, body));
}

void LogRtn(u32 event, const QhcAck& ack) {
  QhcEventLog(event, QhcDir::Recv, "wOptRtn = %d", ack.head.wOptRtn);
}

// A body that does not hold the whole structure is never taken as read.
void LogIncomplete(u32 event, const QhcAck& ack, size_t expected) {
  QhcEventLog(event, QhcDir::Recv, "应答不完整: wBodyLen = %d, 应为 %zu", ack.head.wBodyLen,
              expected);
}

// Takes the body of a read's answer into `cache` when it is whole and tells the UI (ok, code).
template <class T>
void TakeRead(u32 event, const QhcAck& ack, std::mutex& lock, T& cache, uintptr_t* ok,
              uintptr_t* code) {
  T value;
  const bool whole = ack.WholeBody(&value);
  if (whole) {
    std::lock_guard hold(lock);
    cache = value;
  } else {
    LogIncomplete(event, ack, sizeof(T));
  }
  *ok = ack.ReadOkFlag(whole);
  *code = ack.ReadCode(whole);
}

// What an infrared write asks of the device; 0 for the learning ticks, which only keep a
// learning already asked for alive.
u32 IrOperationOf(const TIrinstructItem& item) {
  if (item.IrStudytimeout == 1) return kIrCancel;
  if (item.Irstudy == 1) return kIrLearn;
  if (item.IrSave == 1) return item.ir_name[0] == 0 ? kIrDelete : kIrSave;
  if (item.Irsend == 1) return kIrSend;
  return 0;
}

// The serial lengths and execution orders of a work mode, as the work-mode log lines show them.
void LogModeDetail(u32 event, QhcDir dir, const char* head, const TQH250SigleMode& m) {
  const TQH250FuncMod& on = m.FuncMod[0];
  const TQH250FuncMod& off = m.FuncMod[1];
  QhcEventLog(event, dir,
              "%s\n开机[ Com1 SndLen:%d, Com1 RevLen:%d, Com2 SndLen:%d, Com2 RevLen:%d, Com3 "
              "SndLen:%d, Com3 RevLen:%d ]\n关机[ Com1 SndLen:%d, Com1 RevLen:%d, Com2 SndLen:%d, "
              "Com2 RevLen:%d, Com3 SndLen:%d, Com3 RevLen:%d ]\nComOrder[Open:%d%d%d "
              "Close:%d%d%d] IrOrder[Open:%d%d Close:%d%d]\n",
              head, on.UartModParam[0].UartSndLen, on.UartModParam[0].UartRevLen,
              on.UartModParam[1].UartSndLen, on.UartModParam[1].UartRevLen,
              on.UartModParam[2].UartSndLen, on.UartModParam[2].UartRevLen,
              off.UartModParam[0].UartSndLen, off.UartModParam[0].UartRevLen,
              off.UartModParam[1].UartSndLen, off.UartModParam[1].UartRevLen,
              off.UartModParam[2].UartSndLen, off.UartModParam[2].UartRevLen, on.UartExcOrd[0],
              on.UartExcOrd[1], on.UartExcOrd[2], off.UartExcOrd[0], off.UartExcOrd[1],
              off.UartExcOrd[2], on.IrExcOrd[0], on.IrExcOrd[1], off.IrExcOrd[0], off.IrExcOrd[1]);
}

}  // namespace

CQhcConfigCtrl::CQhcConfigCtrl() {
  Register(QHC_EVT_LINK_CLOSED, &CQhcConfigCtrl::OnLinkClosed);
  Register(QH250_EVT_GET_RADIO_ACK, &CQhcConfigCtrl::OnRadioAck);
  Register(QH250_EVT_SET_RADIO_ACK, &CQhcConfigCtrl::OnSetRadioAck);
  Register(QH250_EVT_GET_WORK_MODE_ACK, &CQhcConfigCtrl::OnWorkModeAck);
  Register(QH250_EVT_SET_WORK_MODE_ACK, &CQhcConfigCtrl::OnSetWorkModeAck);
  Register(QH250_EVT_GET_NETPARAM_ACK, &CQhcConfigCtrl::OnNetParamAck);
  Register(QH250_EVT_SET_NETPARAM_ACK, &CQhcConfigCtrl::OnSetNetParamAck);
  Register(QH250_EVT_GET_BRD_INFO_ACK, &CQhcConfigCtrl::OnBoardInfoAck);
  Register(QH250_EVT_TFTP_UPDATE_FIRST_ACK, &CQhcConfigCtrl::OnUpdateFirstAck);
  Register(QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY, &CQhcConfigCtrl::OnUpdateFirstNotify);
  Register(QH250_EVT_TFTP_UPDATE_SECOND_ACK, &CQhcConfigCtrl::OnUpdateSecondAck);
  Register(QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY, &CQhcConfigCtrl::OnUpdateSecondNotify);
  Register(QH250_EVT_REBOOT_ACK, &CQhcConfigCtrl::OnRebootAck);
  Register(QH250_EVT_RESTORE_ACK, &CQhcConfigCtrl::OnRestoreAck);
  Register(QH250_EVT_GET_POWER_ACK, &CQhcConfigCtrl::OnPowerAck);
  Register(QH250_EVT_GET_DEBUG_MODE_ACK, &CQhcConfigCtrl::OnDebugModeAck);
  Register(QH250_EVT_SET_DEBUG_MODE_ACK, &CQhcConfigCtrl::OnSetDebugModeAck);
  Register(QH250_EVT_GET_INFRARED_ACK, &CQhcConfigCtrl::OnInfraredAck);
  Register(QH250_EVT_SET_INFRARED_ACK, &CQhcConfigCtrl::OnSetInfraredAck);
  Register(QH250_EVT_GET_UART_ACK, &CQhcConfigCtrl::OnUartAck);
  Register(QH250_EVT_SET_UART_ACK, &CQhcConfigCtrl::OnSetUartAck);
}

template <class T>
int CQhcConfigCtrl::CopyOut(const T& cache, T* out) {
  if (out == nullptr) return 0;
  std::lock_guard lock(m_lock);
  *out = cache;
  return 0;
}

// ---- requests ---------------------------------------------------------------------------------

int CQhcConfigCtrl::Reboot() {
  Send(QH250_EVT_REBOOT, "重启");
  return 0;
}

int CQhcConfigCtrl::Restore(TQH250LoginInfo info) {
  QhcEventLog(QH250_EVT_RESTORE, QhcDir::Send, "%s", "");
  SendBody(QH250_EVT_RESTORE, info);
  return 0;
}

int CQhcConfigCtrl::GetWorkMode(TQH250SigleMode* inout) {
  if (inout == nullptr || inout->Mode > 2) return 0;
  return CopyOut(m_cache.workModes[inout->Mode], inout);
}

int CQhcConfigCtrl::QueryWorkMode(u32 mode) {
  TQH250SigleMode request{};
  request.Mode = mode;
  QhcEventLog(QH250_EVT_GET_WORK_MODE, QhcDir::Send, "获取工作模式 Mode：%d", mode);
  SendBody(QH250_EVT_GET_WORK_MODE, request);
  return 0;
}

int CQhcConfigCtrl::GetOldWorkMode(TQH250WorkMode* out) { return CopyOut(m_cache.oldWorkMode, out); }

int CQhcConfigCtrl::QueryOldWorkMode() {
  Send(QH250_EVT_GET_WORK_MODE, "获取工作模式");
  return 0;
}

int CQhcConfigCtrl::SetWorkMode(TQH250SigleMode mode) {
  char head[64];
  std::snprintf(head, sizeof head, "设置工作模式 Mode:%d, CurrMod:%d,", mode.Mode, mode.CurrMod);
  LogModeDetail(QH250_EVT_SET_WORK_MODE, QhcDir::Send, head, mode);
  SendBody(QH250_EVT_SET_WORK_MODE, mode);
  return 0;
}

int CQhcConfigCtrl::SetOldWorkMode(TQH250WorkMode table) {
  QhcEventLog(QH250_EVT_SET_WORK_MODE, QhcDir::Send, "设置工作模式");
  SendBody(QH250_EVT_SET_WORK_MODE, table);
  return 0;
}

int CQhcConfigCtrl::GetWorkModeReport(TQH250SigleMode* out) {
  return CopyOut(m_cache.workModeReport, out);
}

int CQhcConfigCtrl::GetRadioSet(TQH250RadioSet* out) { return CopyOut(m_cache.radio, out); }

int CQhcConfigCtrl::QueryRadioSet() {
  Send(QH250_EVT_GET_RADIO, "获取射频信息");
  return 0;
}

int CQhcConfigCtrl::SetRadioSet(TQH250RadioSet set) {
  QhcEventLog(QH250_EVT_SET_RADIO, QhcDir::Send, "设置射频信息");
  SendBody(QH250_EVT_SET_RADIO, set);
  return 0;
}

int CQhcConfigCtrl::GetNetParam(TQH250NetParam* out) { return CopyOut(m_cache.netParam, out); }

int CQhcConfigCtrl::QueryNetParam() {
  Send(QH250_EVT_GET_NETPARAM, "获取网络配置");
  return 0;
}

int CQhcConfigCtrl::GetBoardInfo(TQH250BrdInfo* out) { return CopyOut(m_cache.boardInfo, out); }

int CQhcConfigCtrl::QueryBoardInfo() {
  Send(QH250_EVT_GET_BRD_INFO, "获取板卡配置");
  return 0;
}

int CQhcConfigCtrl::SetNetParam(TQH250NetParam param) {
  QhcEventLog(QH250_EVT_SET_NETPARAM, QhcDir::Send, "设置网络配置");
  SendBody(QH250_EVT_SET_NETPARAM, param);
  return 0;
}

int CQhcConfigCtrl::TftpUpdateFirst(TQH250UpdateInfo info) {
  {
    std::lock_guard lock(m_lock);
    m_cache.updateRequest = info;
  }
  SendBody(QH250_EVT_TFTP_UPDATE_FIRST, info);
  return 0;
}

int CQhcConfigCtrl::TftpUpdateSecond() {
  TQH250UpdateInfo request;
  CopyOut(m_cache.updateRequest, &request);
  SendBody(QH250_EVT_TFTP_UPDATE_SECOND, request);
  return 0;
}

int CQhcConfigCtrl::GetUpdateNotify(TQH250UpdateNotify* out) {
  CopyOut(m_cache.updateNotify, out);
  return 1;
}

int CQhcConfigCtrl::GetPower(TQH250Power* out) {
  CopyOut(m_cache.power, out);
  return 1;
}

int CQhcConfigCtrl::QueryPower() {
  Send(QH250_EVT_GET_POWER, "获取电源状态");
  return 0;
}

int CQhcConfigCtrl::GetDebugMode(u8* out) {
  CopyOut(m_cache.debugMode, out);
  return 1;
}

int CQhcConfigCtrl::QueryDebugMode() {
  Send(QH250_EVT_GET_DEBUG_MODE, "获取调试模式");
  return 0;
}

int CQhcConfigCtrl::SetDebugMode(u8 value) {
  QhcEventLog(QH250_EVT_SET_DEBUG_MODE, QhcDir::Send, "设置调试模式配置");
  CQhcTcpLink::Instance().Enqueue(qhc::BuildMessage(QH250_EVT_SET_DEBUG_MODE, &value, 1));
  return 0;
}

int CQhcConfigCtrl::GetIrInstruct(TIrinstruct* out) {
  CopyOut(m_cache.infrared, out);
  return 1;
}

int CQhcConfigCtrl::QueryIrInstruct() {
  Send(QH250_EVT_GET_INFRARED, "获取红外配置");
  return 0;
}

int CQhcConfigCtrl::SetIrInstruct(TIrinstructItem item) {
  char name[sizeof item.ir_name + 1] = {};
  std::memcpy(name, item.ir_name, sizeof item.ir_name);
  QhcEventLog(QH250_EVT_SET_INFRARED, QhcDir::Send,
              "设置红外配置Index:%d, Name:%s, Save:%d, Study:%d, Send:%d(Ir1:%d,Ir2:%d).",
              item.IrIndex, name, item.IrSave, item.Irstudy, item.Irsend, item.Ir1Open,
              item.Ir2Open);
  // Remembered before the request leaves, so that its answer always finds it. The link drops a
  // request while it is closed: no answer will come for that one.
  const u32 operation = IrOperationOf(item);
  const bool sent = CQhcTcpLink::Instance().IsConnected();
  {
    std::lock_guard lock(m_lock);
    if (operation != 0 && sent) m_irPending.push_back(operation);
    if (operation == kIrCancel) m_irLearning = false;
  }
  SendBody(QH250_EVT_SET_INFRARED, item);
  return 0;
}

int CQhcConfigCtrl::GetUartSet(TQH250UartSet* out) {
  CopyOut(m_cache.uart, out);
  return 1;
}

int CQhcConfigCtrl::QueryUartSet() {
  Send(QH250_EVT_GET_UART, "获取串口配置");
  return 0;
}

int CQhcConfigCtrl::SetUartSet(TQH250UartSet set) {
  QhcEventLog(QH250_EVT_SET_UART, QhcDir::Send, "%s", "");
  SendBody(QH250_EVT_SET_UART, set);
  return 0;
}

int CQhcConfigCtrl::SetExtendedModel(u8 on) {
  std::lock_guard lock(m_lock);
  m_cache.extendedModel = on;
  return 0;
}

bool CQhcConfigCtrl::IsExtendedModel() {
  std::lock_guard lock(m_lock);
  return m_cache.extendedModel != 0;
}

// ---- acknowledgements ---------------------------------------------------------------------------

void CQhcConfigCtrl::OnLinkClosed(const CMessage*) {
  std::lock_guard lock(m_lock);
  m_cache = Caches{};
  m_irPending.clear();
  m_irLearning = false;
}

void CQhcConfigCtrl::OnRebootAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_REBOOT_ACK, ack);
  SendNotify(QHC_NTF_REBOOT, ack.OkFlag(), ack.head.wOptRtn);
}

void CQhcConfigCtrl::OnRestoreAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_RESTORE_ACK, ack);
  SendNotify(QHC_NTF_RESTORE, ack.OkFlag(), ack.head.wOptRtn);
}

void CQhcConfigCtrl::OnWorkModeAck(const CMessage* msg) {
  const QhcAck ack(msg);
  if (!IsExtendedModel()) {
    LogRtn(QH250_EVT_GET_WORK_MODE_ACK, ack);
    uintptr_t ok, code;
    TakeRead(QH250_EVT_GET_WORK_MODE_ACK, ack, m_lock, m_cache.oldWorkMode, &ok, &code);
    SendNotify(QHC_NTF_WORK_MODE, ok, code);
    return;
  }
  TQH250SigleMode mode;
  if (!ack.WholeBody(&mode)) {
    // Which mode it was about is unknown: the failure carries the code instead.
    LogRtn(QH250_EVT_GET_WORK_MODE_ACK, ack);
    LogIncomplete(QH250_EVT_GET_WORK_MODE_ACK, ack, sizeof mode);
    SendNotify(QHC_NTF_WORK_MODE, 0, ack.ReadCode(false));
    return;
  }
  char head[96];
  std::snprintf(head, sizeof head, "wOptRtn:%d, Mode:%d, CurrMod:%d\n", ack.head.wOptRtn, mode.Mode,
                mode.CurrMod);
  LogModeDetail(QH250_EVT_GET_WORK_MODE_ACK, QhcDir::Recv, head, mode);
  if (mode.Mode <= 2) {
    std::lock_guard lock(m_lock);
    m_cache.workModes[mode.Mode] = mode;
  }
  SendNotify(QHC_NTF_WORK_MODE, ack.OkFlag(), mode.Mode);
}

void CQhcConfigCtrl::OnSetWorkModeAck(const CMessage* msg) {
  const QhcAck ack(msg);
  if (!IsExtendedModel()) {
    LogRtn(QH250_EVT_SET_WORK_MODE_ACK, ack);
    SendNotify(QHC_NTF_SET_WORK_MODE, ack.OkFlag(), 0);
    return;
  }
  TQH250SigleMode mode;
  if (!ack.Body(&mode)) {
    LogRtn(QH250_EVT_SET_WORK_MODE_ACK, ack);
    return;
  }
  if (mode.ModeOperate != 5 && mode.ModeOperate != 6) {
    QhcEventLog(QH250_EVT_SET_WORK_MODE_ACK, QhcDir::Recv, "wOptRtn = %d, ModeOperate:%d",
                ack.head.wOptRtn, mode.ModeOperate);
    if (mode.ModeOperate == 4) SendNotify(QHC_NTF_SET_WORK_MODE, ack.OkFlag(), 0);
    return;
  }
  // A report tells what the device did: only a whole one is shown.
  if (!ack.WholeBody(&mode)) {
    LogIncomplete(QH250_EVT_SET_WORK_MODE_ACK, ack, sizeof mode);
    return;
  }
  {
    std::lock_guard lock(m_lock);
    m_cache.workModeReport = mode;
  }
  const TQH250FuncMod& on = mode.FuncMod[0];
  const TQH250FuncMod& off = mode.FuncMod[1];
  QhcEventLog(QH250_EVT_SET_WORK_MODE_ACK, QhcDir::Recv,
              "wOptRtn:%d, ModeOperate:%d, CurrMod:%d\n(ACFlag:%d, SwFlag:%d, Uart0Send:%d, "
              "Uart0Feedback:%d, Uart1Send:%d, Uart1Feedback:%d, Uart2Send:%d, Uart2Feedback:%d, "
              "IrSend1:%d, IrSend2:%d)\nComOrder[Open:%d%d%d Close:%d%d%d] IrOrder[Open:%d%d "
              "Close:%d%d]",
              ack.head.wOptRtn, mode.ModeOperate, mode.CurrMod, mode.ACFlag, mode.SwFlag,
              mode.Uart0Send, mode.Uart0Feedback, mode.Uart1Send, mode.Uart1Feedback,
              mode.Uart2Send, mode.Uart2Feedback, mode.IrSend1, mode.IrSend2, on.UartExcOrd[0],
              on.UartExcOrd[1], on.UartExcOrd[2], off.UartExcOrd[0], off.UartExcOrd[1],
              off.UartExcOrd[2], on.IrExcOrd[0], on.IrExcOrd[1], off.IrExcOrd[0], off.IrExcOrd[1]);
  SendNotify(QHC_NTF_WORK_MODE_REPORT, reinterpret_cast<uintptr_t>(&m_cache.workModeReport),
             mode.ModeOperate);
}

void CQhcConfigCtrl::OnRadioAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_GET_RADIO_ACK, ack);
  uintptr_t ok, code;
  TakeRead(QH250_EVT_GET_RADIO_ACK, ack, m_lock, m_cache.radio, &ok, &code);
  SendNotify(QHC_NTF_RADIO, ok, code);
}

void CQhcConfigCtrl::OnSetRadioAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_SET_RADIO_ACK, ack);
  SendNotify(QHC_NTF_SET_RADIO, ack.OkFlag(), 0);
}

void CQhcConfigCtrl::OnNetParamAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_GET_NETPARAM_ACK, ack);
  uintptr_t ok, code;
  TakeRead(QH250_EVT_GET_NETPARAM_ACK, ack, m_lock, m_cache.netParam, &ok, &code);
  SendNotify(QHC_NTF_NET_PARAM, ok, code);
}

void CQhcConfigCtrl::OnSetNetParamAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_SET_NETPARAM_ACK, ack);
  SendNotify(QHC_NTF_SET_NET_PARAM, ack.OkFlag(), 0);
}

void CQhcConfigCtrl::OnBoardInfoAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_GET_BRD_INFO_ACK, ack);
  uintptr_t ok, code;
  TakeRead(QH250_EVT_GET_BRD_INFO_ACK, ack, m_lock, m_cache.boardInfo, &ok, &code);
  SendNotify(QHC_NTF_BOARD_INFO, ok, code);
}

void CQhcConfigCtrl::OnUpdateFirstAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_TFTP_UPDATE_FIRST_ACK, ack);
  SendNotify(QHC_NTF_UPDATE_FIRST, ack.OkFlag(), ack.head.wOptRtn);
}

void CQhcConfigCtrl::OnUpdateFirstNotify(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY, ack);
  uintptr_t ok, code;
  TakeRead(QH250_EVT_TFTP_UPDATE_FIRST_NOTIFY, ack, m_lock, m_cache.updateNotify, &ok, &code);
  SendNotify(QHC_NTF_UPDATE_FIRST_NOTIFY, ok, code);
}

void CQhcConfigCtrl::OnUpdateSecondAck(const CMessage* msg) {
  LogRtn(QH250_EVT_TFTP_UPDATE_SECOND_ACK, QhcAck(msg));
}

void CQhcConfigCtrl::OnUpdateSecondNotify(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_TFTP_UPDATE_SECOND_NOTIFY, ack);
  SendNotify(QHC_NTF_UPDATE_SECOND_NOTIFY, ack.OkFlag(), ack.head.wOptRtn);
}

void CQhcConfigCtrl::OnPowerAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_GET_POWER_ACK, ack);
  // The reading counts whatever the result code says, as long as it came whole.
  TQH250Power power;
  if (!ack.WholeBody(&power)) {
    LogIncomplete(QH250_EVT_GET_POWER_ACK, ack, sizeof power);
    SendNotify(QHC_NTF_POWER, 0, ack.ReadCode(false));
    return;
  }
  {
    std::lock_guard lock(m_lock);
    m_cache.power = power;
  }
  SendNotify(QHC_NTF_POWER, 1, ack.head.wOptRtn);
}

void CQhcConfigCtrl::OnDebugModeAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_GET_DEBUG_MODE_ACK, ack);
  uintptr_t ok, code;
  TakeRead(QH250_EVT_GET_DEBUG_MODE_ACK, ack, m_lock, m_cache.debugMode, &ok, &code);
  SendNotify(QHC_NTF_DEBUG_MODE, ok, code);
}

void CQhcConfigCtrl::OnSetDebugModeAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_SET_DEBUG_MODE_ACK, ack);
  SendNotify(QHC_NTF_SET_DEBUG_MODE, ack.OkFlag(), 0);
}

void CQhcConfigCtrl::OnInfraredAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_GET_INFRARED_ACK, ack);
  uintptr_t ok, code;
  TakeRead(QH250_EVT_GET_INFRARED_ACK, ack, m_lock, m_cache.infrared, &ok, &code);
  SendNotify(QHC_NTF_INFRARED, ok, code);
}

bool CQhcConfigCtrl::SettleIr(std::initializer_list<u32> kinds) {
  std::lock_guard lock(m_lock);
  const auto answered = std::find_first_of(m_irPending.begin(), m_irPending.end(), kinds.begin(),
                                           kinds.end());
  if (answered == m_irPending.end()) return false;
  m_irPending.erase(m_irPending.begin(), answered + 1);
  return true;
}

void CQhcConfigCtrl::OnSetInfraredAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_SET_INFRARED_ACK, ack);
  // A refusal has to reach the page as one: reported as progress, a learning would wait forever.
  // It always answers a request: the oldest write still waiting, else the tick of a learning.
  if (ack.head.wOptRtn != QHC_RTN_OK) {
    u32 operation = 0;
    {
      std::lock_guard lock(m_lock);
      if (!m_irPending.empty()) {
        operation = m_irPending.front();
        m_irPending.pop_front();
      } else if (m_irLearning) {
        operation = kIrLearn;
      }
      if (operation == kIrLearn) m_irLearning = false;
    }
    // Nothing waits on a refusal of a write this control never made.
    if (operation != 0) SendNotify(QHC_NTF_IR_REFUSED, operation, ack.head.wOptRtn);
    return;
  }
  // Only the eight status bytes matter; the name may be missing from a progress report.
  TIrinstructItem item;
  if (ack.head.wBodyLen < offsetof(TIrinstructItem, ir_name) ||
      ack.bytes.size() < QHC_HEADER_SIZE + offsetof(TIrinstructItem, ir_name) || !ack.Body(&item)) {
    // An answer that does not say how its write went: that write waits no longer.
    {
      std::lock_guard lock(m_lock);
      if (!m_irPending.empty()) m_irPending.pop_front();
    }
    QhcEventLog(QH250_EVT_SET_INFRARED_ACK, QhcDir::Recv, "设置红外提示");
    QueryIrInstruct();
    return;
  }
  if (item.Ir1Open == 2 || item.Ir2Open == 2) {
    SettleIr({kIrSend});
    SendNotify(QHC_NTF_IR_SENT, 0, 0);
    QhcEventLog(QH250_EVT_SET_INFRARED_ACK, QhcDir::Recv, "红外发送完成 Ir1Open = %d, Ir2Open = %d",
                item.Ir1Open, item.Ir2Open);
    return;
  }
  if (item.IrSave == 2) {
    SettleIr({kIrSave, kIrDelete});
    SendNotify(QHC_NTF_IR_SAVED, 0, 0);
    QhcEventLog(QH250_EVT_SET_INFRARED_ACK, QhcDir::Recv, "红外保存完成 IrSave = %d", item.IrSave);
    QueryIrInstruct();
    return;
  }
  // A time-out answers the tool's own cancel while one waits: the device has taken it. Reports
  // read late (the device sends them unasked, faster than the link reads) would otherwise end
  // the next learning.
  if (item.IrStudytimeout == 1 && SettleIr({kIrCancel})) {
    SendNotify(QHC_NTF_IR_REFUSED, kIrCancel, 0);
    QhcEventLog(QH250_EVT_SET_INFRARED_ACK, QhcDir::Recv, "红外学习已取消 IrStudytimeout = %d",
                item.IrStudytimeout);
    return;
  }
  // Any other report of a learning: the answer to the learn when that is the oldest write
  // waiting; otherwise a tick's answer or a report the device sent unasked, which settle no write.
  const bool ended = item.IrStudytimeout == 1 || item.IrStudyEnd == 1;
  {
    std::lock_guard lock(m_lock);
    if (!m_irPending.empty() && m_irPending.front() == kIrLearn) {
      m_irPending.pop_front();
      m_irLearning = true;
    }
    if (ended) m_irLearning = false;
  }
  if (item.IrStudytimeout == 1) {
    SendNotify(QHC_NTF_IR_REFUSED, kIrLearn, 0);
    QhcEventLog(QH250_EVT_SET_INFRARED_ACK, QhcDir::Recv, "红外学习超时 IrStudytimeout = %d",
                item.IrStudytimeout);
  } else if (item.IrStudyEnd == 1) {
    SendNotify(QHC_NTF_IR_LEARNING, 1, 0);
    QhcEventLog(QH250_EVT_SET_INFRARED_ACK, QhcDir::Recv, "红外学习完成 IrStudyEnd = %d",
                item.IrStudyEnd);
  } else {
    SendNotify(QHC_NTF_IR_LEARNING, 0, 0);
    QhcEventLog(QH250_EVT_SET_INFRARED_ACK, QhcDir::Recv, "红外学习中... IrStudyEnd = %d",
                item.IrStudyEnd);
  }
}

void CQhcConfigCtrl::OnUartAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_GET_UART_ACK, ack);
  uintptr_t ok, code;
  TakeRead(QH250_EVT_GET_UART_ACK, ack, m_lock, m_cache.uart, &ok, &code);
  SendNotify(QHC_NTF_UART, ok, code);
}

void CQhcConfigCtrl::OnSetUartAck(const CMessage* msg) {
  const QhcAck ack(msg);
  LogRtn(QH250_EVT_SET_UART_ACK, ack);
  SendNotify(QHC_NTF_SET_UART, ack.OkFlag(), 0);
}
