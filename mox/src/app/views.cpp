// Listings of applications and instances for the debug shell.
#include "app/app_state.h"
#include "mox/log.h"
#include "mox/node.h"

namespace {

// Long listings pause now and then so the log task keeps up with the output.
class Pacer {
 public:
  void Line() {
    if (++m_lines % 256 == 0) MoxTaskDelay(256);
  }

 private:
  u32 m_lines = 0;
};

void ShowInstance(CInstance& ins, Pacer& pacer) {
  char alias[256] = {};
  u8 aliasLen = 0;
  ins.GetAlias(alias, sizeof alias - 1, &aliasLen);
  MoxPrintf(TRUE, FALSE, "  ins=%-5d state=%-10u lastState=%-10u alias=\"%.*s\"\n", ins.GetInsID(),
            ins.CurState(), ins.LastState(), int(aliasLen), alias);
  pacer.Line();
}

void ShowInstances(CApp& app, Pacer& pacer) {
  MoxPrintf(TRUE, FALSE, "app %d \"%s\": %d instances\n", app.AppId(), app.NameGet(),
            app.InstanceCount());
  pacer.Line();
  if (CInstance* daemon = app.InstanceById(MOX_INS_DAEMON)) ShowInstance(*daemon, pacer);
  for (int i = 1; i <= app.InstanceCount(); ++i) {
    if (CInstance* ins = app.InstanceById(u16(i))) ShowInstance(*ins, pacer);
  }
}

}  // namespace

MOX_API void MoxInstShow(u16 app) {
  CApp* a = mox::AppLookup(app);
  if (a == nullptr) {
    MoxPrintf(TRUE, FALSE, "app%d not exist.\n", app);
    return;
  }
  Pacer pacer;
  ShowInstances(*a, pacer);
}

MOX_API void MoxInstShowAll(void) {
  Pacer pacer;
  for (u16 id = 1; id <= MOX_MAX_APP_ID; ++id) {
    if (CApp* a = mox::AppLookup(id)) ShowInstances(*a, pacer);
  }
}

MOX_API void MoxInstDump(u16 app, u16 ins, u32 param) {
  CApp* a = mox::AppLookup(app);
  CInstance* i = a ? a->InstanceById(ins) : nullptr;
  if (i == nullptr) {
    MoxPrintf(TRUE, FALSE, "app%d ins%d not exist.\n", app, ins);
    return;
  }
  if (ins == MOX_INS_DAEMON) {
    i->DaemonInstanceDump(param);
  } else {
    i->InstanceDump(param);
  }
}

MOX_API void MoxAppShow(void) {
  Pacer pacer;
  MoxPrintf(TRUE, FALSE,
            "appId name                 prio  income  processed waiting top     dropped timers  "
            "bak\n");
  for (u16 id = 1; id <= MOX_MAX_APP_ID; ++id) {
    CApp* a = mox::AppLookup(id);
    if (a == nullptr) continue;
    MoxPrintf(TRUE, FALSE, "%-5d %-20.20s %-5d %-7u %-9u %-7u %-7u %-7u %-7u %u\n", id,
              a->NameGet(), a->GetPriority(), a->GetMsgIncomeNum(), a->MsgProcessed(),
              a->GetMsgWaitingNum(), a->MsgWaitingTop(), a->MsgDropped(), a->TimerProcessed(),
              a->GetBakMsgNum());
    pacer.Line();
  }
  MoxPrintf(TRUE, FALSE, "current max message waiting %u\n", MoxMaxMsgWaiting());
  MoxPrintf(TRUE, FALSE, "current max instance interval %u\n", MoxMaxHandleMs());
  MoxPrintf(TRUE, FALSE, "failed posts to absent apps %u\n", MoxFailedAppPosts());
  TMoxNodeStats nodes;
  MoxNodeStats(&nodes);
  MoxPrintf(TRUE, FALSE, "failed posts to absent nodes %u\n", nodes.postNoNode);
  MoxPrintf(TRUE, FALSE, "failed dispatches to absent nodes %u\n", nodes.dispatchNoNode);
}
