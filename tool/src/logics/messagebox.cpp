#include "logics/messagebox.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include "appframe/windowmanager.h"
#include "bridge/qchcommon.h"
#include "bridge/toolmsgmanager.h"
#include "logics/background.h"
#include "logics/netchange.h"
#include "qhclib/notify.h"
#include "uikit/slidetab.h"

namespace {

const QString kBox = QStringLiteral("qhcmessagebox");

// The request of the box being created; each box keeps its own copy.
MessageBoxRequest g_request;
// What the last choice box was left with by OK; its show helper reads it once the box is gone.
int g_irChoice = 0;

// Texts whose box stays up when the link goes: the user must still read them.
bool KeepsOpenOnLinkLoss(const QString& text) {
  return text == QStringLiteral("设备升级成功，即将进入重启，请勿断电！") ||
         text == QStringLiteral("账号已在其他地方登录");
}

// A box still up shows an earlier request: it ends as if closed with its close button (a
// question it asks stays unanswered) and a fresh box shows the new one.
void CloseEarlierBox(IWindowManager* wm) {
  if (CAppWindow* earlier = wm->FindWindow(kBox)) {
    earlier->hide();
    wm->CloseWindow(kBox, kMsgBoxClosed);
  }
}

}  // namespace

int ShowMessageBox(int kind, const QString& text, const QString& buttonText) {
  IWindowManager* wm = IWindowManager::Instance();
  if (wm->IsWindowMinimized(QStringLiteral("qhctool"))) return 0;
  g_request = MessageBoxRequest{};
  g_request.kind = kind;
  g_request.text = text;
  g_request.buttonText = buttonText;
  CloseEarlierBox(wm);
  if (kind == kMsgBoxQuestion || kind == kMsgBoxSaveQuestion) {
    return wm->DoModal(kBox, QStringLiteral("qhctool"));
  }
  return wm->ShowWindow(kBox) ? 1 : 0;
}

bool ShowNetChangeBox(const QString& time, const QString& model, const QString& file) {
  IWindowManager* wm = IWindowManager::Instance();
  g_request = MessageBoxRequest{};
  g_request.variant = kMsgBoxNetChange;
  g_request.kind = kMsgBoxQuestion;
  g_request.time = time;
  g_request.model = model;
  g_request.file = file;
  CloseEarlierBox(wm);
  return wm->DoModal(kBox, QStringLiteral("qhctool")) == kMsgBoxOk;
}

int ShowIrChoiceBox() {
  IWindowManager* wm = IWindowManager::Instance();
  g_request = MessageBoxRequest{};
  g_request.variant = kMsgBoxIrChoice;
  g_request.kind = kMsgBoxQuestion;
  g_irChoice = 0;
  CloseEarlierBox(wm);
  if (wm->DoModal(kBox, QStringLiteral("qhctool")) != kMsgBoxOk) return 0;
  return g_irChoice;
}

BEGIN_NOTIFY_MAP(CMessageBoxLogic)
  NOTIFY_ROW("MessageBoxLayout", "windowcreate", OnCreate)
  NOTIFY_ROW("MessageBoxLayout", "windowinit", OnInit)
  NOTIFY_ROW("MessageBoxLayout", "windowdestroy", OnDestroy)
  NOTIFY_ROW("MsgBoxclosebtn", "click", OnCloseBtnClicked)
  NOTIFY_ROW("OkBtn", "click", OnOKBtnClicked)
  NOTIFY_ROW("MsgBoxOkBtn", "click", OnOKBtnClicked)
  NOTIFY_ROW("CancelBtn", "click", OnCancelBtnClicked)
  NOTIFY_ROW("MsgBoxCancelBtn", "click", OnCancelBtnClicked)
  NOTIFY_ROW("MsgBoxDiscardBtn", "click", OnDiscardBtnClicked)
  NOTIFY_ROW("NetChangeBtn", "click", OnNetChangeBtnClicked)
  NOTIFY_ROW("SelIrSent1", "selectchanged", OnInfraredSelected1)
  NOTIFY_ROW("SelIrSent2", "selectchanged", OnInfraredSelected2)
  NOTIFY_ROW("IRSendclosebtn", "click", OnIRCloseBtnClicked)
  NOTIFY_ROW("IrBoxCancelBtn", "click", OnIRCancelBtnClicked)
  NOTIFY_ROW("IrBoxOkBtn", "click", OnIROKBtnClicked)
  MESSAGE_ROW(QHC_NTF_RESTORE, OnQhcRestone)
  MESSAGE_ROW(QHC_NTF_DISCONNECTED, OnQhcDisconnected)
  CONTROL_ROW("MessageBoxTab", QStackedWidget)
  CONTROL_ROW("LabelTip", QLabel)
  CONTROL_ROW("MsgBoxOkBtn", QPushButton)
  CONTROL_ROW("MsgBoxclosebtn", QPushButton)
  CONTROL_ROW("LabelModel", QLabel)
  CONTROL_ROW("LabelTime", QLabel)
  CONTROL_ROW("NetChangeLab", QLabel)
  CONTROL_ROW("IRSendclosebtn", QPushButton)
  CONTROL_ROW("SelIrSent1", QAbstractButton)
  CONTROL_ROW("SelIrSent2", QAbstractButton)
  CONTROL_ROW("IrBoxOkBtn", QPushButton)
