/*
 * Routes control notifications and window messages to a logic's member functions by scanning the
 * table that its class returns from GetNotifyMap.
 */
#include "appframe/notifyui.h"

#include <QWidget>

namespace {

bool CountsAsUserActivity(const QString& type) {
  return type == QLatin1String(uikit::event::kClick) ||
         type == QLatin1String(uikit::event::kSelectChanged) ||
         type == QLatin1String(uikit::event::kTextChanged);
}

}  // namespace

const NotifyMap* CNotifyUIImpl::BaseNotifyMap() {
  static const NotifyMapEntry rows[] = {NotifyMapEntry{}};
  // The lone default row already satisfies IsEnd, so this table is empty.
  static const NotifyMap map{nullptr, rows};
  return &map;
}

void CNotifyUIImpl::Notify(TNotifyUI& msg) {
  const NotifyMap* map = GetNotifyMap();
  if (map == nullptr || msg.pSender == nullptr) return;
  const QString sender = msg.pSender->objectName();
  // Only the class's own rows: the base map is never followed.
  for (const NotifyMapEntry* row = map->entries; !row->IsEnd(); ++row) {
    // These rows leave handler0 and handler1 null, so they must not reach the calls below.
    if (row->kind == NotifyMapEntry::kMessage || row->kind == NotifyMapEntry::kControl) continue;
    if (sender != QLatin1String(row->control) || msg.sType != QLatin1String(row->event)) continue;
    if (row->kind == NotifyMapEntry::kNoArgument) {
      (this->*row->handler0)();
    } else {
      (this->*row->handler1)(msg);
    }
    break;
  }
  // Runs after the handler, and also when no row matched, but a class without a map never gets
  // here.
  if (!sender.isEmpty() && CountsAsUserActivity(msg.sType)) OnUserActivity(msg);
}

intptr_t CNotifyUIImpl::MessageHandler(unsigned message, WParam wParam, LParam lParam,
                                       bool& handled) {
  const NotifyMap* map = GetNotifyMap();
  if (map == nullptr) return 0;
  for (const NotifyMapEntry* row = map->entries; !row->IsEnd(); ++row) {
    if (row->kind != NotifyMapEntry::kMessage || row->message != message) continue;
    if (row->kind == NotifyMapEntry::kMessage) (this->*row->handler2)(wParam, lParam, handled);
    break;
  }
  // The result stays 0 even when a handler ran; the handler reports through handled.
  return 0;
}
