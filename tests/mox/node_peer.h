// The second Mox process of the node and shell tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/net_support.h"

namespace moxtest {

// The mox_node_peer program with its two ports.
struct Peer {
  explicit Peer(const std::vector<std::string>& env = {})
      : process({MOX_NODE_PEER_PATH}, env) {
    const std::string line = process.ReadLine();
    int node = 0, shell = 0;
    if (std::sscanf(line.c_str(), "PORT %d TELNET %d", &node, &shell) == 2) {
      nodePort = u16(node);
      shellPort = u16(shell);
    }
  }
  ChildProcess process;
  u16 nodePort = 0;
  u16 shellPort = 0;
};

}  // namespace moxtest
