// meterd's options, and a config file checked line by line so that a fault names its line:
// each line is parsed on its own by the same option set that reads the whole file.
#include "meterd/options.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "meterd/log.h"

namespace meterd {

namespace {

// sscanf returns 2 only when nothing follows the minor number, because any trailing character
// fills end and makes the count 3. So "1.10" passes, "1.10x" and "1" fail. Both parts must fit in
// 16 bits.
bool ParseVersion(const std::string& text, unsigned& major, unsigned& minor) {
  char end = 0;
  return std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &end) == 2 && major <= 65535 && minor <= 65535;
}

// Strips spaces, tabs and carriage returns at both ends, so lines with Windows line endings read
// like Unix ones. An all-blank line gives "".
std::string Trim(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

// Binds every option to a field of o. Both meterd's own parser and CheckConfigFile's per-line
// parser use it, so both accept the same names and checks.
void AddOptions(CLI::App& app, MeterdOptions& o) {
  app.add_option("--data", o.server.dataFolder, "folder of the database (and of the admin socket unless told)");
  app.add_option("--store", o.server.store,
                 "the database: sqlite:PATH, or postgresql://USER@HOST/DB shared by several instances "
                 "(default: sqlite:DATA/meterd.db)");
  app.add_option("--instance", o.server.instance,
                 "this instance's name on a shared database; a restarted instance takes back its agents "
                 "(default: ADDRESS:PORT of the call port)");
  app.add_option("--address", o.server.address, "IPv4 address to listen on")
      ->check(CLI::ValidIPV4)
      ->capture_default_str();
  app.add_option("--rpc-port", o.server.rpcPort, "UDP port for calls (0: any)")->capture_default_str();
  app.add_option("--datagram-port", o.server.datagramPort, "UDP port for notifications and reports (0: any)")
      ->capture_default_str();
  app.add_option("--admin-socket", o.server.adminSocket, "meterctl's socket (default: DATA/meterd.sock)");
  app.add_option("--name", o.server.settings.serviceName, "the service's VINES name")->capture_default_str();
  app.add_option("--register", o.registerName, "write NAME and the call address into the VINES directory");
  app.add_option("--service-version", o.serviceVersion, "the version told to agents, major.minor")
      ->check(CLI::Validator(
          [](std::string& text) {
            unsigned major, minor;
            return ParseVersion(text, major, minor) ? std::string() : "not major.minor, such as 1.10: " + text;
          },
          "MAJOR.MINOR"))
      ->capture_default_str();
  app.add_option("--revision", o.server.settings.revision, "the revision told to agents")->capture_default_str();
  app.add_option("--keepalive", o.server.settings.keepAliveInterval, "keep-alive interval told to agents, seconds")
      ->capture_default_str();
  app.add_option("--hold", o.server.settings.holdSeconds, "seconds a freed seat waits for the first waiter")
      ->capture_default_str();
  app.add_option("--rules", o.rulesFile,
                 "a file of rules (allow|deny PATTERN [program=NAME]) that replaces the stored ones at start "
                 "and on SIGHUP");
  app.add_option("--last-seen-lag", o.server.settings.lastSeenLag,
                 "seconds the stored last-seen time may lag before a keep-alive writes it (0: always)")
      ->capture_default_str()
      ->check(CLI::Range(0, 60));
  app.add_option("--http", o.server.http, "serve the web view and /metrics on ADDRESS:PORT (off by default)");
  app.add_option("--http-token-file", o.server.httpTokenFile,
                 "file holding the web view's bearer token; needed on any address but loopback");
  app.add_option("--log-level", o.logLevel, "trace, debug, info, warn, error, critical or off")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kLogLevels), std::end(kLogLevels))))
      ->capture_default_str();
}

// Runs after parsing. It copies the checked version into the settings as 16-bit parts, and a
// --register name also becomes the service name, overriding --name.
void FinishOptions(MeterdOptions& o) {
  unsigned major = 0, minor = 0;
  // The result is ignored, since the option's validator has already rejected anything that does
  // not parse.
  ParseVersion(o.serviceVersion, major, minor);  // the option's check has passed
  o.server.settings.major = static_cast<uint16_t>(major);
  o.server.settings.minor = static_cast<uint16_t>(minor);
  if (!o.registerName.empty()) o.server.settings.serviceName = o.registerName;
}

// Returns one "path:line: message" per faulty line, or a single message when the file cannot be
// read. An empty vector means no fault was found.
std::vector<std::string> CheckConfigFile(const std::string& path) {
  std::vector<std::string> faults;
  std::ifstream in(path);
  if (!in) return {path + ": cannot read the file"};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string text = Trim(line);
    auto fault = [&](const std::string& what) { faults.push_back(path + ":" + std::to_string(number) + ": " + what); };
    // Blank lines and lines starting with # or ; are comments and are skipped.
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text[0] == '[') {
      fault("meterd's options have no sections: write name = value at the top level");
      continue;
    }
    auto equals = text.find('=');
    if (equals == std::string::npos) {
      fault("not name = value");
      continue;
    }
    // A fresh parser and scratch options for each line keep one line's values and errors from
    // affecting another's; this also means a name repeated on two lines is not reported.
    CLI::App app;
    MeterdOptions scratch;
    AddOptions(app, scratch);
    std::string name = Trim(text.substr(0, equals));
    // An unknown name is reported as written, before parsing, so the message names it instead of
    // giving a generic parse error.
    if (!app.get_option_no_throw("--" + name)) {
      fault("unknown option '" + name + "'");
      continue;
    }
    // Set to error so a name the parser does not take is reported instead of silently ignored.
    app.allow_config_extras(CLI::config_extras_mode::error);
    std::istringstream one(text + "\n");
    try {
      app.parse_from_stream(one);
    } catch (const CLI::ParseError& e) {
      std::string what = e.what();
      // A value that splits into several words trips the single-value limit; the hint tells the
      // administrator to quote it.
      if (what.find("At Most 1") != std::string::npos) what += " (put a value with spaces in quotes)";
      fault(what);
    }
  }
  return faults;
}

}  // namespace meterd
