// The message box every window uses for notes and yes/no questions.
#pragma once

#include <QString>

#include "appframe/notifyui.h"

// Kinds of message box.
constexpr int kMsgBoxNoButton = 0;  // a note that goes away by itself or by the program
constexpr int kMsgBoxNote = 1;      // one button
constexpr int kMsgBoxQuestion = 2;  // yes/no, run modally
// Whether to save unsaved input, run modally: the OK button (its text given: "保存"), "不保存"
// and "取消"; 取消 and the close button leave everything as it is.
constexpr int kMsgBoxSaveQuestion = 3;

// Variants of the box: the page of "MessageBoxTab" it shows.
constexpr int kMsgBoxPlain = 0;
constexpr int kMsgBoxNetChange = 1;  // confirms an import, showing how the network would change
constexpr int kMsgBoxIrChoice = 3;  // which infrared emitters send an instruction

// Emitters chosen in the infrared choice box (bits: emitter 1, emitter 2).
constexpr int kIrEmitter1 = 1;
constexpr int kIrEmitter2 = 2;
constexpr int kIrBothEmitters = 3;

// Results of a message box.
constexpr int kMsgBoxOk = 1;
constexpr int kMsgBoxCancel = 2;
constexpr int kMsgBoxDiscard = 3;  // "不保存" of the save question
constexpr int kMsgBoxClosed = 7;  // the window's close button: "stay" in leave checks

// What a box shows: set by the show helper, taken by the box it creates.
struct MessageBoxRequest {
  int variant = 0;  // kMsgBoxPlain, kMsgBoxNetChange, kMsgBoxIrChoice
  int kind = 1;
  QString text;
  QString buttonText;
  // kMsgBoxNetChange: what the configuration file says of itself, and where it is.
  QString time;
  QString model;
  QString file;
};

// For a question the result above; otherwise whether the box was shown (1). Nothing is shown (0)
// while the search window is minimized.
int ShowMessageBox(int kind, const QString& text, const QString& buttonText = QStringLiteral("确定"));

// Asks, modally, whether to import the configuration file `file` (made at `time` for `model`);
// the box compares the device's network settings with the file's. True when the user agreed.
bool ShowNetChangeBox(const QString& time, const QString& model, const QString& file);

// Asks, modally, through which emitters to send an infrared instruction. The emitters chosen
// (kIrEmitter1, kIrEmitter2 or kIrBothEmitters) when the box ended with OK, else 0.
int ShowIrChoiceBox();

class CMessageBoxLogic : public CNotifyUIImpl {
 protected:
  DECLARE_NOTIFY_MAP();
  void OnCreate(TNotifyUI& msg);
  void OnInit(TNotifyUI& msg);
  void OnDestroy(TNotifyUI& msg);
  void OnCloseBtnClicked(TNotifyUI& msg);
  void OnOKBtnClicked(TNotifyUI& msg);
  void OnCancelBtnClicked(TNotifyUI& msg);
  void OnDiscardBtnClicked(TNotifyUI& msg);
  void OnNetChangeBtnClicked(TNotifyUI& msg);
  void OnQhcRestone(WParam wParam, LParam lParam, bool& handled);
  void OnQhcDisconnected(WParam wParam, LParam lParam, bool& handled);
  void OnInfraredSelected1(TNotifyUI& msg);
  void OnInfraredSelected2(TNotifyUI& msg);
  void OnIRCloseBtnClicked(TNotifyUI& msg);
  void OnIRCancelBtnClicked(TNotifyUI& msg);
  void OnIROKBtnClicked(TNotifyUI& msg);

 private:
  // The emitters the choice box's options select (0 for none).
  int IrChoice() const;
  void InitNetChange();
  // The box opens with the focus on its first control (OK where it has one).
  void FocusFirst(const char* name);
  void Finish(int result);
  MessageBoxRequest m_request;
  int m_restoreDone = 0;
};
