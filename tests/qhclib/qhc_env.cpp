#include "qhc_env.h"

#include "support/test_slot.h"

namespace qhctest {

Library& Lib() {
  // Created on first use and kept: the library task may deliver to it until the process ends.
  static Library* library = [] {
    // Searches stay on loopback, on a port of this test process's own.
    qhcsearch::SetSearchAdapters("lo");
    qhcsearch::SetSearchPort(u16(20000 + testslot::Slot()));
    return new Library;
  }();
  return *library;
}

}  // namespace qhctest
