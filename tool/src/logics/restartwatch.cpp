#include "logics/restartwatch.h"

#include <QAbstractButton>
#include <cstring>
#include <functional>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "common/address.h"
#include "logics/messagebox.h"
#include "logics/tipbox.h"
#include "qhclib/notify.h"
#include "qhcrules/address.h"
#include "qhcrules/login.h"

namespace {

const QString kBox = QStringLiteral("qhcmessagebox");
const QString kLoginWindow = QStringLiteral("qhclogin");

// What the user is told, in one place.
const QString kAwayText = QStringLiteral("设备正在重启，恢复后将自动重新登录…");
const QString kLinkLostText = QStringLiteral("设备连接已断开，恢复后将自动重新登录…");
const QString kMovingText = QStringLiteral("设备正在以新IP地址%1重启，恢复后将自动登录…");
const QString kMovedQuestion =
    QStringLiteral("设备正在重启，重启后IP地址为%1。\n是否在新地址登录？（否则可稍后重新搜索设备）");
const QString kLoginButton = QStringLiteral("登录");
const QString kStopButton = QStringLiteral("取消");
const QString kBackText = QStringLiteral("设备已重启，已重新登录");
const QString kNotBackText = QStringLiteral("设备（%1）%2秒内未恢复连接，请检查设备后重新搜索");
const QString kLoginFailedText = QStringLiteral("设备已恢复，但自动登录失败：%1");
const QString kRefusedText = QStringLiteral("设备拒绝重启");
const QString kUnansweredText = QStringLiteral("设备未响应重启命令");

// The connect worker's own results (CQhcSysCtrl::Connect): the device is not reachable yet.
constexpr intptr_t kNoSocket = 104;
constexpr intptr_t kNoConnection = 255;
// The reboot is answered at once; the link's own answer time-out is shorter than this.
constexpr int kAnswerMs = 10000;
// A refused login closes its link at once; the refusal is shown after that, or after this.
constexpr int kReportMs = 1000;

int g_waitLimitMs = 120000;
int g_firstTryMs = 2000;
int g_retryMs = 1000;

CQchCommon& Common() { return *CQchCommon::Instance(); }
IWindowManager& Wm() { return *IWindowManager::Instance(); }

bool Connected() { return Common().m_sysCtrl != nullptr && Common().m_sysCtrl->IsConnected(); }

// A field of the login record as text: a full field has no terminator.
std::string FieldText(const char* field, size_t size) { return {field, strnlen(field, size)}; }

}  // namespace

void CRestartWatch::SetTimings(int waitLimitMs, int firstTryMs, int retryMs) {
  g_waitLimitMs = waitLimitMs;
  g_firstTryMs = firstTryMs;
  g_retryMs = retryMs;
}

int CRestartWatch::WaitLimitMs() { return g_waitLimitMs; }

CRestartWatch* CRestartWatch::Instance() {
  // Lives until the process ends: the message manager holds it as an observer.
  static CRestartWatch* instance = [] {
    auto* watch = new CRestartWatch;
    IQhcToolMsgManager::Instance()->AttachObserver(watch);
    return watch;
  }();
  return instance;
}

CRestartWatch::CRestartWatch() {
  for (QTimer* t : {&m_answerTimer, &m_limitTimer, &m_tryTimer}) t->setSingleShot(true);
  QObject::connect(&m_answerTimer, &QTimer::timeout, this, [this] {
    if (m_phase == Phase::kReporting) return Report();
    if (m_phase != Phase::kOrdered) return;
    Finish();
    ShowMessageBox(kMsgBoxNote, kUnansweredText);
  });
  QObject::connect(&m_limitTimer, &QTimer::timeout, this, [this] {
    m_expired = true;
    if (m_phase == Phase::kWaiting) GiveUp();
  });
  QObject::connect(&m_tryTimer, &QTimer::timeout, this, [this] { Try(); });
}

bool CRestartWatch::UpdateAsync(const tagMsgParam& param) {
  // Posted from the library's threads too; handled on the UI thread once the windows had it.
  QMetaObject::invokeMethod(this, [this, param] { Take(param); }, Qt::QueuedConnection);
  return true;
}

