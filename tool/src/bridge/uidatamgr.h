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

  // A file dialog (open: "打开", save: "另存为") starting in `folder` with `fileName` proposed.
  // The chosen full path; empty when cancelled. Every file dialog of the tool opens here.
  QString SelectFile(const QString& filter, const QString& folder, const QString& fileName,
                     bool open, QWidget* parent = nullptr);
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
