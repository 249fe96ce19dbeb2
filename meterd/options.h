// meterd's settings: one set of options, read from the command line and from a config file
// (INI or TOML, name = value); the command line wins over the file.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "meterd/server.h"

namespace meterd {

inline constexpr const char* kDefaultConfig = "/etc/meterd/meterd.conf";

struct MeterdOptions {
  ServerOptions server;
  std::string serviceVersion = "1.10";  // told to agents, major.minor
  std::string registerName;
  std::string logLevel = "info";
  std::string rulesFile;
};

// Declares every option that the command line and the config file share.
void AddOptions(CLI::App& app, MeterdOptions& options);
// Turns what was parsed into the server's settings.
void FinishOptions(MeterdOptions& options);
// Every fault of a config file, one "path:line: what" each; empty when the file is sound.
std::vector<std::string> CheckConfigFile(const std::string& path);

}  // namespace meterd
