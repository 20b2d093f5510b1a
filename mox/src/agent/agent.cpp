// The self-test agent started from the debug shell.
#include "mox/agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mox/app.h"
#include "mox/log.h"
#include "mox/node.h"

namespace {

constexpr int kInstances = 10;
constexpr u8 kMaxAlias = 20;
constexpr u32 kRounds = 5;
constexpr u16 EV_START = 40001;
constexpr u16 EV_PING = 40002;
constexpr u16 EV_PONG = 40003;
constexpr u16 EV_COUNT = 40004;
constexpr u16 EV_DONE = 40005;
constexpr u32 kPingTimer = 1;
constexpr u32 kGuardTimer = 2;
constexpr s32 kGuardMs = 20000;
constexpr u16 kSyncTimeoutMs = 5000;
constexpr char kServerDaemon[] = "MoxServerDaemon";
constexpr char kClientDaemon[] = "MoxClientDaemon";

// Message contents are big-endian u32 sequences, whatever the hosts.
void PutWords(u8* out, std::initializer_list<u32> words) {
  for (u32 w : words) {
    *out++ = u8(w >> 24);
    *out++ = u8(w >> 16);
    *out++ = u8(w >> 8);
    *out++ = u8(w);
  }
}
u32 Word(const CMessage* msg, u32 index) {
  if (msg->content == nullptr || msg->length < (index + 1) * 4) return 0xFFFFFFFF;
  const u8* p = msg->content + index * 4;
  return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}
u32 PongValue(u32 round, u32 value) { return value * 2 + round; }

class CMoxAgtIns : public CInstance {
 public:
  void InstanceEntry(CMessage* msg) override;
  void DaemonInstanceEntry(CMessage* msg, CApp* app) override;