void CRestartWatch::NetworkWritten(u32 before, u32 after) {
  if (after != before) {
    m_movesTo = after;
  } else {
    m_movesTo.reset();
  }
}

void CRestartWatch::RebootOrdered() {
  if (!Connected()) return;
  Cancel();
  const TDevSearchInfo& device = Common().m_selectedDevice;
  m_device = device;
  // A new address the device is reached at already is no move (the byte swap goes both ways).
  m_moved = m_movesTo && qhc::rules::HostOrderToAddress(device.dwIP) != *m_movesTo;
  if (m_moved) m_device.dwIP = qhc::rules::HostOrderToAddress(*m_movesTo);
  m_movesTo.reset();
  const TQH250LoginInfo& login = Common().m_loginInfo;
  m_user = FieldText(login.UserName, sizeof login.UserName);
  m_password = FieldText(login.Password, sizeof login.Password);
  m_expired = false;
  m_phase = Phase::kOrdered;
  m_answerTimer.start(kAnswerMs);
  HookReset();
}

void CRestartWatch::HookReset() {
  QWidget* reset = Wm().FindControl(QStringLiteral("qhctool"), QStringLiteral("ResetBtn"));
  auto* button = qobject_cast<QAbstractButton*>(reset);
  if (button == nullptr || m_resetHooked == button) return;
  // Emptying the list is starting afresh: no login may follow by itself after it.
  QObject::connect(button, &QAbstractButton::clicked, this, [this] { Cancel(); });
  m_resetHooked = button;
}

void CRestartWatch::Take(const tagMsgParam& p) {
  switch (p.message) {
    case QHC_NTF_SET_NET_PARAM:
      if (p.wParam == 0) m_movesTo.reset();  // refused: the device keeps its address
      return;
    case QHC_NTF_REBOOT:
      if (m_phase != Phase::kOrdered) return;
      if (p.wParam != 0) {
        m_answerTimer.stop();
        m_acknowledged = true;
        return;
      }
      Finish();
      ShowMessageBox(kMsgBoxNote, kRefusedText);
      return;
    case QHC_NTF_DISCONNECTED:
      if (m_phase == Phase::kOrdered) return OnAway(m_acknowledged);
      if (m_phase == Phase::kReporting) return Report();
      if (m_phase == Phase::kIdle) m_movesTo.reset();  // a new login reads the settings anew
      return;
    case QHC_NTF_LOGIN:
      if (m_phase == Phase::kLoggingIn || m_phase == Phase::kUndoing) OnLogin(p.wParam, p.lParam);
      return;
    default:
      return;
  }
}

void CRestartWatch::OnAway(bool acknowledged) {
  m_answerTimer.stop();
  if (!m_moved) {
    ShowNote(acknowledged ? kAwayText : kLinkLostText);
    return StartWaiting();
  }
  // Shown after the windows had the link's loss (a box up then would be closed by it), and not
  // modal: nothing waits for the answer.
  m_phase = Phase::kAsking;
  ShowBox(kMovedQuestion.arg(AddressText()), kLoginButton, [this] {
    if (m_phase != Phase::kAsking) return;
    ShowNote(kMovingText.arg(AddressText()));
    StartWaiting();
  });
}

void CRestartWatch::StartWaiting() {
  m_phase = Phase::kWaiting;
  m_limitTimer.start(g_waitLimitMs);
  m_tryTimer.start(g_firstTryMs);
}

void CRestartWatch::Try() {
  if (m_phase != Phase::kWaiting) return;
  // The user logs in by hand, or is logged in elsewhere already: the watch steps aside.
  if (Connected() || Wm().IsWindowVisible(kLoginWindow)) return Finish();
  m_phase = Phase::kLoggingIn;
  if (Common().ConnectAndLogin(m_device, m_user.c_str(), m_password.c_str()) != 0) Finish();
}

