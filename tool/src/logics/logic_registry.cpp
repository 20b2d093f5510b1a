#include "logics/logic_registry.h"

#include "appframe/services.h"

namespace {

template <class T>
CNotifyUIImpl* Create() {
  return new T;
}

struct LogicClass {
  const char* name;
  LogicCreator creator;
};

// In registration order; window logics join as their windows are built.
const LogicClass kLogicClasses[] = {
    {"", nullptr},
};

}  // namespace

void RegisterLogicCreators() {
  ILogicFactory* factory = ILogicFactory::Instance();
  for (const LogicClass& c : kLogicClasses) {
    if (c.creator != nullptr) factory->Register(QString::fromLatin1(c.name), c.creator);
  }
}
