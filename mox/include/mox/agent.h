// Self-test agent: applications 120 "MoxTestServer" and 121 "MoxTestClient" talk over a
// loopback node with aliases, timers, asynchronous and synchronous messages, and write the
// outcome to the working log file "MoxAgent.log" (in the folder "log").
//
// Protocol: each of the ten client instances ("cltInst1".."cltInst10") pings its server
// instance ("svrInst<n>") by alias over the node, five rounds paced by a timer; the server
// answers each ping by alias with a value derived from it. Then the client asks the server
// daemon ("MoxServerDaemon") synchronously how many pings it counted for that instance and
// reports to the client daemon ("MoxClientDaemon"), which writes the summary line
// "MoxAgent: test passed: ..." or "MoxAgent: test failed: ...". A guard timer of 20 s ends a
// round that does not finish.
#pragma once

#include "mox/types.h"

constexpr u16 MOX_AGENT_SERVER_APP = 120;
constexpr u16 MOX_AGENT_CLIENT_APP = 121;

// port: where the server listens on 127.0.0.1 (0 = any free port). FALSE when the platform is
// not running, the agent runs already or the node could not be set up.
MOX_API BOOL MoxAgentStart(u16 port);
MOX_API void MoxAgentExit(void);
// TRUE once a test round has ended; the counts are of client instances.
MOX_API BOOL MoxAgentResult(u32* passed, u32* failed);
