// One per window: owns the control tree's wiring. Turns Qt signals and events of every control
// into notifications, hands window messages to the message filters, keeps control timers,
// option groups and the skin's cases.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QVector>
#include <QWidget>

#include "uikit/types.h"

class QAbstractButton;
class QButtonGroup;
class QTimer;

namespace uikit {

class SkinCases;

class PaintManager : public QObject {
  Q_OBJECT
 public:
  explicit PaintManager(QWidget* window);
  ~PaintManager() override;

  // The paint manager of the window a widget belongs to, or null.
  static PaintManager* Of(const QWidget* widget);

  QWidget* Window() const { return m_window; }
  // Takes the skin's root control (already a child of the window) and wires its whole tree.
  void AttachRoot(QWidget* root);
  QWidget* Root() const { return m_root; }
  // Wires controls added after the skin was attached (list rows, templates).
  void AttachControls(QWidget* widget);

  QWidget* FindControl(const QString& name) const;
  template <class T>
  T* FindControl(const QString& name) const {
    return qobject_cast<T*>(FindControl(name));
  }

  void AddNotifier(INotifyUI* notifier);
  void RemoveNotifier(INotifyUI* notifier);
  void AddMessageFilter(IMessageFilterUI* filter);
  void RemoveMessageFilter(IMessageFilterUI* filter);

  // Calls every notifier, in registration order.
  void SendNotify(QWidget* sender, const QString& type, WParam wParam = 0, LParam lParam = 0);
  // Offers the message to the filters in order until one sets handled.
  intptr_t HandleMessage(unsigned message, WParam wParam, LParam lParam, bool& handled);

  // "timer" notifications from a control, wParam = id. Setting a running id restarts it.
  bool SetTimer(QWidget* control, unsigned id, int ms);
  bool KillTimer(QWidget* control, unsigned id);
  void KillTimers(QWidget* control);

  void SetCases(SkinCases* cases);  // takes ownership
  bool ApplyCase(const QString& name);
  // The same with the case's control names looked up inside `subtree` only (one row of a list,
  // whose controls are named like those of every other row).
  bool ApplyCase(const QString& name, QWidget* subtree);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Wire(QWidget* control);
  QButtonGroup* GroupFor(const QString& name);

  QWidget* m_window;
  QPointer<QWidget> m_root;
  QVector<INotifyUI*> m_notifiers;
  QVector<IMessageFilterUI*> m_filters;
  QHash<QString, QButtonGroup*> m_groups;
  QHash<QPair<QObject*, unsigned>, QTimer*> m_timers;
  SkinCases* m_cases = nullptr;
};

// Selects or unselects an option. An option of a group can be unselected too, leaving the group
// without a selection (a plain exclusive group refuses that); a later click on it selects it
// and reports "selectchanged" again.
void SetOptionSelected(QAbstractButton* option, bool selected);

}  // namespace uikit
