#include "bridge/qchcommon.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "bridge/toolmsgmanager.h"
#include "qhclib/eventlog.h"
#include "qhcrules/address.h"
#include "qhcrules/device.h"
#include "qhcrules/login.h"
#include "qhcrules/network.h"
#include "qhcsearch/neighbour.h"

namespace {
constexpr int kNoControl = 0xFFFF;
}  // namespace

void CQhcNotifyBridge::Notify(u32 message, uintptr_t wParam, uintptr_t lParam) {
  // Here, on the library task, the login's answer comes after the close of any link the login
  // replaced, which returns the library to the old format: the flag is set after that and
  // before any window hears of the login.
  if (message == QHC_NTF_LOGIN && qhc::rules::DescribeLogin(u16(lParam), 0).loggedIn) {
    CQchCommon::Instance()->ApplyWorkModeFormat();
  }
  if (IQhcToolMsgManager* m = IQhcToolMsgManager::Instance()) {
    m->PostToAll({static_cast<uint16_t>(message), wParam, static_cast<uikit::LParam>(lParam)});
  }
}

CQchCommon* CQchCommon::Instance() {
  static CQchCommon* instance = new CQchCommon;  // lives until the process ends
  return instance;
}

void CQchCommon::CreateSession() {
  if (m_session != nullptr) return;
  m_session = new CQhcSession;
  m_sysCtrl = m_session->SysCtrl();
  m_configCtrl = m_session->ConfigCtrl();
  m_searchCtrl = m_session->SearchCtrl();
  for (CTavDispEvent* control : {static_cast<CTavDispEvent*>(m_sysCtrl),
                                 static_cast<CTavDispEvent*>(m_configCtrl),
                                 static_cast<CTavDispEvent*>(m_searchCtrl)}) {
    if (control != nullptr) control->m_notify = &m_bridge;
  }
}

int CQchCommon::ConnectAndLogin(TDevSearchInfo device, const char* user, const char* password) {
  if (m_sysCtrl == nullptr) return kNoControl;
  m_selectedDevice = device;
  // The board information is read only after the login: the search record's version decides.
  // The library hears of it once the login is answered (ApplyWorkModeFormat): a link still open
  // now is closed by the connect, and that close resets the library's flag.
  m_newWorkModeFormat = qhc::rules::UsesNewWorkModeFormat(&device, nullptr);
  m_linkFormat = m_newWorkModeFormat;

  std::snprintf(m_deviceIp, sizeof m_deviceIp, "%s",
                qhc::rules::HostOrderToDotted(device.dwIP).c_str());
  m_devicePort = qhc::rules::kDevicePort;
  // The fields are filled up to their size; a full field has no terminator.
  std::memset(&m_loginInfo, 0, sizeof m_loginInfo);
  std::memcpy(m_loginInfo.UserName, user, strnlen(user, sizeof m_loginInfo.UserName));
  std::memcpy(m_loginInfo.Password, password, strnlen(password, sizeof m_loginInfo.Password));

  std::thread([sys = m_sysCtrl, ip = std::string(m_deviceIp), login = m_loginInfo] {
    const u8 result = sys->Connect(ip.c_str(), qhc::rules::kDevicePort);
    if (result != 0) {
      if (IQhcToolMsgManager* m = IQhcToolMsgManager::Instance()) {
        m->PostToAll({static_cast<uint16_t>(QHC_NTF_LOGIN), 0, result});
      }
      return;
    }
    sys->Login(login);
  }).detach();
  return 0;
}

void CQchCommon::ApplyWorkModeFormat() {
  if (m_configCtrl != nullptr) m_configCtrl->SetExtendedModel(m_linkFormat ? 1 : 0);
}

int CQchCommon::StartSearch(u32 rangeOn, u32 first, u32 last) {
  if (m_searchCtrl == nullptr) return kNoControl;
  m_searchCtrl->SetSearchRange(rangeOn, first, last);
  std::thread([search = m_searchCtrl] { search->StartSearch(); }).detach();
  return 0;
}

void CQchCommon::StartIpCheck(u32 addressToCheck) {
  std::thread([this, device = u32(m_selectedDevice.dwIP), addressToCheck] {
    using qhc::rules::HardwareAnswerText;
    const qhcsearch::NeighbourAnswer own = qhcsearch::AskNeighbour(device, device);
    qhcsearch::NeighbourAnswer checked;
    if (own.error.empty() && addressToCheck != 0) {
      checked = qhcsearch::AskNeighbour(addressToCheck, device);
    }
    const std::string& error = own.error.empty() ? checked.error : own.error;
    uintptr_t result;
    if (!error.empty()) {
      // Reported as such: calling an address free that nobody could ask about would be a guess.
      QhcPlainLog("[QhcTool]: 无法检测IP地址冲突: %s\n", error.c_str());
      std::lock_guard lock(m_ipCheckLock);
      m_ipCheckError = error;
      result = kIpCheckFailed;
    } else {
      result = qhc::rules::AddressIsFree(addressToCheck, HardwareAnswerText(own.hardware),
                                         HardwareAnswerText(checked.hardware))
                   ? kIpCheckFree
                   : kIpCheckConflict;
    }
    if (IQhcToolMsgManager* m = IQhcToolMsgManager::Instance()) {
      m->PostToAll({static_cast<uint16_t>(QHC_NTF_IP_CHECKED), result, addressToCheck});
    }
  }).detach();
}

std::string CQchCommon::IpCheckError() {
  std::lock_guard lock(m_ipCheckLock);
  return m_ipCheckError;
}

int CQchCommon::QueryWorkMode(u32 mode) {
  return m_configCtrl != nullptr ? m_configCtrl->QueryWorkMode(mode) : kNoControl;
}
int CQchCommon::QueryRadioSet() {
  return m_configCtrl != nullptr ? m_configCtrl->QueryRadioSet() : kNoControl;
}
int CQchCommon::QueryNetParam() {
  return m_configCtrl != nullptr ? m_configCtrl->QueryNetParam() : kNoControl;
}
int CQchCommon::GetBoardInfo(TQH250BrdInfo* out) {
  return m_configCtrl != nullptr ? m_configCtrl->GetBoardInfo(out) : kNoControl;
}
TQH250BrdInfo CQchCommon::BoardInfo() {
  TQH250BrdInfo board{};
  if (GetBoardInfo(&board) != 0) board = TQH250BrdInfo{};
  return board;
}
int CQchCommon::SetNetParam(TQH250NetParam param) {
  return m_configCtrl != nullptr ? m_configCtrl->SetNetParam(param) : kNoControl;
}
int CQchCommon::QueryDebugMode() {
  return m_configCtrl != nullptr ? m_configCtrl->QueryDebugMode() : kNoControl;
}
int CQchCommon::GetIrInstruct(TIrinstruct* out) {
  return m_configCtrl != nullptr ? m_configCtrl->GetIrInstruct(out) : kNoControl;
}
int CQchCommon::SetIrInstruct(TIrinstructItem item) {
  return m_configCtrl != nullptr ? m_configCtrl->SetIrInstruct(item) : kNoControl;
}
int CQchCommon::QueryUartSet() {
  return m_configCtrl != nullptr ? m_configCtrl->QueryUartSet() : kNoControl;
}
