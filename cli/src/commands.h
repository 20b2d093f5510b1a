// The commands of qhc, after the command line has been read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qhccli/json_map.h"
#include "qhcrules/device.h"
#include "qhcsearch/search.h"

namespace qhc::cli {

enum ExitCode {
  kExitOk = 0,
  kExitInternal = 1,  // the platform could not start
  kExitUsage = 2,     // bad command line or input
  kExitConnect = 3,
  kExitLogin = 4,     // the device refused the login
  kExitRequest = 5,   // a request failed, was refused or got no answer
  kExitLocal = 6,     // a local resource failed: the TFTP server, a socket
  kExitSomeFailed = 7,  // fleet: the job failed on at least one device
};

struct Invocation {
  std::string ip;
  u16 port = rules::kDevicePort;
  std::string user = "admin";
  std::string password;
  bool json = false;
  bool verbose = false;
  std::chrono::milliseconds timeout{10000};
  bool timeoutGiven = false;  // run workmode: then it also bounds the whole run
  std::vector<std::string> command;  // e.g. {"get", "workmode", "1"}
  // set net; reboot: then order the restart that puts the settings into effect
  std::optional<std::string> ipAddr, mask, gateway, mqttIp, mqttPort;
  bool reboot = false;
  // set net without flags, set workmode, set radio, set uart
  std::optional<Json> input;
  // passwd
  std::string newPassword;
  // search, as given (checked by CheckCommand)
  std::optional<std::string> range, adapters, searchPort, seconds;
  // upgrade, as given; tftpShared: a server started elsewhere serves the file's folder
  std::optional<std::string> tftpPort, tftpAddress;
  bool tftpShared = false;
  bool yes = false;
  // run workmode, as given
  std::optional<std::string> power;
  // ir send, as given
  std::optional<std::string> emitter;
  // fleet, as given; the password options are handed on to the workers as they are
  std::optional<std::string> devices, jobs, start;
  bool fleetSearch = false;
  std::optional<std::string> passwordEnv, passwordFile;
};

struct Result {
  int code = kExitOk;
  std::string error;  // one line for standard error
};

// Checks the command words and their arguments without touching the network.
std::string CheckCommand(const Invocation& inv);
// The usage lines of the commands that log in to a device, from the table that defines them.
std::string CommandsUsage();
// Whether the command reads its record as JSON from standard input.
bool WantsJsonInput(const Invocation& inv);
// The search options (--range, --adapters, --search-port, --seconds): empty when fine.
std::string CheckSearchOptions(const Invocation& inv);
// Searches with those options (no connection): the devices found, by address. Fails when no
// adapter is there to search on.
Result SearchDevices(const Invocation& inv, std::vector<TDevSearchInfo>* found);
// Searches the LAN (no connection) and prints the devices found.
Result RunSearch(const Invocation& inv);
// Asks `question` on the terminal (y/N); false without one (`asked` tells which).
bool Confirm(const std::string& question, bool* asked);
// Why FILE cannot be offered to devices as their firmware; empty when it can.
std::string FirmwareError(const std::string& path);
// ipcheck ADDRESS: its argument and options (part of CheckCommand).
std::string CheckIpcheck(const Invocation& inv);
// Whether a station other than the device answers for ADDRESS on the device's link (no login);
// prints free or conflict.
Result RunIpcheck(const Invocation& inv);
// Connects, logs in, runs the command and prints its output on standard output (notes go to
// standard error).
Result RunCommand(const Invocation& inv);
// Whether a qhc run that ended with `code` and `reason` (its "qhc: " line) was refused the user
// name or password by the device: the refusal that costs the device one of its login attempts.
bool RefusedCredentials(int code, const std::string& reason);
// A fleet job's worker runs with this variable set and writes kLoggedInNote on a line of its
// own to standard error as soon as the device took its login, long before its job ends.
constexpr const char* kFleetWorkerVariable = "QHC_FLEET_WORKER";
constexpr const char* kLoggedInNote = "fleet worker: logged in";

}  // namespace qhc::cli
