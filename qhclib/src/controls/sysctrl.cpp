#include "qhclib/sysctrl.h"

#include <cstring>
#include <string>

#include "controls/ack.h"
#include "qhclib/eventlog.h"
#include "qhclib/tcplink.h"
#include "qhcsearch/tftp_launcher.h"

namespace {

// Replaces the plain password in a 64-byte field by its digest; the text may fill the field.
void DigestInPlace(char (&field)[64]) {
  const std::string plain(field, strnlen(field, sizeof field));
  qhc::PasswordDigest(plain.c_str(), field);
}

}  // namespace

CQhcSysCtrl::CQhcSysCtrl() {
  Register(QH250_EVT_LOGIN_ACK, &CQhcSysCtrl::OnLoginAck);
  Register(QHC_EVT_LINK_CLOSED, &CQhcSysCtrl::OnLinkClosed);
  Register(QH250_EVT_LOGIN_OTHER, &CQhcSysCtrl::OnLoginOther);
  Register(QH250_EVT_SET_PASSWORD_ACK, &CQhcSysCtrl::OnSetPasswordAck);
}

u8 CQhcSysCtrl::Connect(const char* ip, u16 port) {
  CQhcTcpLink& link = CQhcTcpLink::Instance();
  link.SetAddress(ip);
  link.SetPort(port);
  const u8 result = link.Open();
  QhcEventLog(QH250_EVT_LOGIN, QhcDir::Send, "connect Ip : nRe =  %d", result);
  return result;
}

int CQhcSysCtrl::Disconnect() {
  CQhcTcpLink::Instance().Close();
  return 0;
}

int CQhcSysCtrl::Login(TQH250LoginInfo info) {
  DigestInPlace(info.Password);
  info.UserName[sizeof info.UserName - 1] = '\0';
  QhcEventLog(QH250_EVT_LOGIN, QhcDir::Send, "Login : username =  %s", info.UserName);
  CQhcTcpLink::Instance().Enqueue(qhc::BuildMessage(QH250_EVT_LOGIN, info));
  return 0;
}

bool CQhcSysCtrl::IsConnected() { return CQhcTcpLink::Instance().IsConnected(); }

int CQhcSysCtrl::ModifyPassword(TQH250LoginInfo info) {
  DigestInPlace(info.Password);
  CQhcTcpLink::Instance().Enqueue(qhc::BuildMessage(QH250_EVT_SET_PASSWORD, info));
  return 0;
}

int CQhcSysCtrl::GetLoginRsp(TQhcMsgHead* out) {
  if (out == nullptr) return 0;
  std::lock_guard lock(m_lock);
  *out = m_loginRsp;
  return 0;
}

void CQhcSysCtrl::OnLoginAck(const CMessage* msg) {
  const QhcAck ack(msg);
  QhcEventLog(QH250_EVT_LOGIN_ACK, QhcDir::Recv, "LoginRsp : wOptRtn =  %d", ack.head.wOptRtn);
  // Any refusal ends the connection; the default-password answer keeps it for the password page.
  if (!ack.Ok() && ack.head.wOptRtn != QHC_RTN_DEFAULT_PASSWORD) Disconnect();
  {
    std::lock_guard lock(m_lock);
    m_loginRsp = ack.head;
  }
  SendNotify(QHC_NTF_LOGIN, ack.OkFlag(), ack.head.wOptRtn);
}

void CQhcSysCtrl::OnLinkClosed(const CMessage*) { SendNotify(QHC_NTF_DISCONNECTED, 0, 0); }

void CQhcSysCtrl::OnLoginOther(const CMessage*) {
  Disconnect();
  QhcEventLog(QH250_EVT_LOGIN_OTHER, QhcDir::Recv, "被抢登...");
  SendNotify(QHC_NTF_DISCONNECTED, 1, 0);
}

void CQhcSysCtrl::OnSetPasswordAck(const CMessage* msg) {
  const QhcAck ack(msg);
  SendNotify(QHC_NTF_SET_PASSWORD, ack.OkFlag(), ack.head.wOptRtn);
}

bool CQhcSysCtrl::StartTftpServer() {
  try {
    return qhcsearch::StartTftpServer();
  } catch (...) {
    return false;
  }
}

bool CQhcSysCtrl::SetTftpRoot(const char* dir) { return dir != nullptr && qhcsearch::SetTftpRoot(dir); }

bool CQhcSysCtrl::SendTftpCommand3(const char* path) {
  return path != nullptr && qhcsearch::SendTftpCommand3(path);
}

bool CQhcSysCtrl::AllowTftpPeer(const char* address) {
  return address != nullptr && qhcsearch::AllowTftpPeer(address);
}

bool CQhcSysCtrl::StopTftpServer() {
  try {
    qhcsearch::StopTftpServer();
    return true;
  } catch (...) {
    return false;
  }
}
