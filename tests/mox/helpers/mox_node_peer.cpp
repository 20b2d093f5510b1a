// A second Mox process for the node tests. It listens for a node on 127.0.0.1 (any free port),
// prints "PORT <node port> TELNET <shell port>" and serves application 200 "PeerEcho" until its
// standard input closes:
// - an asynchronous event E comes back to the sender (same node) as event E + 1 with the same
//   content;
// - a synchronous send is answered with its own content (or "ok" when it had none);
// - event 50 makes the peer disconnect the node the message came from.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "mox/mox.h"

namespace {

constexpr u16 kEchoApp = 200;
constexpr u16 kDisconnectEvent = 50;

class EchoIns : public CInstance {
 public:
  void InstanceEntry(CMessage* msg) override {
    if (msg->type == MOX_MSG_SYNC || msg->type == MOX_MSG_GSYNC) {
      if (msg->length != 0) {
        reply(msg->content, msg->length);
      } else {
        reply("ok", 2);
      }
      return;
    }
    if (msg->event == kDisconnectEvent) {
      MoxDisconnectTcpNode(msg->srcnode);
      return;
    }
    post(msg->srcid, u16(msg->event + 1), msg->content, msg->length, msg->srcnode);
  }
};

}  // namespace

int main() {
  if (!MoxInit(FALSE, 0, "moxpeer", 64, 1024)) return 2;
  static zTemplate<EchoIns, 4, CAppNoData, 16> app;
  if (app.CreateApp("PeerEcho", kEchoApp, 100, 1000, 0) != 0) return 3;
  for (u16 i = 1; i <= 4; ++i) {
    char alias[16];
    std::snprintf(alias, sizeof alias, "echo%d", i);
    app.Instance(i)->SetAlias(alias, u8(std::strlen(alias)));
  }
  const int sock = MoxCreateTcpNode(htonl(INADDR_LOOPBACK), 0, TRUE, nullptr);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 4;
  std::printf("PORT %d TELNET %d\n", ntohs(bound.sin_port), MoxGetTelServerPort());
  std::fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  MoxQuit();
  return 0;
}
