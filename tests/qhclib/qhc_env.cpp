#include "qhc_env.h"

namespace qhctest {

Library& Lib() {
  // Created on first use and kept: the library task may deliver to it until the process ends.
  static Library* library = new Library;
  return *library;
}

}  // namespace qhctest
