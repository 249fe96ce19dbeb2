// meterd's log: one line per event that matters, on standard error (the journal under systemd),
// through spdlog. Per-call events are logged at debug level only.
#pragma once

#include <spdlog/spdlog.h>

#include <string>

namespace meterd {

// The level names --log-level accepts, most verbose first.
inline constexpr const char* kLogLevels[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};

// Sets up the one logger. Under systemd (stderr is the journal) each line carries its priority
// and no time stamp, since the journal adds both.
void SetUpLogging(const std::string& level);
bool SetLogLevel(const std::string& level);

// A ledger event (grant, refusal, expiry, registration, ...) at the level its kind deserves.
void LogEvent(const char* kind, const std::string& app, const std::string& user, const std::string& detail);

}  // namespace meterd