END_NOTIFY_MAP()

void CMessageBoxLogic::OnCreate(TNotifyUI&) {
  m_request = g_request;
  PlaceOverParentOnTop(m_pm->Window());
  ShowBackground(m_pm->Window());
}

void CMessageBoxLogic::OnInit(TNotifyUI&) {
  IQhcToolMsgManager::Instance()->RegisterWindow(m_pm->Window());
  if (m_request.variant == kMsgBoxIrChoice) {
    if (auto* tab = m_pm->FindControl<QStackedWidget>("MessageBoxTab")) {
      tab->setCurrentIndex(kMsgBoxIrChoice);
    }
    // The choice box ends through a close button of its own.
    if (QWidget* close = m_pm->FindControl("MsgBoxclosebtn")) close->setVisible(false);
    if (QWidget* close = m_pm->FindControl("IRSendclosebtn")) close->setVisible(true);
    if (QWidget* ok = m_pm->FindControl("IrBoxOkBtn")) ok->setEnabled(IrChoice() != 0);
    FocusFirst("SelIrSent1");
    return;
  }
  if (m_request.variant == kMsgBoxNetChange) {
    InitNetChange();
    FocusFirst("OkBtn");
    return;
  }
  if (m_request.variant != kMsgBoxPlain) return;
  if (auto* tab = m_pm->FindControl<QStackedWidget>("MessageBoxTab")) tab->setCurrentIndex(0);
  // By kind: no button, a note, a question, the save question.
  static const char* const kCases[] = {"caseTypeNoBtn", "caseTypeOneBtn", "caseTypeTwoBtn",
                                       "caseTypeSaveBtn"};
  if (m_request.kind >= kMsgBoxNoButton && m_request.kind <= kMsgBoxSaveQuestion) {
    m_pm->ApplyCase(kCases[m_request.kind]);
  }
  if (auto* tip = m_pm->FindControl<QLabel>("LabelTip")) tip->setText(m_request.text);
  if (auto* ok = m_pm->FindControl<QPushButton>("MsgBoxOkBtn")) ok->setText(m_request.buttonText);
  FocusFirst("MsgBoxOkBtn");
}

void CMessageBoxLogic::FocusFirst(const char* name) {
  // Set, not left to the activation, which a window manager may bring later or not at all.
  QWidget* first = m_pm->FindControl(name);
  if (first != nullptr && first->isVisibleTo(m_pm->Window())) first->setFocus(Qt::OtherFocusReason);
}

void CMessageBoxLogic::OnDestroy(TNotifyUI&) {
  HideBackground(m_pm->Window());
  IQhcToolMsgManager::Instance()->UnregisterWindow(m_pm->Window());
  IWindowManager::Instance()->CloseWindow(QStringLiteral("NetChange"), 1);
}

