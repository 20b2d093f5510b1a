// qhc: the command-line companion of the configuration tool, for scripts and for checking a
// device without the GUI.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "commands.h"
#include "fleet.h"
#include "qhccli/client.h"
#include "qhccli/password.h"
#include "qhcrules/password.h"
#include "qhcsearch/search.h"

namespace {

using namespace qhc::cli;

std::string Usage() {
  return "usage: qhc --ip A [--port 8000] [--user admin] (--password-env VAR | --password-file F)\n"
         "           [--json] [--timeout S] [--verbose] COMMAND\n"
         "\n"
         "commands:\n" +
         CommandsUsage() +
         "\n"
         "usage: qhc search [--range FIRST-LAST] [--adapters IF,...] [--search-port P] [--seconds S]\n"
         "                  [--json]\n"
         "  broadcast search (with --range: a unicast sweep of at most 511 addresses) on the physical\n"
         "  adapters, or on the listed interfaces; answers are collected for S seconds (default 3).\n"
         "  One line per device: model, address, MAC, serial number, version, NDT1/NDT2.\n"
         "\n"
         "usage: qhc fleet (--devices FILE | --search [SEARCH OPTIONS]) [--jobs N] [--port 8000]\n"
         "                 [--user admin] (--password-env VAR | --password-file F) [--json]\n"
         "                 [--timeout S] JOB\n"
         "  one job over many devices: FILE is the JSON of 'qhc search --json' or a CSV list with a\n"
         "  header line (address/ip/IP地址, optional port/端口, mac/MAC地址, model/型号); --search\n"
         "  takes the devices a fresh search finds. Jobs that log in run one qhc per device, N at\n"
         "  once (default 4); a failing device never stops the others, except that a password two\n"
         "  devices refused before any took it is not tried on the rest (until one takes it, two try\n"
         "  it at a time: each refusal costs a device a login attempt). One progress line per device\n"
         "  as it ends (on standard error with --json, which prints a summary); exit 0 when every\n"
         "  device succeeded, 7 when any failed. Jobs:\n" +
         FleetUsage() +
         "\n"
         "usage: qhc ipcheck --ip A [--adapters IF,...] [--json] ADDRESS\n"
         "  whether a station other than the device at A answers for ADDRESS on the device's link,\n"
         "  asked through the kernel's neighbour table on the adapter that reaches the device (a\n"
         "  physical one, or one of the listed interfaces); no login. Prints free or conflict:\n"
         "  exit 0 when free, 5 on a conflict, 6 when the check cannot be made.\n"
         "\n"
         "Passwords are never taken from the command line: --password-env names an environment\n"
         "variable, --password-file a file whose first line is the password.\n"
         "JSON uses the device structures' field names; addresses are dotted text, radio IDs are\n"
         "{\"Open\": 0|1, \"ID\": \"8 hex digits\"}. Changed values are checked against the ranges the\n"
         "tool allows; values the device already holds pass. Output is text, or JSON with --json.\n"
         "A device that still has its default password is only offered 'login' and 'passwd'.\n"
         "Infrared: SLOT is the device's slot index 0..9; the infrared page numbers the same slots\n"
         "1..10 (指令编号). MAC addresses are written as the window writes them: 02-50-C0-A8-01-0A.\n"
         "--timeout S: longest wait for one answer (default 10; 'run workmode': for the whole run).\n"
         "A device gets 3 s for each answer (the link's limit); a longer --timeout does not\n"
         "lengthen that.\n"
         "--verbose copies the library's event log to standard error.\n"
         "\n"
         "exit codes: 0 ok, 1 internal error, 2 usage or input error, 3 connect failed,\n"
         "            4 login refused, 5 request failed, refused or unanswered,\n"
         "            6 a local resource failed (TFTP server, socket), 7 a fleet job failed on a device\n";
}

Library* g_library = nullptr;  // once started, stopped on the way out

// Every way out: through exit(), so that the exit handlers run (a sanitizer build's leak check
// among them), and after the library's threads have stopped.
[[noreturn]] void Exit(int code) {
  if (g_library != nullptr) g_library->Stop();
  std::exit(code);
}

[[noreturn]] void Fail(int code, const std::string& reason) {
  std::fprintf(stderr, "qhc: %s\n", reason.c_str());
  Exit(code);
}

// Starts the platform and the library; `--verbose` copies its log to standard error.
Library& StartLibrary(const Invocation& inv) {
  Library& library = Library::Get();
  g_library = &library;
  if (library.StartResult() != 0) Fail(kExitInternal, "the messaging platform could not start");
  if (inv.verbose) library.Mirror(stderr);
  return library;
}

struct Sources {
  std::optional<std::string> passwordEnv, passwordFile, newPasswordEnv, newPasswordFile;
  std::optional<std::string> port, timeout;
  bool help = false;
};

std::string ReadSecret(const std::optional<std::string>& env, const std::optional<std::string>& file,
                       const char* what, const char* flags) {
  if (env && file) Fail(kExitUsage, std::string("give the ") + what + " either from " + flags + ", not both");
  std::string error;
  std::optional<std::string> secret;
  if (env) secret = SecretFromEnv(*env, &error);
  else if (file) secret = SecretFromFile(*file, &error);
  else return {};
  if (!secret) Fail(kExitUsage, std::string(what) + ": " + error);
  if (secret->size() > qhc::rules::kMaxPasswordBytes)
    Fail(kExitUsage, std::string(what) + ": at most " + std::to_string(qhc::rules::kMaxPasswordBytes) + " bytes");
  return *secret;
}

void Parse(int argc, char** argv, Invocation* inv, Sources* src) {
  const std::map<std::string, std::optional<std::string>*> valued = {
      {"--ip", nullptr},         {"--port", &src->port},         {"--user", nullptr},
      {"--timeout", &src->timeout},
      {"--password-env", &src->passwordEnv},       {"--password-file", &src->passwordFile},
      {"--new-password-env", &src->newPasswordEnv}, {"--new-password-file", &src->newPasswordFile},
      {"--ip-addr", &inv->ipAddr}, {"--mask", &inv->mask},         {"--gateway", &inv->gateway},
      {"--mqtt-ip", &inv->mqttIp}, {"--mqtt-port", &inv->mqttPort},
      {"--range", &inv->range},    {"--adapters", &inv->adapters}, {"--search-port", &inv->searchPort},
      {"--seconds", &inv->seconds}, {"--tftp-port", &inv->tftpPort}, {"--tftp-address", &inv->tftpAddress},
      {"--power", &inv->power}, {"--emitter", &inv->emitter},
      {"--devices", &inv->devices}, {"--jobs", &inv->jobs}, {"--start", &inv->start}};
  bool words = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (words || arg.size() < 2 || arg[0] != '-') {
      inv->command.push_back(arg);
      continue;
    }
    if (arg == "--") {
      words = true;
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (name == "--password" || name == "--new-password") {
      Fail(kExitUsage, "refusing a password on the command line (other users can read it): use " + name +
                           "-env VAR or " + name + "-file F");
    }
    if (name == "--help" || name == "-h") {
      src->help = true;
      continue;
    }
    const std::map<std::string, bool*> flags = {{"--json", &inv->json},
                                                {"--verbose", &inv->verbose},
                                                {"--yes", &inv->yes},
                                                {"--reboot", &inv->reboot},
                                                {"--search", &inv->fleetSearch},
                                                {"--tftp-shared", &inv->tftpShared}};
    if (const auto flag = flags.find(name); flag != flags.end()) {
      if (eq != std::string::npos) Fail(kExitUsage, name + " takes no value");
      *flag->second = true;
      continue;
    }
    const auto it = valued.find(name);
    if (it == valued.end()) Fail(kExitUsage, "unknown option " + name + " (see qhc --help)");
    std::string value;
    if (eq != std::string::npos) value = arg.substr(eq + 1);
    else if (i + 1 < argc) value = argv[++i];
    else Fail(kExitUsage, name + " needs a value");
    if (name == "--ip") inv->ip = value;
    else if (name == "--user") inv->user = value;
    else *it->second = value;
  }
}

// The port, time-out, user and password of the devices' logins.
void ReadLogin(const Sources& src, Invocation* inv) {
  if (src.port) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(src.port->c_str(), &end, 10);
    if (src.port->empty() || *end != '\0' || port == 0 || port > 65535) Fail(kExitUsage, "--port: the port is 1..65535");
    inv->port = u16(port);
  }
  if (src.timeout) {
    char* end = nullptr;
    const double s = std::strtod(src.timeout->c_str(), &end);
    if (src.timeout->empty() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 3600)
      Fail(kExitUsage, "--timeout: seconds above 0, at most 3600");
    inv->timeout = std::chrono::milliseconds(std::llround(s * 1000));
    inv->timeoutGiven = true;
  }
  if (inv->user.empty() || inv->user.size() > 63) Fail(kExitUsage, "--user: 1 to 63 bytes");
  inv->password = ReadSecret(src.passwordEnv, src.passwordFile, "password", "--password-env or --password-file");
  if (inv->password.empty()) Fail(kExitUsage, "no password: use --password-env VAR or --password-file F");
}

