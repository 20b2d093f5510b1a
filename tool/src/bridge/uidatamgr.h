// Small helpers shared by the pages.
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QVector>
#include <string>
#include <vector>

#include "mox/types.h"

class QWidget;

class CUIDataMgr {
 public:
  static CUIDataMgr* Instance();

  // Qt's own texts in Chinese: the file dialogs' labels and buttons, the edits' context menus.
  // Loads qtbase_zh_CN.qm from Qt's translations folder when it is there (Debian:
  // qt6-translations-l10n); without it those texts stay English. Once, at start-up.
  static void InstallQtTranslations();

  // A file dialog (open: "打开", save: "另存为") starting in StartFolder(folder) with
  // `fileName` proposed. The chosen full path; empty when cancelled. Every file dialog of the
  // tool opens here.
  QString SelectFile(const QString& filter, const QString& folder, const QString& fileName,
                     bool open, QWidget* parent = nullptr);
  // Where a file dialog starts: `folder` when it is an existing folder other than the
  // program's own (where the dialog lands when given one that does not exist), else the user's
  // Documents folder, else the home folder.
  static QString StartFolder(const QString& folder);
  // `name` with the address of the selected device before its suffix: "Config20240101.ini"
  // -> "Config20240101_192.168.1.10.ini". A file made for one device says which.
  static QString DeviceFileName(const QString& name);
  // Cancels every file dialog that SelectFile has open (the device they were for is gone).
  void CancelFileDialogs();
  // "a.b.c" -> {a, b, c} by std::stoi per piece (which throws on a piece without digits or out
  // of range).
  std::vector<int> SplitToInts(const std::string& text);
  // The first IPv4 address of this host's name (host order); 0xFFFFFFFF when there is none.
  u32 GetLocalIp();
  std::string GetVersionText();

 private:
  QVector<QPointer<QFileDialog>> m_fileDialogs;  // open, innermost last
};
