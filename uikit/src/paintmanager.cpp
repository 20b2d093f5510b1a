/*
 * Turns Qt signals, focus changes and timers of a window's controls into TNotifyUI messages for
 * the registered notifiers. AttachRoot stores the tree that FindControl searches and wires its
 * controls; rows added later come in through AttachControls. Window messages take a separate path,
 * HandleMessage, through the filters. Notifiers and filters are not owned, while the cases are.
 */
#include "uikit/paintmanager.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include "uikit/listui.h"
#include "uikit/skin.h"

namespace uikit {
namespace {

constexpr const char* kManagerProperty = "uikit_paintmanager";
constexpr const char* kWiredProperty = "uikit_wired";

// Qt's own helper widgets (spin box editors, scroll bars of views) are no controls of the skin.
bool IsInternal(const QWidget* w) { return w->objectName().startsWith(QLatin1String("qt_")); }

}  // namespace

PaintManager::PaintManager(QWidget* window) : QObject(window), m_window(window) {
  window->setProperty(kManagerProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

PaintManager::~PaintManager() { delete m_cases; }

// Stops at the first widget up the parent chain that carries a manager, so a window nested in
// another answers with its own. A widget not yet placed under such a window gives null.
PaintManager* PaintManager::Of(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    QVariant v = w->property(kManagerProperty);
    if (v.isValid()) return qobject_cast<PaintManager*>(v.value<QObject*>());
  }
  return nullptr;
}

void PaintManager::AttachRoot(QWidget* root) {
  m_root = root;
  AttachControls(root);
}

void PaintManager::AttachControls(QWidget* widget) {
  Wire(widget);
  const auto children = widget->findChildren<QWidget*>();
  for (QWidget* child : children) Wire(child);
}

// The mark makes this run once per control, so attaching a subtree again doubles no notification.
// The type tests choose the signals to report; a plain widget reports focus only.
void PaintManager::Wire(QWidget* control) {
  if (IsInternal(control) || control->property(kWiredProperty).toBool()) return;
  control->setProperty(kWiredProperty, true);
  control->installEventFilter(this);  // focus notifications

  if (auto* list = qobject_cast<ListUI*>(control)) {
    list->GetCount();  // rows declared in the form start reporting now
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    connect(button, &QAbstractButton::clicked, this,
            [this, button] { SendNotify(button, event::kClick); });
    if (button->isCheckable()) {
      // Options of a group report becoming selected; a lone check box reports both ways.
      const QString group = button->property("group").toString();
      // Check boxes stay out of the exclusive group and can be ticked together, though one that
      // names a group still reports only when ticked.
      if (!group.isEmpty() && qobject_cast<QCheckBox*>(button) == nullptr) {
        GroupFor(group)->addButton(button);
      }
      // Picking B while A is selected toggles both. A's off signal is dropped, so the group sends
      // one kSelectChanged, from B with wParam 1.
      connect(button, &QAbstractButton::toggled, this, [this, button, group](bool on) {
        if (on || group.isEmpty()) SendNotify(button, event::kSelectChanged, on ? 1 : 0);
      });
    }
  } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    // textEdited fires for typing but not for setText, so a handler can fill the field without
    // triggering itself.
    connect(edit, &QLineEdit::textEdited, this,
            [this, edit] { SendNotify(edit, event::kTextChanged); });
    connect(edit, &QLineEdit::returnPressed, this,
            [this, edit] { SendNotify(edit, event::kReturn); });
  } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
    // The signal carries only the new index, so the last one is kept with the connection: going
    // from 2 to 5 sends wParam 5 and lParam 2. It is updated before sending because a handler may
    // change the index again.
    auto previous = std::make_shared<int>(combo->currentIndex());
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo, previous](int index) {
      const int old = *previous;
      *previous = index;
      SendNotify(combo, event::kItemSelect, static_cast<WParam>(index), old);
    });
  }
}

// Group names hold for the whole manager, so options in different containers exclude each other if
// they share a name.
QButtonGroup* PaintManager::GroupFor(const QString& name) {
  QButtonGroup*& group = m_groups[name];
  if (group == nullptr) {
    group = new QButtonGroup(this);
    group->setExclusive(true);
  }
  return group;
}

