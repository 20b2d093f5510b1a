// The connection: connect, log in, password change, disconnect, connection state.
#pragma once

#include <mutex>

#include "qhclib/dispatch.h"
#include "qhclib/protocol.h"

class CQhcSysCtrlIF : public CTavDispEvent {
 public:
  virtual u8 Connect(const char* ip, u16 port) = 0;
  virtual int Disconnect() = 0;
  virtual int Login(TQH250LoginInfo info) = 0;
  virtual bool IsConnected() = 0;
  virtual int ModifyPassword(TQH250LoginInfo info) = 0;
  virtual int GetLoginRsp(TQhcMsgHead* out) = 0;
  virtual bool StartTftpServer() = 0;
  virtual bool StartTftpServer2() = 0;  // the same operation in a second slot
  virtual bool SetTftpRoot(const char* dir) = 0;
  virtual bool SendTftpCommand3(const char* path) = 0;
  virtual bool StopTftpServer() = 0;
  // After the others, so that the slots before keep their places.
  virtual bool AllowTftpPeer(const char* address) = 0;
};

class CQhcSysCtrl : public CQhcSysCtrlIF {
 public:
  CQhcSysCtrl();

  // 0 connected, 104 no socket, 255 no connection (blocks up to the connect time-out).
  u8 Connect(const char* ip, u16 port) override;
  int Disconnect() override;
  // `info` carries the plain password; only the queued copy carries its digest.
  int Login(TQH250LoginInfo info) override;
  bool IsConnected() override;
  // `info` carries the user name and the new plain password.
  int ModifyPassword(TQH250LoginInfo info) override;
  // The header of the last login acknowledgement (host order).
  int GetLoginRsp(TQhcMsgHead* out) override;
  // The local TFTP server that serves firmware files during an upgrade.
  bool StartTftpServer() override;
  bool StartTftpServer2() override { return StartTftpServer(); }
  bool SetTftpRoot(const char* dir) override;
  bool SendTftpCommand3(const char* path) override;
  // Ends the server this tool started (and only that one), and removes its private copy.
  bool StopTftpServer() override;
  // The server answers this device address (and the others named); no other peer.
  bool AllowTftpPeer(const char* address) override;

 private:
  void OnLoginAck(const CMessage* msg);
  void OnLinkClosed(const CMessage* msg);
  void OnLoginOther(const CMessage* msg);
  void OnSetPasswordAck(const CMessage* msg);

  std::mutex m_lock;
  TQhcMsgHead m_loginRsp{};
};
