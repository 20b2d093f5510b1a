// qhc ipcheck: the network page's address conflict check without the page. The device needs no
// login; only the kernel's neighbour table on the adapter that reaches it is asked.
#include <cstdio>

#include "commands.h"
#include "qhccli/render.h"
#include "qhcrules/address.h"
#include "qhcrules/network.h"
#include "qhcsearch/neighbour.h"
#include "qhcsearch/search.h"

namespace qhc::cli {

std::string CheckIpcheck(const Invocation& inv) {
  const auto& w = inv.command;
  if (w.size() != 2) return "ipcheck: give the address to check: ipcheck ADDRESS";
  if (inv.ipAddr || inv.mask || inv.gateway || inv.mqttIp || inv.mqttPort || inv.range ||
      inv.searchPort || inv.seconds || inv.tftpPort || inv.tftpAddress || inv.yes || inv.power ||
      !inv.newPassword.empty()) {
    return "ipcheck takes --ip, --adapters and --json only";
  }
  if (inv.adapters && qhcsearch::ParseAdapterList(*inv.adapters).empty())
    return "--adapters: a comma-separated list of interface names";
  if (const char* error = rules::CheckDeviceAddressField(w[1])) return error;
  return {};
}

Result RunIpcheck(const Invocation& inv) {
  if (inv.adapters) qhcsearch::SetSearchAdapters(*inv.adapters);
  const std::string text = rules::NormalizeDotted(inv.command[1]);
  const u32 address = rules::DottedToHostOrder(text);
  const u32 device = rules::DottedToHostOrder(inv.ip);

  const qhcsearch::NeighbourAnswer own = qhcsearch::AskNeighbour(device, device);
  if (!own.error.empty()) return {kExitLocal, "ipcheck: " + own.error};
  const qhcsearch::NeighbourAnswer other = qhcsearch::AskNeighbour(address, device);
  if (!other.error.empty()) return {kExitLocal, "ipcheck: " + other.error};
  const bool free = rules::AddressIsFree(rules::HostOrderToAddress(address),
                                         rules::HardwareAnswerText(own.hardware),
                                         rules::HardwareAnswerText(other.hardware));

  std::string out = free ? "free\n" : "conflict\n";
  if (inv.json) out = DumpJson(Json{{"address", text}, {"free", free}});
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!free) return {kExitRequest, text + ": " + rules::kAddressConflictText};
  return {};
}

}  // namespace qhc::cli
