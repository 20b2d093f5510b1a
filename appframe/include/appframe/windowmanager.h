// Windows by registry name: created from "index.xml" entries (skin form, parent, logic classes,
// kind), remembered under their name until closed, and addressed by that name afterwards.
#pragma once

#include <QMap>
#include <QRect>
#include <QString>
#include <QVector>

#include "appframe/singleton.h"
#include "uikit/skinwindow.h"

class CNotifyUIImpl;

class CAppWindow : public uikit::SkinWindow {
  Q_OBJECT
 public:
  CAppWindow(const QString& skinFile, int parameter, Kind kind, QWidget* parent);
  // The logics made for this window go with it.
  ~CAppWindow() override;

  // Hands the window's paint manager to the logic; once the window exists the logic also
  // starts receiving its notifications and messages.
  void AddLogic(CNotifyUIImpl* logic);
  const QVector<CNotifyUIImpl*>& Logics() const { return m_logics; }  // owned
  // Builds the skin with the logics attached and sends "windowcreate". False when the skin
  // cannot be built.
  bool Create();
  const QString& SkinFile() const { return m_skinFile; }

 signals:
  void Destroyed(CAppWindow* window);

 protected:
  void OnDestroy() override;
  void OnFinalMessage() override;

 private:
  QString m_skinFile;
  QVector<CNotifyUIImpl*> m_logics;
  int m_parameter;
  bool m_created = false;
};

class IWindowManager : public CSingleton<IWindowManager> {
 public:
  virtual ~IWindowManager() = default;
  // Shows (focused) and centres an open window, or creates it centred. False when it cannot
  // be created, and for a "child" window, which is created under its parent.
  virtual bool ShowWindow(const QString& name) = 0;
  // Shows or hides an open window, or creates it at (0,0) and shows or hides it.
  virtual bool ShowWindow(const QString& name, bool show) = 0;
  virtual bool HideWindow(const QString& name) = 0;
  // Shows the window and runs a modal loop until it closes. The owner (the named window when it
  // is open, else the window's parent) is blocked meanwhile.
  virtual bool ShowModal(const QString& name, const QString& ownerName) = 0;
  virtual int DoModal(const QString& name, const QString& ownerName) = 0;
  // The window ends asynchronously with that result; its name is free again at once.
  virtual bool CloseWindow(const QString& name, int result) = 0;
  virtual CAppWindow* FindWindow(const QString& name) const = 0;
  virtual bool IsWindowVisible(const QString& name) const = 0;
  virtual void MinimizeWindow(const QString& name) = 0;
  virtual bool IsWindowMinimized(const QString& name) const = 0;
  virtual QWidget* FindControl(const QString& windowName, const QString& controlName) const = 0;
  // geometry: null for the skin's own size at the default place.
  virtual CAppWindow* CreateWindow(const QString& key, const QString& registryName,
                                   const QString& parentName, uikit::SkinWindow::Kind kind,
                                   int parameter, const QRect& geometry) = 0;
  virtual CAppWindow* CreateWindow(const QString& key, const QString& registryName,
                                   QWidget* parent, uikit::SkinWindow::Kind kind, int parameter,
                                   const QRect& geometry) = 0;
  virtual bool SlideFromLeft(const QString& name, bool show) = 0;
  virtual bool SlideFromBottom(const QString& name, bool show) = 0;
  virtual bool SlideFromLeftEdge(const QString& name, bool show) = 0;
  virtual bool SlideFromTop(const QString& name, bool show) = 0;
  virtual bool MoveToTopArea(const QString& name) = 0;
  virtual bool BringToFront(const QString& name) = 0;
  virtual bool ApplyCase(const QString& windowName, const QString& caseName) = 0;
};

class CWindowManager : public IWindowManager {
 public:
  ~CWindowManager() override;

  bool ShowWindow(const QString& name) override;
  bool ShowWindow(const QString& name, bool show) override;
  bool HideWindow(const QString& name) override;
  bool ShowModal(const QString& name, const QString& ownerName) override;
  int DoModal(const QString& name, const QString& ownerName) override;
  bool CloseWindow(const QString& name, int result) override;
  CAppWindow* FindWindow(const QString& name) const override;
  bool IsWindowVisible(const QString& name) const override;
  void MinimizeWindow(const QString& name) override;
  bool IsWindowMinimized(const QString& name) const override;
  QWidget* FindControl(const QString& windowName, const QString& controlName) const override;
  CAppWindow* CreateWindow(const QString& key, const QString& registryName,
                           const QString& parentName, uikit::SkinWindow::Kind kind,
                           int parameter, const QRect& geometry) override;
  CAppWindow* CreateWindow(const QString& key, const QString& registryName, QWidget* parent,
                           uikit::SkinWindow::Kind kind, int parameter,
                           const QRect& geometry) override;
  bool SlideFromLeft(const QString& name, bool show) override;
  bool SlideFromBottom(const QString& name, bool show) override;
  bool SlideFromLeftEdge(const QString& name, bool show) override;
  bool SlideFromTop(const QString& name, bool show) override;
  bool MoveToTopArea(const QString& name) override;
  bool BringToFront(const QString& name) override;
  bool ApplyCase(const QString& windowName, const QString& caseName) override;

  // The window kind a registry "style" value names.
  static uikit::SkinWindow::Kind KindOf(const QString& style);

 private:
  // Creates a registry window; false when it could not be created.
  CAppWindow* CreateFromRegistry(const QString& name, const QRect& geometry);
  bool Slide(const QString& name, uikit::SkinWindow::Slide slide, bool show);
  void Forget(CAppWindow* window);

  QMap<QString, CAppWindow*> m_windows;  // not owned: each window deletes itself
};