// An exclusive group refuses to uncheck its selected button, so exclusivity is lifted for that
// change and then restored.
void SetOptionSelected(QAbstractButton* option, bool selected) {
  QButtonGroup* group = option->group();
  if (selected || group == nullptr || !group->exclusive()) {
    option->setChecked(selected);
    return;
  }
  group->setExclusive(false);
  option->setChecked(false);
  group->setExclusive(true);
}

QWidget* PaintManager::FindControl(const QString& name) const {
  if (m_root == nullptr || name.isEmpty()) return nullptr;
  // findChild looks at descendants only, so the root is compared first.
  if (m_root->objectName() == name) return m_root;
  return m_root->findChild<QWidget*>(name);
}

void PaintManager::AddNotifier(INotifyUI* notifier) {
  if (!m_notifiers.contains(notifier)) m_notifiers.append(notifier);
}
void PaintManager::RemoveNotifier(INotifyUI* notifier) { m_notifiers.removeAll(notifier); }
void PaintManager::AddMessageFilter(IMessageFilterUI* filter) {
  if (!m_filters.contains(filter)) m_filters.append(filter);
}
void PaintManager::RemoveMessageFilter(IMessageFilterUI* filter) { m_filters.removeAll(filter); }

// A notifier removed by an earlier handler is skipped, and one added meanwhile waits for the next
// message. m_notifiers is read between calls, so the manager must outlive the loop;
// SkinWindow::DestroyWindow meets this by ending in deleteLater.
void PaintManager::SendNotify(QWidget* sender, const QString& type, WParam wParam,
                              LParam lParam) {
  TNotifyUI msg{type, sender, wParam, lParam};
  // A handler may close the window or detach a logic: walk a snapshot.
  const QVector<INotifyUI*> notifiers = m_notifiers;
  for (INotifyUI* n : notifiers) {
    if (m_notifiers.contains(n)) n->Notify(msg);
  }
}

// The first filter to set handled ends the walk and supplies the result. The caller must pass
// handled as false, or the walk stops after the first filter.
intptr_t PaintManager::HandleMessage(unsigned message, WParam wParam, LParam lParam,
                                     bool& handled) {
  const QVector<IMessageFilterUI*> filters = m_filters;
  for (IMessageFilterUI* f : filters) {
    if (!m_filters.contains(f)) continue;
    intptr_t result = f->MessageHandler(message, wParam, lParam, handled);
    if (handled) return result;
  }
  return 0;
}

// A control has one timer per id. Calling with (c, 1, 500) and then (c, 1, 200) leaves a single
// timer, restarted at 200 ms. The id reaches handlers as wParam of kTimer.
bool PaintManager::SetTimer(QWidget* control, unsigned id, int ms) {
  if (control == nullptr || ms < 0) return false;
  QTimer*& timer = m_timers[{control, id}];
  if (timer == nullptr) {
    timer = new QTimer(this);
    QPointer<QWidget> target(control);
    connect(timer, &QTimer::timeout, this, [this, target, id] {
      if (target != nullptr) SendNotify(target, event::kTimer, id);
    });
    // KillTimers only compares the address, so it can be given a control that is already being
    // destroyed.
    connect(control, &QObject::destroyed, this, [this, control] { KillTimers(control); });
  }
  timer->start(ms);
  return true;
}

bool PaintManager::KillTimer(QWidget* control, unsigned id) {
  QTimer* timer = m_timers.take({control, id});
  if (timer == nullptr) return false;
  delete timer;
  return true;
}

void PaintManager::KillTimers(QWidget* control) {
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    if (it.key().first == control) {
      delete it.value();
      it = m_timers.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes ownership. Null drops the current cases, after which ApplyCase returns false.
void PaintManager::SetCases(SkinCases* cases) {
  delete m_cases;
  m_cases = cases;
}

bool PaintManager::ApplyCase(const QString& name) { return ApplyCase(name, m_root); }

bool PaintManager::ApplyCase(const QString& name, QWidget* subtree) {
  return m_cases != nullptr && m_cases->Apply(subtree, name);
}

// Only observes focus; the event still goes on to the control.
bool PaintManager::eventFilter(QObject* watched, QEvent* ev) {
  if (ev->type() == QEvent::FocusIn || ev->type() == QEvent::FocusOut) {
    SendNotify(static_cast<QWidget*>(watched),
               ev->type() == QEvent::FocusIn ? event::kSetFocus : event::kKillFocus);
  }
  return QObject::eventFilter(watched, ev);
}

}  // namespace uikit
