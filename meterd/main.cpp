// meterd: the meter service.
#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include <fmt/core.h>

#include "meterd/data_folder.h"
#include "meterd/server.h"
#include "platform/vines/directory.h"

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
  // Everything meterd creates (database, logs of SQLite, the lock) is the owner's alone.
  ::umask(0077);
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
  CLI11_PARSE(app, argc, argv);

  unsigned major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2 || major > 65535 || minor > 65535) {
    std::cerr << "meterd: --version is major.minor, such as 1.10\n";
    return 2;
  }
  options.settings.major = static_cast<uint16_t>(major);
  options.settings.minor = static_cast<uint16_t>(minor);
  if (!registerName.empty()) options.settings.serviceName = registerName;

  if (std::string error = meterd::PrepareDataFolder(options.dataFolder); !error.empty()) {
    std::cerr << "meterd: " << error << "\n";
    return 1;
  }
  // Before anything in the folder is touched: a second meterd must leave the first one's alone.
  for (auto step : {meterd::LockDataFolder, meterd::MakeFilesPrivate})
    if (std::string error = step(options.dataFolder); !error.empty()) {
      std::cerr << "meterd: " << error << "\n";
      return 1;
    }
  // A write past a file size limit fails as an error to handle, not as a signal that ends us.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    meterd::Server server(options);
    if (!registerName.empty()) {
      // The service lists this instance beside any others; its address of the last start goes.
      // The directory is read by every user's agent, unlike meterd's own files.
      mode_t own = ::umask(022);
      std::string error = vines::RegisterInstance(registerName, Format(server.RpcAddress()),
                                                  options.dataFolder + "/registered.ini");
      ::umask(own);
      if (!error.empty()) {
        std::cerr << "meterd: " << error << "\n";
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