void CRestartWatch::OnLogin(uintptr_t ok, intptr_t code) {
  const qhc::rules::LoginOutcome outcome =
      qhc::rules::DescribeLogin(ok != 0 ? QHC_RTN_OK : static_cast<u16>(code), 0);
  if (m_phase == Phase::kUndoing) {
    m_phase = Phase::kIdle;
    if (outcome.loggedIn && Common().m_sysCtrl != nullptr) Common().m_sysCtrl->Disconnect();
    return;
  }
  if (outcome.loggedIn) {
    Finish();
    // What the login window asks for after its own logins.
    if (Common().m_configCtrl != nullptr) Common().m_configCtrl->QueryBoardInfo();
    ShowTip(kBackText, true);
    return;
  }
  const bool unreachable = ok == 0 && (code == kNoSocket || code == kNoConnection ||
                                       code == intptr_t(QHC_RTN_NO_ANSWER));
  if (unreachable) {
    if (m_expired) return GiveUp();
    m_phase = Phase::kWaiting;
    m_tryTimer.start(g_retryMs);
    return;
  }
  // The device answered and refused: the same credentials will not do better. The library closes
  // the link on a refusal, and its loss would close a box shown now.
  Finish();
  m_phase = Phase::kReporting;
  m_noteText = kLoginFailedText.arg(QString::fromStdString(outcome.text));
  m_answerTimer.start(kReportMs);
}

void CRestartWatch::Report() {
  const QString text = m_noteText;
  Finish();
  ShowMessageBox(kMsgBoxNote, text);
}

void CRestartWatch::GiveUp() {
  Finish();
  ShowMessageBox(kMsgBoxNote,
                 kNotBackText.arg(AddressText()).arg((g_waitLimitMs + 999) / 1000));
}

void CRestartWatch::Cancel() {
  const bool loginUnderWay = m_phase == Phase::kLoggingIn;
  Finish();
  if (loginUnderWay) m_phase = Phase::kUndoing;
}

void CRestartWatch::Finish() {
  m_phase = Phase::kIdle;
  m_acknowledged = false;
  m_expired = false;
  m_answerTimer.stop();
  m_limitTimer.stop();
  m_tryTimer.stop();
  CloseNote();
}

void CRestartWatch::ShowNote(const QString& text) {
  // Its button stops the wait, as its close button does.
  ShowBox(text, kStopButton, [this] { Cancel(); });
}

void CRestartWatch::ShowBox(const QString& text, const QString& button,
                            std::function<void()> onOk) {
  CloseNote();
  m_noteText = text;
  if (ShowMessageBox(kMsgBoxNote, text, button) == 0) {  // the window is minimized
    if (m_phase == Phase::kAsking) Finish();
    return;
  }
  m_note = Wm().FindWindow(kBox);
  if (m_note == nullptr) return;
  // The buttons' own handlers close the box; these run after them. Escape clicks the close one.
  const auto find = [](const char* name) {
    return qobject_cast<QAbstractButton*>(Wm().FindControl(kBox, QString::fromLatin1(name)));
  };
  if (QAbstractButton* ok = find("MsgBoxOkBtn")) {
    QObject::connect(ok, &QAbstractButton::clicked, this, std::move(onOk));
  }
  if (QAbstractButton* close = find("MsgBoxclosebtn")) {
    QObject::connect(close, &QAbstractButton::clicked, this, [this] { Cancel(); });
  }
  // Gone any other way: a note whose place nobody took comes back (a login try's link closed it
  // when it closed again); an offer counts as declined.
  QObject::connect(m_note, &QObject::destroyed, this, [this] {
    QTimer::singleShot(0, this, [this] {
      if (m_note != nullptr) return;
      if (m_phase == Phase::kAsking) return Finish();
      const bool away = m_phase == Phase::kWaiting || m_phase == Phase::kLoggingIn;
      if (away && Wm().FindWindow(kBox) == nullptr) ShowNote(m_noteText);
    });
  });
}

void CRestartWatch::CloseNote() {
  CAppWindow* note = m_note;
  m_note = nullptr;
  if (note == nullptr) return;
  QObject::disconnect(note, nullptr, this, nullptr);
  for (const char* name : {"MsgBoxOkBtn", "MsgBoxclosebtn"}) {
    if (QWidget* b = note->findChild<QWidget*>(QString::fromLatin1(name))) {
      QObject::disconnect(b, nullptr, this, nullptr);
    }
  }
  if (Wm().FindWindow(kBox) == note) Wm().CloseWindow(kBox, kMsgBoxClosed);
}

QString CRestartWatch::AddressText() const { return HostOrderToText(m_device.dwIP); }
