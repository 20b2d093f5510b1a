// The instance's list of running timers (timer number -> timer block), kept in InstTimeStack
// blocks under the instance's timer-info lock.
#include <mutex>
#include <new>

#include "app/app_internal.h"
#include "mem/pool.h"
#include "timer/timer_queue.h"

struct CInstance::TimerInfo {
  TimerInfo* next;
  u32 timerNo;
  void* handle;
};

namespace {

void FreeRecord(void* record) { mox::InstTimeStack().ReturnStack(record); }

}  // namespace

BOOL CInstance::AddInstTimerInfo(u32 timerNo, void* handle) {
  std::lock_guard lock(m_timerInfoLock);
  for (TimerInfo* info = m_timerInfo; info != nullptr; info = info->next) {
    if (info->timerNo == timerNo) {
      info->handle = handle;
      return TRUE;
    }
  }
  mox::CMoxStack& pool = mox::InstTimeStack();
  if (pool.PayloadSize() < sizeof(TimerInfo)) return FALSE;
  void* memory = pool.GetStack();
  if (memory == nullptr) return FALSE;
  m_timerInfo = new (memory) TimerInfo{m_timerInfo, timerNo, handle};
  return TRUE;
}

BOOL CInstance::DelInstTimerInfo(u32 timerNo) {
  std::lock_guard lock(m_timerInfoLock);
  for (TimerInfo** link = &m_timerInfo; *link != nullptr; link = &(*link)->next) {
    TimerInfo* info = *link;
    if (info->timerNo == timerNo) {
      *link = info->next;
      FreeRecord(info);
      return TRUE;
    }
  }
  return FALSE;
}

void CInstance::DelAllInstTimerInfo() {
  std::lock_guard lock(m_timerInfoLock);
  while (m_timerInfo != nullptr) {
    TimerInfo* info = m_timerInfo;
    m_timerInfo = info->next;
    FreeRecord(info);
  }
}

void* CInstance::FindInstTimerInfo(u32 timerNo) {
  std::lock_guard lock(m_timerInfoLock);
  for (TimerInfo* info = m_timerInfo; info != nullptr; info = info->next) {
    if (info->timerNo == timerNo) return info->handle;
  }
  return nullptr;
}

void mox::DelInstTimerInfoOf(CInstance& owner, const TmBlk* blk) {
  std::lock_guard lock(MoxInstanceAccess::TimerInfoLock(owner));
  for (auto** link = &MoxInstanceAccess::TimerInfoHead(owner); *link != nullptr;
       link = &(*link)->next) {
    auto* info = *link;
    if (info->handle == blk) {
      *link = info->next;
      FreeRecord(info);
      return;
    }
  }
}