// The engine reads both when the session starts it.
void SetUpSearch(const Invocation& inv) {
  if (inv.adapters) qhcsearch::SetSearchAdapters(*inv.adapters);
  qhcsearch::SetSearchPort(inv.searchPort ? u16(std::stoul(*inv.searchPort)) : qhcsearch::kDefaultSearchPort);
}

// A fleet job logs in to many devices (through its workers) or to none (set-net).
[[noreturn]] void RunFleetAndExit(Invocation& inv, const Sources& src) {
  if (!inv.ip.empty()) Fail(kExitUsage, "fleet takes its devices from --devices or --search, not --ip");
  ReadLogin(src, &inv);
  if (src.newPasswordEnv || src.newPasswordFile) Fail(kExitUsage, "a new password belongs to 'passwd'");
  // The workers read the password from where it was given.
  inv.passwordEnv = src.passwordEnv;
  if (src.passwordFile) inv.passwordFile = std::filesystem::absolute(*src.passwordFile).string();
  if (const std::string error = CheckCommand(inv); !error.empty()) Fail(kExitUsage, error);
  SetUpSearch(inv);
  if (inv.fleetSearch || inv.command[1] == "set-net") StartLibrary(inv);
  const Result result = RunFleet(inv);
  if (result.code != kExitOk) Fail(result.code, result.error);
  Exit(kExitOk);
}

