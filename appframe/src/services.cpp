/*
 * Implements the services that window creation draws on: skin XML is parsed and kept, logic
 * objects are made from registered creators, and controls are built from templates. CreateLogic
 * asks the factory for a new object and remembers the first per class name, while CreateControl
 * takes its template through the document manager. Instance() yields null until a service has been
 * constructed, so callers check it.
 */
#include "appframe/services.h"

#include <QFile>
#include <QTextStream>

#include "appframe/notifyui.h"
#include "appframe/windowmanager.h"
#include "uikit/skin.h"

bool CLogger::Log(const QString&, int) { return true; }

const QDomDocument* CDocManager::Document(const QString& file) {
  auto it = m_documents.find(file);
  if (it != m_documents.end()) return &it.value();
  QFile f(uikit::SkinFilePath(file));
  QDomDocument doc;
  if (!f.open(QIODevice::ReadOnly) || !doc.setContent(&f)) return nullptr;  // not cached
  return &m_documents.insert(file, doc).value();
}

void CDocManager::GetNode(QDomElement& node, const QString& file, const QString& path) {
  node = QDomElement();
  const QDomDocument* doc = Document(file);
  if (doc == nullptr) return;
  QDomElement at = doc->documentElement();
  // The walk starts below the root: "a/b" takes the root's child a, then its child b, and an empty
  // path yields the root itself.
  for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
    at = at.firstChildElement(part);
    if (at.isNull()) break;
  }
  node = at;
}

bool CDocManager::GetAttribute(const QString& file, const QString& attribute, QString& value,
                               const QString& path) {
  QDomElement node;
  GetNode(node, file, path);
  // Here value keeps the caller's content, whereas a missing attribute below empties it.
  if (node.isNull()) return false;
  value = node.attribute(attribute);
  return !value.isEmpty();
}

CNotifyUIImpl* CLogicFactory::Create(const QString& className) {
  LogicCreator creator = m_creators.value(className, nullptr);
  return creator != nullptr ? creator() : nullptr;
}

void CLogicFactory::Register(const QString& className, LogicCreator creator) {
  if (creator != nullptr && !m_creators.contains(className)) m_creators.insert(className, creator);
}

CNotifyUIImpl* CLogicManager::CreateLogic(const QString& className) {
  ILogicFactory* factory = ILogicFactory::Instance();
  CNotifyUIImpl* logic = factory != nullptr ? factory->Create(className) : nullptr;
  if (logic != nullptr && !m_logics.contains(className)) m_logics.insert(className, logic);
  return logic;
}

void CLogicManager::Forget(CNotifyUIImpl* logic) {
  for (auto it = m_logics.begin(); it != m_logics.end();) {
    // Entries are matched by object, because the key is a class name; erase returns the next
    // position, which keeps the loop valid.
    it = it.value() == logic ? m_logics.erase(it) : std::next(it);
  }
}

CNotifyUIImpl* CLogicManager::FirstCreated(const QString& className) const {
  return m_logics.value(className, nullptr);
}

QWidget* CControlFactory::CreateControl(const QString& templateName) {
  IDocManager* docs = IDocManager::Instance();
  if (docs == nullptr) return nullptr;
  QDomElement node;
  docs->GetNode(node, QStringLiteral("subcontrol.xml"), templateName);
  // An empty name would make GetNode return the document root, so it is refused.
  if (node.isNull() || templateName.isEmpty()) return nullptr;
  // A template holds one Designer widget element; it becomes a form of its own.
  QDomElement widget = node.firstChildElement(QStringLiteral("widget"));
  if (widget.isNull()) return nullptr;
  QString form;
  QTextStream out(&form);
  out << "<ui version=\"4.0\">";
  widget.save(out, 0);
  // Custom widget declarations sit directly under the document root rather than in the template,
  // so they are copied into the form as well.
  QDomElement custom = node.ownerDocument().documentElement().firstChildElement(
      QStringLiteral("customwidgets"));
  if (!custom.isNull()) custom.save(out, 0);
  out << "</ui>";
  out.flush();
  return uikit::BuildSkin(form.toUtf8());
}

void InitAppFrame() {
  // The CSingleton constructor stores the pointer, so the result of new needs no variable.
  if (ILogger::Instance() == nullptr) new CLogger;
  if (IDocManager::Instance() == nullptr) new CDocManager;
  if (ILogicFactory::Instance() == nullptr) new CLogicFactory;
  if (ILogicManager::Instance() == nullptr) new CLogicManager;
  if (IControlFactory::Instance() == nullptr) new CControlFactory;
  if (IWindowManager::Instance() == nullptr) new CWindowManager;
}

void ExitAppFrame() {
  // Each destructor clears its Instance(), so a second call deletes only null pointers.
  delete IWindowManager::Instance();
  delete ILogger::Instance();
  delete IControlFactory::Instance();
  delete ILogicManager::Instance();
  delete ILogicFactory::Instance();
  delete IDocManager::Instance();
}
