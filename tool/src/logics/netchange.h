// The "NetChange" window: the device's current address, mask and gateway beside those of the
// configuration file being imported, so that the user sees whether the import moves the device.
// The import's confirmation box opens it.
#pragma once

#include <QPoint>
#include <QString>
#include <array>

#include "appframe/notifyui.h"

// Address, mask and gateway: the device's (cached, dotted) and the file's (as they stand there,
// at most 31 characters, empty when missing).
struct NetChangeValues {
  std::array<QString, 3> current;
  std::array<QString, 3> file;
  // Pair i names different addresses (the file's written with leading zeros counts as the same).
  bool Differs(size_t i) const;
  bool Changes() const;
};
NetChangeValues ReadNetChange(const QString& file);

// Opens the window anew for `file`, its top-left corner at the screen position `at`.
void ShowNetChange(const QString& file, const QPoint& at);

class CNetChangeLogic : public CNotifyUIImpl {
 protected:
  DECLARE_NOTIFY_MAP();
  void OnInit(TNotifyUI& msg);
};
