#include "app/demo.h"

#include "logics/backupupgrade.h"
#include "qhcsearch/search.h"
#include "sim/fleet.h"

namespace {

struct DemoDevice {
  const char* address;
  qh250sim::Model model;
  bool factoryPassword;  // shows the forced password change
};

const DemoDevice kDevices[] = {
    {"127.0.50.11", qh250sim::Model::QH250, false},
    {"127.0.50.12", qh250sim::Model::QH250, true},
    {"127.0.50.21", qh250sim::Model::QH250L, false},
    {"127.0.50.22", qh250sim::Model::QH250L, false},
    {"127.0.50.31", qh250sim::Model::OldQH250, false},
    {"127.0.50.32", qh250sim::Model::OldQH250, false},
};

// The upgrade works without privileges: the tool's TFTP server and the devices use this port.
constexpr u16 kDemoTftpPort = 6969;

}  // namespace

CDemoDevices::CDemoDevices() : m_fleet(std::make_unique<qh250sim::Fleet>()) {}

CDemoDevices::~CDemoDevices() = default;

bool CDemoDevices::Start(std::string* error) {
  qhcsearch::SetSearchAdapters("lo");
  CBackupUpgradeLogic::SetTftpPort(kDemoTftpPort);
  for (const DemoDevice& d : kDevices) {
    qh250sim::Config config;
    config.address = d.address;
    config.model = d.model;
    config.user = kUser;
    config.tftpPort = kDemoTftpPort;
    if (!d.factoryPassword) config.password = kPassword;
    m_fleet->Add(config);
  }
  return m_fleet->StartAll(error);
}
