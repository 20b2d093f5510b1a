// Skin files: where they are, how they are scaled, and how they become widgets.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

namespace uikit {

// Folder the skin files are read from ("" = the current directory). A trailing separator is
// added when missing.
void SetResourcePath(const QString& folder);
QString ResourcePath();
// A relative skin file name resolved against the resource folder.
QString SkinFilePath(const QString& file);

// The screen size the skins are laid out for, and the factors to the one in use.
inline constexpr int kDesignWidth = 1100;
inline constexpr int kDesignHeight = 720;
struct SkinScale {
  bool on = false;
  float horizontal = 1.0f;
  float vertical = 1.0f;
};
const SkinScale& Scale();
void SetScale(const SkinScale& scale);
// A design-pixel length in the scaled layout (unchanged while scaling is off).
int ScaleX(int designPixels);
int ScaleY(int designPixels);

// Builds the widget tree of a Designer form (file relative to the resource folder). Null when
// the file cannot be read or is no form. A widget with the dynamic property "form" receives
// the tree of that form as its content (a part form, e.g. one page of a tab layout).
QWidget* LoadSkin(const QString& file, QWidget* parent = nullptr);
// The part forms a form names, nested ones included, in document order.
QStringList PartForms(const QString& file);
// The same from the text of a form.
QWidget* BuildSkin(const QByteArray& uiXml, QWidget* parent = nullptr);

// Named sets of (control, property, value), kept beside a form as "<form>.cases.xml":
//   <cases><case name="caseX"><set control="Btn" property="enabled" value="false"/></case></cases>
// A control name that is empty or the root's name addresses the root.
class SkinCases {
 public:
  struct Setting {
    QString control;
    QString property;
    QString value;
  };
  // Reads the cases file of a form and those of its part forms; absent files give no cases.
  static SkinCases* ForForm(const QString& formFile);
  static SkinCases* Parse(const QByteArray& xml);
  bool Apply(QWidget* root, const QString& name) const;
  bool Has(const QString& name) const;

 private:
  QList<QPair<QString, QList<Setting>>> m_cases;
};

// Sets a property from its skin text: converted to the property's type, or stored as a
// dynamic property (and the style re-polished, so style sheet selectors on it apply).
bool SetControlProperty(QWidget* control, const QString& property, const QString& value);

}  // namespace uikit