 private:
  void ServerEntry(CMessage* msg);
  void ClientEntry(CMessage* msg);
  void Ping();
  void Finish();
  u32 m_node = 0;
  u32 m_round = 0;
  u32 m_good = 0;
  u32 m_bad = 0;
};

using AgentApp = zTemplate<CMoxAgtIns, kInstances, CAppNoData, kMaxAlias>;

struct Agent {
  std::mutex lock;
  AgentApp* server = nullptr;  // kept for the process once made
  AgentApp* client = nullptr;
  bool running = false;
  SOCKHANDLE listenSock = -1;
  u32 node = 0;
  // Counted by the server daemon: pings per client instance.
  std::atomic<u32> pings[kInstances + 1] = {};
  std::atomic<bool> finished{false};
  std::atomic<u32> passed{0};
  std::atomic<u32> failed{0};
  u32 reported = 0;
  u64 startTick = 0;
};

Agent& TheAgent() {
  static Agent* agent = new Agent;
  return *agent;
}

void AliasOf(char* out, size_t size, const char* prefix, u16 ins) {
  std::snprintf(out, size, "%s%d", prefix, ins);
}

void CMoxAgtIns::InstanceEntry(CMessage* msg) {
  if (GetAppID() == MOX_AGENT_SERVER_APP) {
    ServerEntry(msg);
  } else {
    ClientEntry(msg);
  }
}

void CMoxAgtIns::ServerEntry(CMessage* msg) {
  if (msg->event != EV_PING) return;
  const u32 round = Word(msg, 0), ins = Word(msg, 1), value = Word(msg, 2);
  if (ins >= 1 && ins <= kInstances) TheAgent().pings[ins].fetch_add(1);
  u8 answer[12];
  PutWords(answer, {round, ins, PongValue(round, value)});
  char alias[kMaxAlias + 1];
  AliasOf(alias, sizeof alias, "cltInst", u16(ins));
  post(alias, u8(std::strlen(alias)), MOX_AGENT_CLIENT_APP, EV_PONG, answer, sizeof answer,
       msg->srcnode);
}

void CMoxAgtIns::Ping() {
  u8 content[12];
  PutWords(content, {m_round, GetInsID(), m_round * 1000 + GetInsID()});
  char alias[kMaxAlias + 1];
  AliasOf(alias, sizeof alias, "svrInst", GetInsID());
  if (post(alias, u8(std::strlen(alias)), MOX_AGENT_SERVER_APP, EV_PING, content, sizeof content,
           m_node) != 0) {
    ++m_bad;
    Finish();
  }
}

void CMoxAgtIns::Finish() {
  u8 report[12];
  PutWords(report, {GetInsID(), m_good, m_bad});
  post(kClientDaemon, u8(sizeof kClientDaemon - 1), MOX_AGENT_CLIENT_APP, EV_DONE, report,
       sizeof report, 0);
  NextState(0);
}

void CMoxAgtIns::ClientEntry(CMessage* msg) {
  if (msg->type == MOX_MSG_TIMEOUT) {
    if (msg->event == kPingTimer && CurState() == 1) Ping();
    return;
  }
  switch (msg->event) {
    case EV_START:
      m_node = Word(msg, 0);
      m_round = 1;
      m_good = m_bad = 0;
      NextState(1, const_cast<char*>("pinging"));
      SetTimer(kPingTimer, 20 * GetInsID());
      break;
    case EV_PONG: {
      if (CurState() != 1) break;
      const bool ok = Word(msg, 0) == m_round && Word(msg, 1) == GetInsID() &&
                      Word(msg, 2) == PongValue(m_round, m_round * 1000 + GetInsID());
      if (ok) {
        ++m_good;
      } else {
        ++m_bad;
      }
      MoxTrcPrintf(FALSE, TRUE, "MoxAgent: cltInst%d round %u %s\n", GetInsID(), m_round,
                   ok ? "answered" : "answered wrongly");
      if (m_round < kRounds) {
        ++m_round;
        SetTimer(kPingTimer, 20);
        break;
      }
      u8 request[4];
      PutWords(request, {GetInsID()});
      u8 ack[4] = {};
      u16 ackLen = 0;
      const int result = send(kServerDaemon, u8(sizeof kServerDaemon - 1), MOX_AGENT_SERVER_APP,
                              EV_COUNT, request, sizeof request, m_node, ack, sizeof ack, &ackLen,
                              kSyncTimeoutMs);
      const u32 counted = u32(ack[0]) << 24 | u32(ack[1]) << 16 | u32(ack[2]) << 8 | ack[3];
      if (result != 0 || ackLen != 4 || counted != kRounds) {
        ++m_bad;
        MoxTrcPrintf(FALSE, TRUE, "MoxAgent: cltInst%d count check failed: result %d, count %u\n",
                     GetInsID(), result, counted);
      }
      Finish();
      break;
    }
    default:
      break;
  }
}

void CMoxAgtIns::DaemonInstanceEntry(CMessage* msg, CApp*) {
  Agent& agent = TheAgent();
  if (GetAppID() == MOX_AGENT_SERVER_APP) {
    if (msg->event != EV_COUNT) return;
    const u32 ins = Word(msg, 0);
    u8 answer[4];
    PutWords(answer, {ins >= 1 && ins <= kInstances ? agent.pings[ins].load() : 0});
    reply(answer, sizeof answer);
    return;
  }
  if (msg->type == MOX_MSG_TIMEOUT && msg->event == kGuardTimer) {
    if (agent.finished) return;
    agent.failed = kInstances - agent.passed.load();
    MoxPrintf(FALSE, TRUE, "MoxAgent: test failed: %u of %d instances did not finish in %d ms\n",
              kInstances - agent.reported, kInstances, kGuardMs);
    agent.finished = true;
    return;
  }
  switch (msg->event) {
    case EV_START: {
      agent.reported = 0;
      agent.startTick = MoxTickGet64();
      for (u16 i = 1; i <= kInstances; ++i) {
        post(MoxGlobalId(MOX_AGENT_CLIENT_APP, i), EV_START, msg->content, msg->length);
      }
      SetTimer(kGuardTimer, kGuardMs);
      MoxPrintf(FALSE, TRUE, "MoxAgent: test started over node %u\n", Word(msg, 0));
      break;
    }
    case EV_DONE: {
      if (agent.finished) break;
      const u32 ins = Word(msg, 0), good = Word(msg, 1), bad = Word(msg, 2);
      const bool ok = good == kRounds && bad == 0;
      (ok ? agent.passed : agent.failed).fetch_add(1);
      MoxPrintf(FALSE, TRUE, "MoxAgent: cltInst%u %s (%u answers, %u faults)\n", ins,
                ok ? "passed" : "failed", good, bad);
      if (++agent.reported < kInstances) break;
      KillTimer(kGuardTimer);
      const u32 ms = u32(MoxTickGet64() - agent.startTick);
      if (agent.failed == 0) {
        MoxPrintf(FALSE, TRUE, "MoxAgent: test passed: %d of %d instances, %u pings, %u ms\n",
                  kInstances, kInstances, kInstances * kRounds, ms);
      } else {
        MoxPrintf(FALSE, TRUE, "MoxAgent: test failed: %u of %d instances failed, %u ms\n",
                  agent.failed.load(), kInstances, ms);
      }
      agent.finished = true;
      break;
    }
    default:
      break;
  }
}

bool SetAliases(AgentApp& app, const char* daemonAlias, const char* prefix) {
  bool ok = app.Instance(MOX_INS_DAEMON)->SetAlias(daemonAlias, u8(std::strlen(daemonAlias))) == 0;
  for (u16 i = 1; i <= kInstances; ++i) {
    char alias[kMaxAlias + 1];
    AliasOf(alias, sizeof alias, prefix, i);
    ok = app.Instance(i)->SetAlias(alias, u8(std::strlen(alias))) == 0 && ok;
  }
  return ok;
}

void StopApps(Agent& agent) {
  for (AgentApp* app : {agent.server, agent.client}) {
    if (app == nullptr || !app->IsRunning()) continue;
    MoxPost(MoxGlobalId(app->AppId(), 0), MOX_QUIT, nullptr, 0, 0, MOX_INS_ALIAS, 0, 2000);
    app->WaitTaskEnd(2000);
  }
}

}  // namespace

