// Platform-internal access to applications and instances.
#pragma once

#include "mox/app.h"

namespace mox {

// The application with this id, or null (ids 0 and above 4096 give null).
CApp* AppLookup(u16 appId);


}  // namespace mox

struct MoxInstanceAccess {
  static CInstance::TimerInfo*& TimerInfoHead(CInstance& ins) { return ins.m_timerInfo; }
  static std::mutex& TimerInfoLock(CInstance& ins) { return ins.m_timerInfoLock; }
};
