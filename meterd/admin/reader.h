// The reader: listings and reports from read-only connections of its own, a small pool of them,
// so that a long report never holds up a short listing. It reads committed state while the
// call loop writes, so no report ever holds up a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "meterd/admin/paging.h"

namespace meterd {

class Store;
struct UsageScan;

struct ProgramGauge {
  std::string name;
  bool reportOnly;
  int64_t seats, inUse, held, waiting;
};

class Reader {
 public:
  // A SQLite file's path, or a PostgreSQL URI; at most `connections` read at once (each
  // opened when first needed), the others wait for one.
  explicit Reader(const std::string& database, int connections = 1);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The read commands of the admin socket (apps, rules, status, agents, report, capacity), in the shapes
  // meterctl prints with --json; nullopt for any other command. Throws on a database error.
  std::optional<nlohmann::json> Command(const nlohmann::json& request, int64_t now);

  nlohmann::json Apps();
  nlohmann::json Rules();
  nlohmann::json Status();
  nlohmann::json Agents();
  // The instances serving the site, with when each was last heard of.
  nlohmann::json Instances(int64_t now);
  // Both throw std::invalid_argument for a period CheckPeriod refuses.
  // A page of the rows when `rows` is given (rows_total counts them all; meterctl follows the
  // pages), else every row.
  nlohmann::json Report(int64_t from, int64_t to, int64_t now, const PageAsk* rows = nullptr);
  // The Usage page: concurrent seats over time per metered program (at most kPoints steps),
  // denials and peak per day (days start at UTC + utcOffset seconds), and the report's rows:
  // a page of them (the first 100 unless asked otherwise; rows_total counts them all), since
  // a month of a large site has tens of thousands. Programs and rows only of programs whose
  // name holds `program`, rows only of users whose name holds `user`; no rows for a size of 0.
  nlohmann::json Usage(int64_t from, int64_t to, int64_t now, int64_t utcOffset, const std::string& program = "",
                       const std::string& user = "", const PageAsk& rows = PageAsk{});
  static constexpr int64_t kPoints = 400;

  // The web view's pages, each a bounded answer whatever the number of agents or rows.
  // Agents, a page of them: registration and agent numbers, user, workstation, instance.
  nlohmann::json AgentsPage(const PageAsk& ask);
  // The whole list in registration order, `limit` rows after the cursor `after` (0: from the
  // first): {"rows", "next": the cursor of the next part, or null after the last}. Each part
  // is one indexed range, so following them costs what the list costs, not its square.
  nlohmann::json AgentsAfter(int64_t after, int64_t limit);
  static const std::vector<std::string>& AgentSortable();
  // The Now page's summary: one row per metered program whose name holds `search`, the most
  // pressed first (in use, held and waiting against seats), with the share of the last 24
  // hours it spent with every seat in use.
  nlohmann::json NowSummary(const std::string& search, int64_t now);
  // Who holds, who a seat is held for, and who waits for one program: a page of each. Throws
  // std::invalid_argument for a program that is not metered.
  nlohmann::json Holders(const std::string& program, const PageAsk& ask);
  // One table of the Usage page for a period: "users" (metered programs per user), "reported"
  // (programs only reported), "waits" (who waited for what, and how long), "days" (denials and
  // peak per program and day); rows whose program holds `program` and, but for days, whose
  // user holds `user`. A page of it, or every row for `all` (the CSV export).
  nlohmann::json UsageTable(const std::string& table, int64_t from, int64_t to, int64_t now, int64_t utcOffset,
                            const std::string& program, const std::string& user, const PageAsk* ask);
  // The sortable columns of each usage table.
  static const std::vector<std::string>& UsageSortable(const std::string& table);

  // An online, consistent copy of the SQLite database, written by meterd into a new file of
  // its own choosing in the database's folder (never a path a client names); returns its path.
  // On PostgreSQL it throws, saying to use pg_dump.
  std::string Backup();

  // While the database file is being written back: let go of the old file (once every
  // connection in use is given back), then open the new.
  void Close();
  void Open();

  // Runs `read` in one read transaction, for the reports kept in files of their own.
  void Read(const std::function<void(Store&)>& read);

  std::vector<ProgramGauge> Gauges();
  int64_t LiveRegistrations();

 private:
  class Snapshot;
  // A connection of the pool for the caller alone (one statement stream per connection), and
  // given back. Take throws while the database is being written back.
  std::unique_ptr<Store> Take();
  void Give(std::unique_ptr<Store> db);
  // The period's scan, made anew or the last one if it is of the same period and a few seconds
  // old. One is made at a time: ten reports of ten periods at once take the memory of one.
  std::shared_ptr<const UsageScan> Scan(Store& db, int64_t from, int64_t to, int64_t now, int64_t utcOffset);
  std::string m_path;
  const int m_size;
  std::mutex m_mutex;
  std::condition_variable m_given;
  std::vector<std::unique_ptr<Store>> m_idle;
  int m_made = 0;      // idle and in use
  int m_inUse = 0;
  bool m_closed = false;
  std::mutex m_scanMutex;
  std::shared_ptr<const UsageScan> m_scan;
  std::tuple<int64_t, int64_t, int64_t> m_scanKey;
  std::chrono::steady_clock::time_point m_scanAt;
  // The programs' share of the last 24 hours at their limit: a scan of a day, so kept a minute.
  std::mutex m_limitMutex;
  int64_t m_limitAt = 0;
  std::map<std::string, double> m_limitShare;
};

}  // namespace meterd
