// meterd: the meter service.
#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include <fmt/core.h>

#include "meterd/server.h"
#include "platform/vines/directory.h"
#include "platform/win/ini_file.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

std::string DefaultDataFolder() {
  if (const char* env = std::getenv("METERD_DATA"); env && *env) return env;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/meterd";
  return "meterd-data";
}

std::string Format(const meterd::Address& a) {
  return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], a[4] << 8 | a[5]);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"meterd: counts and limits concurrent use of metered applications"};
  meterd::ServerOptions options;
  options.dataFolder = DefaultDataFolder();
  std::string version = "1.10";
  std::string registerName;
  app.add_option("--data", options.dataFolder, "folder of the database and the admin socket");
  app.add_option("--address", options.address, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--rpc-port", options.rpcPort, "UDP port for calls (0: any)");
  app.add_option("--datagram-port", options.datagramPort, "UDP port for notifications and reports (0: any)");
  app.add_option("--name", options.settings.serviceName, "the service's VINES name")->capture_default_str();
  app.add_option("--register", registerName, "write NAME and the call address into the VINES directory");
  app.add_option("--version", version, "the version told to agents, major.minor")->capture_default_str();
  app.add_option("--revision", options.settings.revision, "the revision told to agents");
  app.add_option("--keepalive", options.settings.keepAliveInterval, "keep-alive interval told to agents, seconds")
      ->capture_default_str();
  app.add_option("--hold", options.settings.holdSeconds, "seconds a freed seat waits for the first waiter")
      ->capture_default_str();
  app.add_option("--last-seen-lag", options.settings.lastSeenLag,
                 "seconds the stored last-seen time may lag before a keep-alive writes it (0: always)")
      ->capture_default_str()
      ->check(CLI::Range(0, 60));
  CLI11_PARSE(app, argc, argv);

  unsigned major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2 || major > 65535 || minor > 65535) {
    std::cerr << "meterd: --version is major.minor, such as 1.10\n";
    return 2;
  }
  options.settings.major = static_cast<uint16_t>(major);
  options.settings.minor = static_cast<uint16_t>(minor);
  if (!registerName.empty()) options.settings.serviceName = registerName;

  ::mkdir(options.dataFolder.c_str(), 0700);
  try {
    meterd::Server server(options);
    if (!registerName.empty()) {
      std::string path = vines::DirectoryPath();
      win::IniFile directory = win::IniFile::Load(path).value_or(win::IniFile{});
      directory.Set("services", registerName, Format(server.RpcAddress()));
      if (!directory.Save(path)) {
        std::cerr << "meterd: cannot write the VINES directory " << path << "\n";
        return 1;
      }
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << "meterd: rpc " << Format(server.RpcAddress()) << " datagram " << Format(server.DatagramAddress())
              << " admin " << server.AdminSocket() << std::endl;
    server.Run(g_stop);
  } catch (const std::exception& e) {
    std::cerr << "meterd: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
