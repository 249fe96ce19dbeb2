// meterd: the meter service. Options come from the command line and a config file; it tells
// systemd when it is ready and when it stops, ends cleanly on SIGTERM and re-reads its rules
// file on SIGHUP.
#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include <fmt/core.h>

#include "common/version.h"
#include "meterd/data_folder.h"
#include "meterd/log.h"
#include "meterd/options.h"
#include "meterd/rules_file.h"
#include "meterd/server.h"
#include "platform/vines/directory.h"

namespace {

// The loop stops whenever g_wake is set; the other flags say why.
std::atomic<bool> g_wake{false};
std::atomic<int> g_stopSignal{0};
std::atomic<bool> g_reload{false};

void OnStop(int signal) {
  g_stopSignal = signal;
  g_wake = true;
}

void OnReload(int) {
  g_reload = true;
  g_wake = true;
}

// Without SA_RESTART, so that a signal cuts the loop's wait short.
void Handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

std::string DefaultDataFolder() {
  if (const char* env = std::getenv("METERD_DATA"); env && *env) return env;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/meterd";
  return "meterd-data";
}

std::string Format(const meterd::Address& a) {
  return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], a[4] << 8 | a[5]);
}

// The rules file that a sound config file names ("" for none).
std::string RulesFileOf(const std::string& path) {
  CLI::App app;
  meterd::MeterdOptions options;
  meterd::AddOptions(app, options);
  app.set_config("--config", path, "", true);
  app.allow_config_extras(CLI::config_extras_mode::ignore);
  app.parse(std::vector<std::string>{});
  return options.rulesFile;
}

// Reports every fault of the config file (and of the rules file it names, or the one given on
// the command line) with its line.
int CheckConfig(const std::string& path, const meterd::MeterdOptions& options) {
  auto faults = meterd::CheckConfigFile(path);
  if (faults.empty()) {
    // Without --config the file was not parsed: the rules file it names is found here.
    std::string rulesFile = options.rulesFile.empty() ? RulesFileOf(path) : options.rulesFile;
    std::vector<meterd::RuleLine> rules;
    std::string error;
    if (!rulesFile.empty() && !meterd::ReadRulesFile(rulesFile, rules, error)) faults.push_back(error);
  }
  for (auto& f : faults) std::cerr << "meterd: " << f << "\n";
  if (!faults.empty()) return 1;
  std::cout << "meterd: " << path << ": no errors\n";
  return 0;
}

// Puts the file's rules in force; a faulty file changes nothing and its fault goes to error.
bool LoadRules(meterd::Server& server, const std::string& path, std::string& error) {
  try {
    if (!meterd::LoadRulesFile(server.ledger(), path, meterd::Now(), error)) return false;
  } catch (const std::exception& e) {
    error = std::string("cannot store the rules: ") + e.what();
    return false;
  }
  spdlog::info("{} rules in force from {}", server.ledger().Rules().size(), path);
  return true;
}

// The address agents on other hosts are to call. Bound to every address, that is the host's one
// address beside loopback; with none or several it cannot be guessed, and an empty result says so
// in `error`: 0.0.0.0 in the directory would send every agent to its own host.
std::optional<meterd::Address> RegisteredAddress(meterd::Address bound, std::string& error) {
  if (bound[0] | bound[1] | bound[2] | bound[3]) return bound;
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    error = std::string("cannot list this host's addresses: ") + std::strerror(errno);
    return std::nullopt;
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
    if (found.size() == 1) std::memcpy(bound.data(), &a.s_addr, 4);
  }
  ::freeifaddrs(list);
  if (found.size() == 1) return bound;
  std::string listed;
  for (auto& f : found) listed += (listed.empty() ? "" : ", ") + f;
  error = found.empty() ? "--register with --address 0.0.0.0: this host has no address but loopback for agents to "
                          "call; give --address the address agents reach it by"
                        : "--register with --address 0.0.0.0: this host has several addresses (" + listed +
                              "); give --address the one agents reach it by";
  return std::nullopt;
}

// The service lists this instance beside any others; its address of the last start goes.
bool RegisterName(const std::string& name, meterd::Address address, const std::string& dataFolder) {
  std::string error;
  auto listed = RegisteredAddress(address, error);
  if (!listed) {
    spdlog::critical("{}", error);
    return false;
  }
  // The directory is read by every user's agent, unlike meterd's own files.
  mode_t own = ::umask(022);
  error = vines::RegisterInstance(name, Format(*listed), dataFolder + "/registered.ini");
  ::umask(own);
  if (error.empty()) return true;
  spdlog::critical("{}", error);
  return false;
}