void CMessageBoxLogic::Finish(int result) {
  HideBackground(m_pm->Window());
  // A box already replaced by a newer one is ending anyway; the name belongs to the new box.
  IWindowManager* wm = IWindowManager::Instance();
  if (wm->FindWindow(kBox) == m_pm->Window()) wm->CloseWindow(kBox, result);
}

void CMessageBoxLogic::OnOKBtnClicked(TNotifyUI&) {
  if (m_restoreDone == 1 && CQchCommon::Instance()->m_configCtrl != nullptr) {
    CQchCommon::Instance()->m_configCtrl->Reboot();
  }
  Finish(kMsgBoxOk);
}

void CMessageBoxLogic::OnCancelBtnClicked(TNotifyUI&) { Finish(kMsgBoxCancel); }
void CMessageBoxLogic::OnDiscardBtnClicked(TNotifyUI&) { Finish(kMsgBoxDiscard); }
void CMessageBoxLogic::OnCloseBtnClicked(TNotifyUI&) { Finish(kMsgBoxClosed); }

void CMessageBoxLogic::OnQhcRestone(WParam wParam, LParam, bool&) {
  QString text;
  if (wParam != 0) {
    m_restoreDone = 1;
    text = QStringLiteral("恢复出厂成功，请重新登录");
  } else {
    text = QStringLiteral("恢复出厂失败，请稍后再试");
  }
  m_pm->ApplyCase("caseTypeOneBtn");
  if (auto* tip = m_pm->FindControl<QLabel>("LabelTip")) tip->setText(text);
}

void CMessageBoxLogic::OnQhcDisconnected(WParam, LParam, bool&) {
  auto* tip = m_pm->FindControl<QLabel>("LabelTip");
  if (tip != nullptr && KeepsOpenOnLinkLoss(tip->text())) return;
  Finish(kMsgBoxCancel);
}

// ---- import confirmation ------------------------------------------------------------------------

void CMessageBoxLogic::InitNetChange() {
  if (auto* tab = m_pm->FindControl<QStackedWidget>("MessageBoxTab")) {
    tab->setCurrentIndex(kMsgBoxNetChange);
  }
  if (auto* label = m_pm->FindControl<QLabel>("LabelModel")) label->setText(m_request.model);
  if (auto* label = m_pm->FindControl<QLabel>("LabelTime")) label->setText(m_request.time);
  // The details are offered only when the import moves the device on the network.
  const bool changes = ReadNetChange(m_request.file).Changes();
  for (const char* name : {"NetChangeLab", "NetChangeBtn"}) {
    if (QWidget* w = m_pm->FindControl(name)) w->setVisible(changes);
  }
}

void CMessageBoxLogic::OnNetChangeBtnClicked(TNotifyUI& msg) {
  // Beneath the button that was clicked.
  QWidget* button = msg.pSender;
  const QPoint at = button != nullptr ? button->mapToGlobal(QPoint(0, button->height()))
                                      : m_pm->Window()->pos();
  ShowNetChange(m_request.file, at);
}

// ---- infrared emitter choice --------------------------------------------------------------------

int CMessageBoxLogic::IrChoice() const {
  auto selected = [this](const char* name) {
    auto* option = m_pm->FindControl<QAbstractButton>(name);
    return option != nullptr && option->isChecked();
  };
  return (selected("SelIrSent1") ? kIrEmitter1 : 0) | (selected("SelIrSent2") ? kIrEmitter2 : 0);
}

void CMessageBoxLogic::OnInfraredSelected1(TNotifyUI&) {
  if (QWidget* ok = m_pm->FindControl("IrBoxOkBtn")) ok->setEnabled(IrChoice() != 0);
}

void CMessageBoxLogic::OnInfraredSelected2(TNotifyUI& msg) { OnInfraredSelected1(msg); }

void CMessageBoxLogic::OnIROKBtnClicked(TNotifyUI&) {
  g_irChoice = IrChoice();
  Finish(kMsgBoxOk);
}

void CMessageBoxLogic::OnIRCancelBtnClicked(TNotifyUI&) { Finish(kMsgBoxCancel); }
void CMessageBoxLogic::OnIRCloseBtnClicked(TNotifyUI&) { Finish(kMsgBoxClosed); }