// The conflict check needs the device's address but no login.
[[noreturn]] void RunIpcheckAndExit(const Invocation& inv, const Sources& src) {
  if (src.port || src.timeout || src.passwordEnv || src.passwordFile)
    Fail(kExitUsage, "ipcheck logs in nowhere: it takes no --port, --timeout or password");
  if (const std::string error = CheckCommand(inv); !error.empty()) Fail(kExitUsage, error);
  const Result result = RunIpcheck(inv);
  if (result.code != kExitOk) Fail(result.code, result.error);
  Exit(kExitOk);
}

// Search needs no device address and no login.
[[noreturn]] void RunSearchAndExit(const Invocation& inv, const Sources& src) {
  if (!inv.ip.empty() || src.port || src.passwordEnv || src.passwordFile)
    Fail(kExitUsage, "search takes no --ip, --port or password (use --range to probe addresses)");
  if (const std::string error = CheckCommand(inv); !error.empty()) Fail(kExitUsage, error);
  SetUpSearch(inv);
  StartLibrary(inv);
  const Result result = RunSearch(inv);
  if (result.code != kExitOk) Fail(result.code, result.error);
  Exit(kExitOk);
}

}  // namespace

int main(int argc, char** argv) {
  Invocation inv;
  Sources src;
  Parse(argc, argv, &inv, &src);
  if (src.help) {
    std::fputs(Usage().c_str(), stdout);
    Exit(kExitOk);
  }
  if (inv.command.empty()) Fail(kExitUsage, "no command given (see qhc --help)");
  if (inv.command[0] == "search") RunSearchAndExit(inv, src);
  if (inv.command[0] == "fleet") RunFleetAndExit(inv, src);
  if (inv.ip.empty()) Fail(kExitUsage, "--ip is required: the address of the device");
  if (qhc::AddrFromText(inv.ip.c_str()) == 0) Fail(kExitUsage, "--ip: \"" + inv.ip + "\" is no IPv4 address of a device");
  if (inv.command[0] == "ipcheck") RunIpcheckAndExit(inv, src);
  ReadLogin(src, &inv);
  if (inv.mqttIp && inv.mqttIp->empty()) inv.mqttIp = "0.0.0.0";  // no MQTT server
  inv.newPassword = ReadSecret(src.newPasswordEnv, src.newPasswordFile, "new password",
                               "--new-password-env or --new-password-file");
  if (const std::string error = CheckCommand(inv); !error.empty()) Fail(kExitUsage, error);

  if (WantsJsonInput(inv)) {
    const std::string what = inv.command[0] + " " + inv.command[1];
    if (isatty(STDIN_FILENO)) Fail(kExitUsage, what + ": expects a JSON object on standard input");
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    Json input = Json::parse(text, nullptr, false);
    if (input.is_discarded()) Fail(kExitUsage, what + ": standard input is no valid JSON");
    if (!input.is_object()) Fail(kExitUsage, what + ": standard input must hold a JSON object");
    inv.input = std::move(input);
  }

  StartLibrary(inv);
  const Result result = RunCommand(inv);
  if (result.code != kExitOk) Fail(result.code, result.error);
  Exit(kExitOk);
}
