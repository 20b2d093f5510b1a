// The framework's process-wide services besides the window manager: logger, skin documents,
// logic classes by name and controls from templates.
#pragma once

#include <QDomElement>
#include <QMap>
#include <QString>

#include "appframe/singleton.h"

class CNotifyUIImpl;
class QWidget;

class ILogger : public CSingleton<ILogger> {
 public:
  virtual ~ILogger() = default;
  virtual bool Log(const QString& text, int level) = 0;
};

// Framework messages are of no use to an installer; they are dropped.
class CLogger : public ILogger {
 public:
  bool Log(const QString& text, int level) override;
};

// XML documents of the skin, loaded once and kept. A path walks child elements by name
// ("a/b"; empty components are skipped).
class IDocManager : public CSingleton<IDocManager> {
 public:
  virtual ~IDocManager() = default;
  // True only when the element exists and the attribute is not empty.
  virtual bool GetAttribute(const QString& file, const QString& attribute, QString& value,
                            const QString& path) = 0;
  // The element at the path; a null element when the file or an element is missing.
  virtual void GetNode(QDomElement& node, const QString& file, const QString& path) = 0;
};

class CDocManager : public IDocManager {
 public:
  bool GetAttribute(const QString& file, const QString& attribute, QString& value,
                    const QString& path) override;
  void GetNode(QDomElement& node, const QString& file, const QString& path) override;

 private:
  const QDomDocument* Document(const QString& file);
  QMap<QString, QDomDocument> m_documents;
};

using LogicCreator = CNotifyUIImpl* (*)();

class ILogicFactory : public CSingleton<ILogicFactory> {
 public:
  virtual ~ILogicFactory() = default;
  virtual CNotifyUIImpl* Create(const QString& className) = 0;
  // The first registration of a name stays; a null creator is ignored.
  virtual void Register(const QString& className, LogicCreator creator) = 0;
};

class CLogicFactory : public ILogicFactory {
 public:
  CNotifyUIImpl* Create(const QString& className) override;
  void Register(const QString& className, LogicCreator creator) override;

 private:
  QMap<QString, LogicCreator> m_creators;
};

class ILogicManager : public CSingleton<ILogicManager> {
 public:
  virtual ~ILogicManager() = default;
  // A new logic of that class; the first one made under each name is remembered.
  virtual CNotifyUIImpl* CreateLogic(const QString& className) = 0;
  // A logic about to be deleted is no longer remembered.
  virtual void Forget(CNotifyUIImpl* logic) = 0;
};

// The manager never deletes logic objects; their window does when it ends.
class CLogicManager : public ILogicManager {
 public:
  CNotifyUIImpl* CreateLogic(const QString& className) override;
  void Forget(CNotifyUIImpl* logic) override;
  CNotifyUIImpl* FirstCreated(const QString& className) const;

 private:
  QMap<QString, CNotifyUIImpl*> m_logics;
};

class IControlFactory : public CSingleton<IControlFactory> {
 public:
  virtual ~IControlFactory() = default;
  // A control built from the template of that name in "subcontrol.xml" (no parent), or null.
  virtual QWidget* CreateControl(const QString& templateName) = 0;
};

class CControlFactory : public IControlFactory {
 public:
  QWidget* CreateControl(const QString& templateName) override;
};

// Brings the framework's singletons up (each only when missing) and down again.
void InitAppFrame();
void ExitAppFrame();
