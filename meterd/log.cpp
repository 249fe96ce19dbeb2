// meterd's logger: spdlog on standard error, with journal priorities when systemd reads it.
#include "meterd/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace meterd {

namespace {

// "<3>" and the like: the journal reads a line's priority from this prefix.
class JournalPriority : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr const char* kPrefix[] = {"<7>", "<7>", "<6>", "<4>", "<3>", "<2>", "<6>"};
    const char* prefix = kPrefix[static_cast<int>(msg.level)];
    dest.append(prefix, prefix + 3);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriority>(); }
};

// systemd names the journal stream it gave us as "device:inode" of our stderr.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  return ::fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Events that happen once per call are debug; the rest change what an administrator sees.
bool PerCall(const char* kind, const std::string& detail) {
  if (std::strcmp(kind, "deny") == 0) return detail != "rule";
  for (const char* k : {"grant", "return", "run", "wait", "available", "register", "end"})
    if (std::strcmp(kind, k) == 0) return true;
  return false;
}

}  // namespace

void SetUpLogging(const std::string& level) {
  auto logger = spdlog::stderr_logger_mt("meterd");
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  if (StderrIsJournal())
    formatter->add_flag<JournalPriority>('*').set_pattern("%*%v");
  else
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e %l meterd: %v");
  logger->set_formatter(std::move(formatter));
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  SetLogLevel(level);
}

bool SetLogLevel(const std::string& level) {
  for (const char* name : kLogLevels)
    if (level == name) {
      spdlog::set_level(spdlog::level::from_str(level));
      return true;
    }
  return false;
}

void LogEvent(const char* kind, const std::string& app, const std::string& user, const std::string& detail) {
  auto level = PerCall(kind, detail) ? spdlog::level::debug : spdlog::level::info;
  if (!spdlog::should_log(level)) return;
  std::string line = kind;
  if (!app.empty()) line += " " + app;
  if (!user.empty()) line += " user " + user;
  if (!detail.empty()) line += " (" + detail + ")";
  spdlog::log(level, "{}", line);
}

}  // namespace meterd
