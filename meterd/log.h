// meterd's log: one line per event that matters, on standard error (the journal under systemd),
// through spdlog. Per-call events are logged at debug level only; lines of one cause beyond a
// few in ten seconds are summed up in one, and a reader that falls behind loses lines, never
// holds up the service.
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

// Whether a line of this cause may be written now (at most 10 in 10 s); the rest are counted
// for the summary. For lines that a client can make meterd repeat.
bool InMeasure(const std::string& cause);

// Once a second: the summaries of windows that ended, and how many lines were dropped.
void TickLog();

// At the end of the process: what is held back is told and the queue written out, unless
// standard error takes nothing, in which case the process ends at once with `status`.
int EndLogging(int status);

}  // namespace meterd
