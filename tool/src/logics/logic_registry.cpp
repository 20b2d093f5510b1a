#include "logics/logic_registry.h"

#include "appframe/services.h"
#include "logics/backupupgrade.h"
#include "logics/debugmode.h"
#include "logics/infraredsetup.h"
#include "logics/login.h"
#include "logics/macnetbox.h"
#include "logics/messagebox.h"
#include "logics/modifypassword.h"
#include "logics/netchange.h"
#include "logics/networksetup.h"
#include "logics/radiosetup.h"
#include "logics/searchequipment.h"
#include "logics/serialportsetup.h"
#include "logics/setmenu.h"
#include "logics/tipbox.h"
#include "logics/toolframe.h"
#include "logics/workingmode.h"
#include "logics/workmodebox.h"

namespace {

template <class T>
CNotifyUIImpl* Create() {
  return new T;
}

struct LogicClass {
  const char* name;
  LogicCreator creator;
};

// In registration order; the page logics join as their pages are built.
const LogicClass kLogicClasses[] = {
    {"CSearchEquipmentLogic", &Create<CSearchEquipmentLogic>},
    {"CLoginLogic", &Create<CLoginLogic>},
    {"CMessageBoxLogic", &Create<CMessageBoxLogic>},
    {"CTipBoxLogic", &Create<CTipBoxLogic>},
    {"CToolFrameLogic", &Create<CToolFrameLogic>},
    {"CSetMenuLogic", &Create<CSetMenuLogic>},
    {"CNetworkSetupLogic", &Create<CNetworkSetupLogic>},
    {"CModifyPasswordLogic", &Create<CModifyPasswordLogic>},
    {"CDebugModeLogic", &Create<CDebugModeLogic>},
    {"CWorkingModeLogic", &Create<CWorkingModeLogic>},
    {"CWorkModeBoxLogic", &Create<CWorkModeBoxLogic>},
    {"CNetChangeLogic", &Create<CNetChangeLogic>},
    {"CMacNetBoxLogic", &Create<CMacNetBoxLogic>},
    {"CSerialportSetupLogic", &Create<CSerialportSetupLogic>},
    {"CRadioSetupLogic", &Create<CRadioSetupLogic>},
    {"CInfraredSetupLogic", &Create<CInfraredSetupLogic>},
    {"CBackupUpgradeLogic", &Create<CBackupUpgradeLogic>},
};

}  // namespace

void RegisterLogicCreators() {
  ILogicFactory* factory = ILogicFactory::Instance();
  for (const LogicClass& c : kLogicClasses) {
    factory->Register(QString::fromLatin1(c.name), c.creator);
  }
}
