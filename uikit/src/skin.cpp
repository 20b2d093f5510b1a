/*
 * Builds widget trees from Qt Designer forms and applies named sets of property values, called
 * cases, to them. LoadSkin resolves the path, builds the form and then fills containers that name
 * a form of their own. SkinCases::ForForm follows the same form names through PartForms to gather
 * the matching case files, and Apply writes each value with SetControlProperty. The resource
 * folder and scale are process-wide, so they must be set before the first skin is loaded to affect
 * it.
 */
#include "uikit/skin.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QStyle>
#include <QUiLoader>
#include <QVBoxLayout>
#include <memory>
#include <QWidget>

#include "uikit/listui.h"
#include "uikit/paintmanager.h"
#include "uikit/slidetab.h"

namespace uikit {
namespace {

QString g_resourcePath;
SkinScale g_scale;

// Knows the kit's own control classes besides Qt's.
class SkinLoader : public QUiLoader {
 public:
  QWidget* createWidget(const QString& className, QWidget* parent,
                        const QString& name) override {
    QWidget* widget = nullptr;
    if (className == QLatin1String("ListUI")) {
      widget = new ListUI(parent);
    } else if (className == QLatin1String("SlideTabLayout")) {
      widget = new SlideTabLayout(parent);
    } else {
      return QUiLoader::createWidget(className, parent, name);
    }
    // The base class, which would set the name, is bypassed for these types. Without the name,
    // lookups by findChild would miss the control.
    widget->setObjectName(name);
    return widget;
  }
};

SkinLoader& Loader() {
  static SkinLoader loader;
  return loader;
}

}  // namespace

// The closing separator lets SkinFilePath simply append the file name. An empty folder stays
// empty, since a lone slash would turn relative names into paths from the root.
void SetResourcePath(const QString& folder) {
  g_resourcePath = folder;
  if (!g_resourcePath.isEmpty() && !g_resourcePath.endsWith('/') &&
      !g_resourcePath.endsWith('\\')) {
    g_resourcePath += '/';
  }
}

QString ResourcePath() { return g_resourcePath; }

// With the folder "skins\main\", the file "../a.ui" becomes "skins/a.ui". Absolute paths bypass
// the folder.
QString SkinFilePath(const QString& file) {
  if (QFileInfo(file).isAbsolute()) return file;
  QString folder = g_resourcePath;
  folder.replace('\\', '/');
  return QDir::cleanPath(folder + file);
}

const SkinScale& Scale() { return g_scale; }
void SetScale(const SkinScale& scale) { g_scale = scale; }
// Rounds to the nearest pixel: 25 at a factor of 1.5 is 37.5 and gives 38. With scaling off, the
// value passes unchanged.
int ScaleX(int v) { return g_scale.on ? qRound(v * g_scale.horizontal) : v; }
int ScaleY(int v) { return g_scale.on ? qRound(v * g_scale.vertical) : v; }

// Returns null if the form cannot be opened or built, but a part that fails only leaves its
// container without that content. Parts load recursively, so forms must not name each other in a
// circle.
QWidget* LoadSkin(const QString& file, QWidget* parent) {
  QFile f(SkinFilePath(file));
  if (!f.open(QIODevice::ReadOnly)) return nullptr;
  QWidget* root = BuildSkin(f.readAll(), parent);
  if (root == nullptr) return nullptr;
  // Part forms: a container naming a form of its own gets that form as its content, so each
  // page of a tab layout is kept (and edited) in a file of its own.
  const auto containers = root->findChildren<QWidget*>();
  for (QWidget* container : containers) {
    const QString form = container->property("form").toString();
    if (form.isEmpty()) continue;
    QWidget* part = LoadSkin(form, container);
    if (part == nullptr) continue;
    QLayout* layout = container->layout();
    if (layout == nullptr) {
      layout = new QVBoxLayout(container);
      layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(part);
  }
  return root;
}

// Lists parts depth first: if the form names a.ui and b.ui, and a.ui names c.ui, the result is
// a.ui, c.ui, b.ui. An unreadable form adds nothing below its name.
QStringList PartForms(const QString& file) {
  QFile f(SkinFilePath(file));
  QDomDocument doc;
  if (!f.open(QIODevice::ReadOnly) || !doc.setContent(&f)) return {};
  QStringList forms;
  const QDomNodeList properties = doc.elementsByTagName(QStringLiteral("property"));
  for (int i = 0; i < properties.size(); ++i) {
    const QDomElement p = properties.at(i).toElement();
    if (p.attribute(QStringLiteral("name")) != QLatin1String("form")) continue;
    const QString form = p.firstChildElement(QStringLiteral("string")).text();
    if (form.isEmpty()) continue;
    forms << form;
    forms << PartForms(form);
  }
  return forms;
}

QWidget* BuildSkin(const QByteArray& uiXml, QWidget* parent) {
  QBuffer buffer;
  buffer.setData(uiXml);
  buffer.open(QIODevice::ReadOnly);
  return Loader().load(&buffer, parent);
}

// Reads "main.cases.xml" for "main.ui", then the files of its parts; missing ones are skipped. The
// outer form comes first, so its case wins when a part uses the same name. The caller owns the
// result, which is never null.
SkinCases* SkinCases::ForForm(const QString& formFile) {
  auto* cases = new SkinCases;
  for (const QString& form : QStringList{formFile} + PartForms(formFile)) {
    QString path = SkinFilePath(form);
    if (path.endsWith(QLatin1String(".ui"))) path.chop(3);
    QFile f(path + QLatin1String(".cases.xml"));
    if (!f.open(QIODevice::ReadOnly)) continue;
    std::unique_ptr<SkinCases> part(Parse(f.readAll()));
    cases->m_cases += part->m_cases;
  }
  return cases;
}

// Malformed XML gives an empty set instead of null, so ForForm can append the result unchecked.
SkinCases* SkinCases::Parse(const QByteArray& xml) {
  auto* cases = new SkinCases;
  QDomDocument doc;
  if (!doc.setContent(xml)) return cases;
  for (QDomElement c = doc.documentElement().firstChildElement(QStringLiteral("case"));
       !c.isNull(); c = c.nextSiblingElement(QStringLiteral("case"))) {
    QList<Setting> settings;
    for (QDomElement s = c.firstChildElement(QStringLiteral("set")); !s.isNull();
         s = s.nextSiblingElement(QStringLiteral("set"))) {
      settings.append({s.attribute(QStringLiteral("control")),
                       s.attribute(QStringLiteral("property")),
                       s.attribute(QStringLiteral("value"))});
    }
    cases->m_cases.append({c.attribute(QStringLiteral("name")), settings});
  }
  return cases;
}

bool SkinCases::Has(const QString& name) const {
  for (const auto& c : m_cases) {
    if (c.first == name) return true;
  }
  return false;
}

// Runs the first case with this name and returns true even if some of its controls are missing;
// false means no such case or no root. A setting without a control name goes to the root.
bool SkinCases::Apply(QWidget* root, const QString& name) const {
  if (root == nullptr) return false;
  for (const auto& c : m_cases) {
    if (c.first != name) continue;
    for (const Setting& s : c.second) {
      QWidget* control = (s.control.isEmpty() || s.control == root->objectName())
                             ? root
                             : root->findChild<QWidget*>(s.control);
      if (control != nullptr) SetControlProperty(control, s.property, s.value);
    }
    return true;
  }
  return false;
}

bool SetControlProperty(QWidget* control, const QString& property, const QString& value) {
  const QByteArray name = property.toLatin1();
  const QMetaObject* meta = control->metaObject();
  int index = meta->indexOfProperty(name.constData());
  if (index < 0) {
    // An undeclared property keeps the value as text, so ListUI's "selected" can be matched in a
    // style sheet as the string "true". setProperty returns false for dynamic properties, so its
    // result is not passed on.
    control->setProperty(name.constData(), value);
    // Style sheet selectors on dynamic properties only re-evaluate on a new polish.
    control->style()->unpolish(control);
    control->style()->polish(control);
    control->update();
    return true;
  }
  QVariant converted(value);
  QMetaType type = meta->property(index).metaType();
  // Only "true" in any case and "1" count as true here. QVariant's own conversion would also
  // accept a word such as "no" as true.
  if (type.id() == QMetaType::Bool) {
    converted = QVariant(value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
                         value == QLatin1String("1"));
  } else if (!converted.convert(type)) {
    return false;
  }
  // A case may leave an option group without a selection.
  auto* option = qobject_cast<QAbstractButton*>(control);
  if (option != nullptr && name == "checked" && option->isCheckable()) {
    SetOptionSelected(option, converted.toBool());
    return true;
  }
  return control->setProperty(name.constData(), converted);
}

}  // namespace uikit
