#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "mox/os.h"
#include "os/os_internal.h"

namespace {

struct TaskRecord {
  TASKHANDLE handle;  // the registry's own reference
  u32 id;
  std::string name;
};

struct Registry {
  std::mutex lock;
  std::list<TaskRecord> records;  // newest first
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

MOX_API BOOL MoxTaskRegAdd(TASKHANDLE task, u32 taskId, const char* name) {
  if (name == nullptr || std::strlen(name) >= 40) return FALSE;
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.lock);
  reg.records.push_front(TaskRecord{mox::TaskRef(task), taskId, name});
  return TRUE;
}

MOX_API void MoxTaskRegDel(u32 taskId) {
  TASKHANDLE handle = nullptr;
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.lock);
    for (auto it = reg.records.begin(); it != reg.records.end(); ++it) {
      if (it->id == taskId) {
        handle = it->handle;
        reg.records.erase(it);
        break;
      }
    }
  }
  MoxTaskHandleClose(handle);
}

MOX_API void MoxTaskRegWalk(MOXTASKWALK visit, void* ctx) {
  if (visit == nullptr) return;
  // Visit a snapshot so the visitor may add or remove records.
  std::vector<TaskRecord> snapshot;
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.lock);
    for (const auto& r : reg.records) snapshot.push_back({mox::TaskRef(r.handle), r.id, r.name});
  }
  bool go = true;
  for (auto& r : snapshot) {
    if (go) go = visit(r.handle, r.id, r.name.c_str(), ctx) != FALSE;
    MoxTaskHandleClose(r.handle);
  }
}

MOX_API u32 MoxTaskRegCount(void) {
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.lock);
  return u32(reg.records.size());
}

MOX_API void MoxSetPriRealTime(void) {
  MoxTaskRegWalk(
      [](TASKHANDLE task, u32, const char* name, void*) -> BOOL {
        if (!MoxTaskHandleVerify(task)) return TRUE;
        u8 priority = 45;
        if (std::strcmp(name, "MoxLogTask") == 0) priority = 200;
        if (std::strcmp(name, "TimerTask") == 0) priority = 40;
        MoxTaskSetPriority(task, priority);
        return TRUE;
      },
      nullptr);
}
