// A skin and its logics meet only by control names. Every window of the registry is built with
// its logic classes, as the program builds it, and every control a logic's notify map names
// must be in the window's form (or in a row template of "subcontrol.xml") and be of a kind that
// sends the row's event, or of the class a control row says the logic uses it as.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDomDocument>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>
#include <vector>

#include "appframe/notifyui.h"
#include "appframe/services.h"
#include "gui_env.h"
#include "qhclib/notify.h"
#include "uikit/listui.h"
#include "uikit/skin.h"

using namespace guitest;

namespace {

struct SkinFault {
  QString window, logic, row, control, expected, actual;
};

std::string Describe(const std::vector<SkinFault>& faults) {
  QString text;
  for (const SkinFault& f : faults) {
    text += QStringLiteral("%1 / %2: %3: control \"%4\": expected %5, found %6\n")
                .arg(f.window, f.logic, f.row, f.control, f.expected, f.actual);
  }
  return text.toStdString();
}

QWidget* FindIn(QWidget* root, const QString& name) {
  if (root == nullptr) return nullptr;
  if (root->objectName() == name) return root;
  return root->findChild<QWidget*>(name);
}

// A row the list reports "itemdown"/"itemclick" from: a direct row of a ListUI.
bool IsListRow(QWidget* w) {
  for (QWidget* up = w->parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (auto* list = qobject_cast<uikit::ListUI*>(up)) return list->GetItemIndex(w) >= 0;
  }
  return false;
}

bool IsRootEvent(const QString& event) {
  static const QStringList kRootEvents = {"windowcreate", "windowinit", "windowdestroy",
                                          "windowmove", "windowsize"};
  return kRootEvents.contains(event);
}

// What the kit sends each event from; empty when the control may send it. templateRoot: the
// control is the root of a row template (it becomes a list row).
QString KindFault(const QString& event, QWidget* w, bool templateRoot) {
  auto* button = qobject_cast<QAbstractButton*>(w);
  if (event == QLatin1String("click")) return button != nullptr ? QString() : "a QAbstractButton";
  if (event == QLatin1String("selectchanged")) {
    return button != nullptr && button->isCheckable() ? QString() : "a checkable QAbstractButton";
  }
  if (event == QLatin1String("textchanged") || event == QLatin1String("return")) {
    return qobject_cast<QLineEdit*>(w) != nullptr ? QString() : "a QLineEdit";
  }
  if (event == QLatin1String("itemselect")) {
    return qobject_cast<QComboBox*>(w) != nullptr ? QString() : "a QComboBox";
  }
  if (event == QLatin1String("itemdown") || event == QLatin1String("itemclick")) {
    return templateRoot || IsListRow(w) ? QString() : "a row of a ListUI";
  }
  if (event == QLatin1String("setfocus") || event == QLatin1String("killfocus") ||
      event == QLatin1String("timer")) {
    return {};
  }
  return "an event the kit sends";
}

// Checks one logic's rows against its window (root) and the row templates.
std::vector<SkinFault> CheckLogic(const QString& window, const QString& logic, QWidget* root,
                                  const NotifyMap* map, const std::vector<QWidget*>& templates) {
  std::vector<SkinFault> faults;
  if (map == nullptr) return faults;
  for (const NotifyMapEntry* row = map->entries; !row->IsEnd(); ++row) {
    if (row->kind == NotifyMapEntry::kMessage) continue;
    const QString control = QString::fromUtf8(row->control);
    const bool controlRow = row->kind == NotifyMapEntry::kControl;
    const QString event = QString::fromUtf8(row->event);
    const QString rowText = controlRow
                                ? QStringLiteral("CONTROL_ROW(%1)").arg(row->handlerName)
                                : QStringLiteral("\"%1\" -> %2").arg(event, row->handlerName);
    auto fault = [&](const QString& expected, const QString& actual) {
      faults.push_back({window, logic, rowText, control, expected, actual});
    };
    if (!controlRow && IsRootEvent(event)) {
      if (root == nullptr || control != root->objectName()) {
        fault(QStringLiteral("the root \"%1\"").arg(root ? root->objectName() : QString()),
              "another control");
      }
      continue;
    }
    QWidget* w = FindIn(root, control);
    bool templateRoot = false;
    for (auto it = templates.begin(); w == nullptr && it != templates.end(); ++it) {
      w = FindIn(*it, control);
      templateRoot = w == *it;
    }
    if (w == nullptr) {
      fault(controlRow ? QString::fromUtf8(row->handlerName) : QStringLiteral("a control"),
            "none");
      continue;
    }
    const QString actual = QString::fromLatin1(w->metaObject()->className());
    if (controlRow) {
      if (!w->inherits(row->handlerName)) fault(QString::fromUtf8(row->handlerName), actual);
    } else if (const QString expected = KindFault(event, w, templateRoot); !expected.isEmpty()) {
      fault(expected, actual);
    }
  }
  return faults;
}

// The row templates of "subcontrol.xml", built once.
std::vector<QWidget*> RowTemplates() {
  std::vector<QWidget*> built;
  QFile file(uikit::SkinFilePath(QStringLiteral("subcontrol.xml")));
  QDomDocument doc;
  if (!file.open(QIODevice::ReadOnly) || !doc.setContent(&file)) return built;
  for (QDomElement e = doc.documentElement().firstChildElement(); !e.isNull();
       e = e.nextSiblingElement()) {
    if (QWidget* w = IControlFactory::Instance()->CreateControl(e.tagName())) built.push_back(w);
  }
  return built;
}

// The tool as started: every window is built from the real skin with its logics.
using SkinCheck = ToolTest;

TEST_F(SkinCheck, EveryWindowHasTheControlsItsLogicsName) {
  QFile file(uikit::SkinFilePath(QStringLiteral("index.xml")));
  QDomDocument registry;
  ASSERT_TRUE(file.open(QIODevice::ReadOnly) && registry.setContent(&file)) << "index.xml";
  const std::vector<QWidget*> templates = RowTemplates();
  ASSERT_FALSE(templates.empty()) << "subcontrol.xml";

  std::vector<SkinFault> faults;
  int windows = 0;
  for (QDomElement e = registry.documentElement().firstChildElement(); !e.isNull();
       e = e.nextSiblingElement()) {
    const QString name = e.tagName();
    SCOPED_TRACE(name.toStdString());
    const bool wasOpen = Tool::Wm().FindWindow(name) != nullptr;
    if (!wasOpen) Tool::Wm().ShowWindow(name, false);
    CAppWindow* window = Tool::Wm().FindWindow(name);
    ASSERT_NE(window, nullptr) << "the window cannot be built";
    ++windows;
    const QStringList classes = e.attribute(QStringLiteral("logic")).split(
        QLatin1Char('|'), Qt::SkipEmptyParts);
    // The window makes its logics in the order the registry names them.
    ASSERT_EQ(window->Logics().size(), classes.size());
    for (int i = 0; i < classes.size(); ++i) {
      const std::vector<SkinFault> found = CheckLogic(
          name, classes[i], window->Root(), window->Logics()[i]->GetNotifyMap(), templates);
      faults.insert(faults.end(), found.begin(), found.end());
    }
    if (!wasOpen) Tool::Wm().CloseWindow(name, 0);
  }
  for (QWidget* t : templates) delete t;
  EXPECT_GT(windows, 0);
  EXPECT_TRUE(faults.empty()) << Describe(faults);
}

// The check itself: a form and a map with one fault of each kind besides rows that are right.
class CSkinCheckProbeLogic : public CNotifyUIImpl {
 protected:
  DECLARE_NOTIFY_MAP();
  void OnAny(TNotifyUI&) {}
  void OnMessage(WParam, LParam, bool&) {}
};

BEGIN_NOTIFY_MAP(CSkinCheckProbeLogic)
  NOTIFY_ROW("ProbeLayout", "windowinit", OnAny)
  NOTIFY_ROW("OkBtn", "click", OnAny)
  NOTIFY_ROW("SwitchOpt", "selectchanged", OnAny)
  NOTIFY_ROW("NameEdt", "textchanged", OnAny)
  NOTIFY_ROW("FirstRow", "itemdown", OnAny)
  NOTIFY_ROW("EquipmentListItem", "itemdown", OnAny)  // a row template's root
  NOTIFY_ROW("OperateBtn", "click", OnAny)            // inside a row template
  NOTIFY_ROW("TitleLab", "setfocus", OnAny)
  MESSAGE_ROW(QHC_NTF_LOGIN, OnMessage)
  CONTROL_ROW("TitleLab", QLabel)
  CONTROL_ROW("OkBtn", QAbstractButton)
  CONTROL_ROW("RowList", uikit::ListUI)
  // Faults from here on.
  NOTIFY_ROW("GoneBtn", "click", OnAny)
  NOTIFY_ROW("TitleLab", "click", OnAny)
  NOTIFY_ROW("PlainBtn", "selectchanged", OnAny)
  NOTIFY_ROW("OkBtn", "windowinit", OnAny)
  NOTIFY_ROW("OkBtn", "clicked", OnAny)
  NOTIFY_ROW("TitleLab", "itemdown", OnAny)
  CONTROL_ROW("NameEdt", QLabel)
  CONTROL_ROW("GoneLab", QLabel)
END_NOTIFY_MAP()

TEST_F(SkinCheck, FindsMissingControlsAndWrongKinds) {
  const QByteArray form = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="ProbeLayout">
  <layout class="QVBoxLayout" name="ProbeLayoutLayout">
   <item><widget class="QLabel" name="TitleLab"/></item>
   <item><widget class="QPushButton" name="OkBtn"/></item>
   <item><widget class="QPushButton" name="PlainBtn"/></item>
   <item><widget class="QCheckBox" name="SwitchOpt"/></item>
   <item><widget class="QLineEdit" name="NameEdt"/></item>
   <item>
    <widget class="ListUI" name="RowList">
     <widget class="QWidget" name="RowListContents">
      <layout class="QVBoxLayout" name="RowListContentsLayout">
       <item><widget class="QWidget" name="FirstRow"/></item>
      </layout>
     </widget>
    </widget>
   </item>
  </layout>
 </widget>
</ui>
)";
  std::unique_ptr<QWidget> root(uikit::BuildSkin(form));
  ASSERT_NE(root, nullptr);
  auto* list = root->findChild<uikit::ListUI*>(QStringLiteral("RowList"));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetCount(), 1);  // the declared row is adopted
  const std::vector<QWidget*> templates = RowTemplates();

  CSkinCheckProbeLogic probe;
  const CNotifyUIImpl& logic = probe;
  const std::vector<SkinFault> faults =
      CheckLogic(QStringLiteral("probe"), QStringLiteral("CSkinCheckProbeLogic"), root.get(),
                 logic.GetNotifyMap(), templates);
  for (QWidget* t : templates) delete t;

  struct Expected {
    const char* control;
    const char* expected;
    const char* actual;
  };
  const Expected expected[] = {
      {"GoneBtn", "a control", "none"},
      {"TitleLab", "a QAbstractButton", "QLabel"},
      {"PlainBtn", "a checkable QAbstractButton", "QPushButton"},
      {"OkBtn", "the root \"ProbeLayout\"", "another control"},
      {"OkBtn", "an event the kit sends", "QPushButton"},
      {"TitleLab", "a row of a ListUI", "QLabel"},
      {"NameEdt", "QLabel", "QLineEdit"},
      {"GoneLab", "QLabel", "none"},
  };
  ASSERT_EQ(faults.size(), std::size(expected)) << Describe(faults);
  for (size_t i = 0; i < faults.size(); ++i) {
    EXPECT_EQ(faults[i].control.toStdString(), expected[i].control) << i;
    EXPECT_EQ(faults[i].expected.toStdString(), expected[i].expected) << i;
    EXPECT_EQ(faults[i].actual.toStdString(), expected[i].actual) << i;
    EXPECT_EQ(faults[i].window, QStringLiteral("probe"));
  }
}

}  // namespace