MOX_API BOOL MoxAgentStart(u16 port) {
  Agent& agent = TheAgent();
  std::lock_guard lock(agent.lock);
  if (agent.running || !IsMoxInitd()) return FALSE;
  if (agent.server == nullptr) agent.server = new AgentApp;
  if (agent.client == nullptr) agent.client = new AgentApp;
  for (auto& p : agent.pings) p = 0;
  agent.finished = false;
  agent.passed = 0;
  agent.failed = 0;
  MoxOpenLogFile("MoxAgent.log", 1024, 3);
  if (agent.server->CreateApp("MoxTestServer", MOX_AGENT_SERVER_APP, 100, 100, 204800) != 0 ||
      agent.client->CreateApp("MoxTestClient", MOX_AGENT_CLIENT_APP, 100, 100, 204800) != 0 ||
      !SetAliases(*agent.server, kServerDaemon, "svrInst") ||
      !SetAliases(*agent.client, kClientDaemon, "cltInst")) {
    MoxPrintf(TRUE, TRUE, "MoxAgent: test failed: applications could not be created\n");
    StopApps(agent);
    MoxCloseLogFile();
    return FALSE;
  }
  const u32 loopback = htonl(INADDR_LOOPBACK);
  agent.listenSock = MoxCreateTcpNode(loopback, port, TRUE, nullptr);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (agent.listenSock >= 0 &&
      getsockname(agent.listenSock, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    agent.node = MoxConnectTcpNode(loopback, ntohs(bound.sin_port), 10, 3, 3000, nullptr, 0);
  }
  if (agent.node == 0) {
    MoxPrintf(TRUE, TRUE, "MoxAgent: test failed: no node to port %d\n", port);
    MoxCloseTcpNode(agent.listenSock);
    agent.listenSock = -1;
    StopApps(agent);
    MoxCloseLogFile();
    return FALSE;
  }
  agent.running = true;
  u8 content[4];
  PutWords(content, {agent.node});
  MoxPost(MoxGlobalId(MOX_AGENT_CLIENT_APP, MOX_INS_DAEMON), EV_START, content, sizeof content, 0,
          MOX_INS_ALIAS, 0, 2000);
  return TRUE;
}

MOX_API void MoxAgentExit(void) {
  Agent& agent = TheAgent();
  std::lock_guard lock(agent.lock);
  if (!agent.running) return;
  StopApps(agent);
  MoxDisconnectTcpNode(agent.node);
  MoxCloseTcpNode(agent.listenSock);
  agent.node = 0;
  agent.listenSock = -1;
  MoxLogFlush();
  MoxCloseLogFile();
  agent.running = false;
}

MOX_API BOOL MoxAgentResult(u32* passed, u32* failed) {
  Agent& agent = TheAgent();
  if (!agent.finished) return FALSE;
  if (passed != nullptr) *passed = agent.passed;
  if (failed != nullptr) *failed = agent.failed;
  return TRUE;
}
