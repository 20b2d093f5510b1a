// Launcher of the tftp server program used for firmware upgrades. The program lies beside the
// running executable and is told through its standard input which folder to serve and which
// peers to answer: 264-byte command records, u32 code (little-endian) and a NUL-terminated,
// zero-filled char[260] text. One server at a time; only the server started here is ever
// stopped.
//
// An upgrade never serves the folder the user's file lies in (a home folder holds keys and
// saved logins): it serves a private copy, a fresh folder holding the firmware file alone,
// which goes when the server stops.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "mox/types.h"

namespace qhcsearch {

constexpr u32 kTftpServeFolder = 2;
constexpr u32 kTftpCommand3 = 3;
constexpr u32 kTftpAllowPeer = 4;  // answer this peer address; once one is named, no other
constexpr size_t kTftpCommandSize = 264;
constexpr size_t kTftpPathMax = 259;  // characters of the path kept in a record

// Starts "<program> -producetest" (a server left running from an earlier start is stopped
// first). False when the pipe or the process cannot be made.
bool StartTftpServer();
// Command 2: serve this folder. False when no server was started or the write fails.
bool SetTftpRoot(const char* folder);
// Command 3 with a path, the same way.
bool SendTftpCommand3(const char* path);
// Command 4: requests from this IPv4 address are answered; from the first such command on, the
// server ignores every address not named. False when no server was started or the write fails.
bool AllowTftpPeer(const char* address);
// Ends the server started here (SIGTERM, SIGKILL after a grace period) and reaps it, and
// removes the private copy. False when no server had been started.
bool StopTftpServer();

// The private copy of the firmware for the server to serve: a fresh folder of mode 0700 under
// $XDG_RUNTIME_DIR (when that is the user's own folder that nobody else may write to) or else
// under /tmp, holding only the bytes of `file` (read now; a link is followed once, here) as a
// regular file named `name`. It replaces an earlier copy and is removed by StopTftpServer or
// the next StartTftpServer (so: make it after the start), or by RemoveTftpCopy. False with
// `error` when it cannot be made, and nothing is left behind then.
struct TftpCopy {
  std::string folder;
  u64 size = 0;  // bytes copied: what the device will fetch
};
bool MakeTftpCopy(const std::string& file, const std::string& name, TftpCopy* copy,
                  std::string* error);
void RemoveTftpCopy();
// The folder of the current copy; empty when there is none.
std::string TftpCopyFolder();
// From now on SIGINT, SIGTERM and SIGHUP remove the current copy before they end this process
// as they would have (signals that already have a handler are left alone). For a command-line
// program, where an interrupt would otherwise skip every clean-up.
void RemoveTftpCopyOnSignals();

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
