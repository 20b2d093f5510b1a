// Launcher of the tftp server program used for firmware upgrades. The program lies beside the
// running executable and is told through its standard input which folder to serve: 264-byte
// command records, u32 code (little-endian) and a NUL-terminated, zero-filled char[260] path.
// One server at a time; only the server started here is ever stopped.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "mox/types.h"

namespace qhcsearch {

constexpr u32 kTftpServeFolder = 2;
constexpr u32 kTftpCommand3 = 3;
constexpr size_t kTftpCommandSize = 264;
constexpr size_t kTftpPathMax = 259;  // characters of the path kept in a record

// Starts "<program> -producetest" (a server left running from an earlier start is stopped
// first). False when the pipe or the process cannot be made.
bool StartTftpServer();
// Command 2: serve this folder. False when no server was started or the write fails.
bool SetTftpRoot(const char* folder);
// Command 3 with a path, the same way.
bool SendTftpCommand3(const char* path);
// Ends the server started here (SIGTERM, SIGKILL after a grace period) and reaps it. False when
// no server had been started.
bool StopTftpServer();

// The program to start; empty = "tftp" in the running executable's folder.
void SetTftpProgramPath(std::string path);
std::string TftpProgramPath();
// Arguments put after "-producetest" from the next start on (say, "--port" "6969" for tests
// that may not use port 69); none by default.
void SetTftpProgramArgs(std::vector<std::string> args);
// Process id of the running server, 0 when none.
int TftpServerPid();

std::array<u8, kTftpCommandSize> BuildTftpCommand(u32 code, const char* path);

}  // namespace qhcsearch
