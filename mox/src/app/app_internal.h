// Platform-internal access to applications and instances.
#pragma once

#include <atomic>

#include "mox/app.h"

namespace mox {

// The application with this id, or null (ids 0 and above 4096 give null).
CApp* AppLookup(u16 appId);

// A look-up that keeps the application from being freed while in scope: QuitApp and the
// destructor of an application wait, once its slot is cleared, until no AppUse of that slot is
// left. For paths that any thread runs at any time, such as posting.
class AppUse {
 public:
  explicit AppUse(u16 appId);
  ~AppUse();
  AppUse(const AppUse&) = delete;
  AppUse& operator=(const AppUse&) = delete;
  CApp* get() const { return m_app; }

 private:
  std::atomic<u32>* m_users = nullptr;
  CApp* m_app = nullptr;
};

}  // namespace mox

struct MoxInstanceAccess {
  static CInstance::TimerInfo*& TimerInfoHead(CInstance& ins) { return ins.m_timerInfo; }
  static std::mutex& TimerInfoLock(CInstance& ins) { return ins.m_timerInfoLock; }
};