// Runs the service once its options are read and the log is set up; the exit status.
int Serve(meterd::MeterdOptions& options) {
  if (std::string error = meterd::PrepareDataFolder(options.server.dataFolder); !error.empty()) {
    spdlog::critical("{}", error);
    return 1;
  }
  // Before anything in the folder is touched: a second meterd must leave the first one's alone.
  for (auto step : {meterd::LockDataFolder, meterd::MakeFilesPrivate})
    if (std::string error = step(options.server.dataFolder); !error.empty()) {
      spdlog::critical("{}", error);
      return 1;
    }
  // A write past a file size limit fails as an error to handle, not as a signal that ends us.
  std::signal(SIGXFSZ, SIG_IGN);
  Handle(SIGTERM, OnStop);
  Handle(SIGINT, OnStop);
  Handle(SIGHUP, OnReload);
  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  try {
    meterd::Server server(options.server);
    std::string error;
    if (!options.rulesFile.empty() && !LoadRules(server, options.rulesFile, error)) {
      spdlog::critical("cannot start: {}", error);
      return 1;
    }
    if (!options.registerName.empty() && !RegisterName(options.registerName, server.RpcAddress(), options.server.dataFolder)) return 1;
    std::cout << "meterd: rpc " << Format(server.RpcAddress()) << " datagram " << Format(server.DatagramAddress())
              << " admin " << server.AdminSocket()
              << (server.HttpAddress().empty() ? "" : " http " + server.HttpAddress()) << std::endl;
    spdlog::info("started, version {}: rpc {}, datagram {}, data {}, store {}, service \"{}\"", meter::kVersion,
                 Format(server.RpcAddress()), Format(server.DatagramAddress()), options.server.dataFolder,
                 server.store().Describe(), options.server.settings.serviceName);
    sd_notifyf(0, "READY=1\nSTATUS=serving calls on %s", Format(server.RpcAddress()).c_str());
    // Under a watchdog, the loop's turns say it is alive, twice within each interval.
    uint64_t watchdogUsec = 0;
    std::function<void()> alive;
    if (sd_watchdog_enabled(0, &watchdogUsec) > 0) {
      auto last = std::chrono::steady_clock::now() - std::chrono::hours(1);
      auto every = std::chrono::microseconds(watchdogUsec / 2);
      alive = [last, every]() mutable {
        auto now = std::chrono::steady_clock::now();
        if (now - last < every) return;
        last = now;
        sd_notify(0, "WATCHDOG=1");
      };
    }
    while (g_stopSignal == 0) {
      server.Run(g_wake, alive);
      g_wake = false;
      if (g_reload.exchange(false)) {
        if (options.rulesFile.empty()) {
          spdlog::info("SIGHUP: no rules file to read");
          continue;
        }
        sd_notify(0, "RELOADING=1");
        try {
          if (!LoadRules(server, options.rulesFile, error))
            spdlog::error("rules file refused, the rules in force stay: {}", error);
        } catch (const std::exception& e) {
          // A database that does not answer now ends no instance: the rules in force stay.
          server.ledger().store().Rollback();
          try {
            server.ledger().Reload();
          } catch (const std::exception&) {
            // Read again whole by the next transaction that begins.
          }
          spdlog::error("rules file not read, the rules in force stay: {}", e.what());
        }
        sd_notify(0, "READY=1");
      }
    }
    // The loop ends between batches: every call taken has been committed and answered.
    sd_notify(0, "STOPPING=1");
    spdlog::info("stopping on SIG{}", sigabbrev_np(g_stopSignal));
  } catch (const std::exception& e) {
    sd_notifyf(0, "STOPPING=1\nSTATUS=failed: %s", e.what());
    spdlog::critical("{}", e.what());
    status = 1;
  }
  if (status == 0) spdlog::info("stopped");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything meterd creates (database, logs of SQLite, the lock) is the owner's alone.
  ::umask(0077);
  CLI::App app{"meterd: counts and limits concurrent use of metered applications"};
  meterd::MeterdOptions options;
  options.server.dataFolder = DefaultDataFolder();
  app.set_version_flag("--version", std::string("meterd ") + meter::kVersion);
  meterd::AddOptions(app, options);
  auto* config = app.set_config("--config", "", "read options from FILE (name = value lines); the command line wins");
  bool checkOnly = false;
  app.add_flag("--check-config", checkOnly,
               std::string("report the faults of the config file (default ") + meterd::kDefaultConfig + ") and end")
      ->configurable(false);
  app.allow_config_extras(CLI::config_extras_mode::error);
  auto configFaults = [&] {
    auto faults = meterd::CheckConfigFile(config->as<std::string>());
    for (auto& f : faults) std::cerr << "meterd: " << f << "\n";
    return !faults.empty();
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A fault in the config file is told with its line.
    if (e.get_exit_code() != 0 && config->count() > 0 && configFaults()) return 1;
    return app.exit(e);
  }
  // Some faults (a section, a line that is no option) pass CLI11 by; none may pass us by.
  if (!checkOnly && config->count() > 0 && configFaults()) return 1;
  if (checkOnly) return CheckConfig(config->count() > 0 ? config->as<std::string>() : meterd::kDefaultConfig, options);
  meterd::FinishOptions(options);
  meterd::SetUpLogging(options.logLevel);
  // The unit hands secrets over as credentials: the web view's token is taken from there when
  // no file is named.
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
      credentials && *credentials && options.server.httpTokenFile.empty()) {
    std::string token = std::string(credentials) + "/meterd_http-token";
    if (::access(token.c_str(), F_OK) == 0) options.server.httpTokenFile = token;
  }
  return meterd::EndLogging(Serve(options));
}
