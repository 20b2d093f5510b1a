// Nodes reached through a SOCKS version 5 proxy (RFC 1928, user name/password of RFC 1929).
#pragma once

#include <cstddef>

#include "mox/os.h"
#include "mox/types.h"

constexpr u8 MOX_SOCK5_NO_AUTH = 0;
constexpr u8 MOX_SOCK5_USER_PASS = 2;
constexpr u32 MOX_SOCK5_MAX_CREDENTIAL = 64;

typedef struct {
  u32 proxyIp;     // network order
  u16 proxyPort;   // host order
  u8 methodNum;    // at least 1
  u8 methods[255];
  char userName[MOX_SOCK5_MAX_CREDENTIAL + 1];
  char password[MOX_SOCK5_MAX_CREDENTIAL + 1];
} TMoxSock5Proxy;

// Connection and authentication only: the socket, or -1.
MOX_API SOCKHANDLE MoxConnectToSock5Proxy(const TMoxSock5Proxy* proxy, u32 timeoutMs);
// Node id; 0 when the proxy connection or authentication failed, -1 when CONNECT failed.
MOX_API s32 MoxConnectTcpNodeThroughSock5Proxy(const TMoxSock5Proxy* proxy, u32 peerIp,
                                               u16 peerPort, u16 hbTime, u8 hbNum, u32 timeoutMs,
                                               u32* localIp, u16 nodeAppId);
// localIp in network order, localPort in host order; the relay endpoint likewise.
MOX_API BOOL MoxUdpAssociateThroughSock5Proxy(SOCKHANDLE sock, u32 localIp, u16 localPort,
                                              u32* relayIp, u16* relayPort, u32 timeoutMs);
MOX_API void MoxDisConnectFromSock5Proxy(SOCKHANDLE sock);

namespace mox {

// Decoders of the proxy's answers, exactly as received.
// Method selection: the chosen method, or -1 when the answer is not two bytes starting with 5.
int Sock5MethodReply(const u8* data, size_t size);
// User name/password answer: true only for the two bytes 1, 0.
bool Sock5AuthReply(const u8* data, size_t size);
// CONNECT / UDP ASSOCIATE answer: true only for exactly 10 bytes beginning 5, 0, 0, 1; the bound
// address (network order) and port (host order) are stored when given.
bool Sock5CommandReply(const u8* data, size_t size, u32* ip, u16* port);

}  // namespace mox
