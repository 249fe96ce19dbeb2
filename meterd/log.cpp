// meterd's logger: spdlog on standard error, with journal priorities when systemd reads it.
// Lines are written by a thread of their own from a bounded queue: a reader that falls behind
// (a pipe nobody reads, a journal that lags) costs lines, counted and told, never a call.
#include "meterd/log.h"

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "meterd/display_text.h"

namespace meterd {

namespace {

using Clock = std::chrono::steady_clock;

// Lines waiting for the writer; past this the oldest are dropped.
constexpr size_t kQueuedLines = 4096;
// Of one cause, this many lines are written in a window; the rest are counted and summed up.
constexpr int kLinesPerWindow = 10;
constexpr auto kWindow = std::chrono::seconds(10);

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

// The message with every byte that could start a line of its own, or reach the terminal as a
// command, written out: agents' names and paths reach the log unchecked.
class EscapedMessage : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string text = Displayable(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

// Standard error, written whole with write(2). Only the logging thread blocks here; the
// flushes it has done are counted so that the end of the process can tell when it is drained.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<uint64_t> flushes{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the line is lost, the service goes on
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override { flushes.fetch_add(1); }
};

std::shared_ptr<StderrSink> g_sink;
size_t g_droppedTold = 0;

// One cause of repeated lines (a kind of event, a refusal's reason) and its current window.
struct Cause {
  Clock::time_point start;
  int written = 0;
  uint64_t more = 0;
};
std::mutex g_causesMutex;
std::map<std::string, Cause> g_causes;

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

std::string CauseOf(const char* kind, const std::string& detail) {
  return std::strcmp(kind, "deny") == 0 ? std::string(kind) + " " + detail : std::string(kind);
}

// What the summary line calls the lines it stands for.
std::string Plural(const std::string& cause) {
  if (cause == "deny rule") return "refusals by rule";
  if (cause == "reregister") return "re-registrations";
  if (cause == "expire") return "expired registrations";
  if (cause == "repeat") return "repeated calls";
  if (cause == "withheld") return "batches with replies withheld";
  if (cause == "call failed") return "failed calls";
  if (cause == "report failed") return "failed reports";
  return "\"" + cause + "\" events";
}

// 1999 as "1,999".
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Ends a cause's window: what was held back is summed up in one line. Under g_causesMutex.
void CloseWindow(const std::string& name, Cause& cause, Clock::time_point now) {
  if (cause.more > 0)
    spdlog::info("... and {} more {} in the last {} s", Grouped(cause.more), Plural(name),
                 std::chrono::duration_cast<std::chrono::seconds>(kWindow).count());
  cause = Cause{now};
}

void TellDropped() {
  auto pool = spdlog::thread_pool();
  if (!pool) return;
  size_t dropped = pool->overrun_counter();
  if (dropped == g_droppedTold) return;
  spdlog::warn("{} lines dropped: the log's reader fell behind", Grouped(dropped - g_droppedTold));
  g_droppedTold = dropped;
}

}  // namespace

void SetUpLogging(const std::string& level) {
  spdlog::init_thread_pool(kQueuedLines, 1);
  g_sink = std::make_shared<StderrSink>();
  auto logger = std::make_shared<spdlog::async_logger>("meterd", g_sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::overrun_oldest);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<EscapedMessage>('~');
  if (StderrIsJournal())
    formatter->add_flag<JournalPriority>('*').set_pattern("%*%~");
  else
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e %l meterd: %~");
  logger->set_formatter(std::move(formatter));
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

bool InMeasure(const std::string& cause) {
  std::lock_guard lock(g_causesMutex);
  auto now = Clock::now();
  auto [it, fresh] = g_causes.try_emplace(cause, Cause{now});
  if (now - it->second.start >= kWindow) CloseWindow(cause, it->second, now);
  if (it->second.written >= kLinesPerWindow) {
    ++it->second.more;
    return false;
  }
  ++it->second.written;
  return true;
}

void LogEvent(const char* kind, const std::string& app, const std::string& user, const std::string& detail) {
  auto level = PerCall(kind, detail) ? spdlog::level::debug : spdlog::level::info;
  if (!spdlog::should_log(level)) return;
  // Debug lines are asked for; the lines an administrator gets by default come in measure.
  if (level >= spdlog::level::info && !InMeasure(CauseOf(kind, detail))) return;
  std::string line = kind;
  if (!app.empty()) line += " " + app;
  if (!user.empty()) line += " user " + user;
  if (!detail.empty()) line += " (" + detail + ")";
  spdlog::log(level, "{}", line);
}

void TickLog() {
  {
    std::lock_guard lock(g_causesMutex);
    auto now = Clock::now();
    for (auto it = g_causes.begin(); it != g_causes.end();) {
      if (now - it->second.start < kWindow) {
        ++it;
        continue;
      }
      CloseWindow(it->first, it->second, now);
      it = g_causes.erase(it);
    }
  }
  TellDropped();
}

int EndLogging(int status) {
  {
    std::lock_guard lock(g_causesMutex);
    for (auto& [name, cause] : g_causes) CloseWindow(name, cause, Clock::now());
    g_causes.clear();
  }
  TellDropped();
  if (!g_sink) return status;
  // The writer drains what is queued unless standard error is stuck; a stuck one is not
  // waited for, since joining the writer would then never return.
  uint64_t before = g_sink->flushes.load();
  spdlog::default_logger()->flush();
  for (auto deadline = Clock::now() + std::chrono::seconds(2); Clock::now() < deadline;) {
    if (g_sink->flushes.load() != before) {
      spdlog::shutdown();
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::_Exit(status);
}

}  // namespace meterd
